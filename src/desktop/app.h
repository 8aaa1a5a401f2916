// The desktop layer: one GTK 3 window holding one WebKitGTK 4.1 web view that shows the
// packed page, and the bridge between that page and the program.
//
// Threads. `DesktopApp::create`, `run` and the handlers the layer calls (command, image,
// second start) run on the UI thread, the one that created the application. Everything a
// handler answers with (`CommandResponder`, `AssetResponder`) and `emit`, `present_window`
// and `quit` may be used from any thread: the layer hops to the UI thread itself
// (g_main_context_invoke_full on the default context). Handlers must return quickly; long
// work goes to `jobs()` or a thread of the caller's own.
//
// Page side (the "framework interface" the page is written against):
// - commands: window.webkit.messageHandlers.qm.postMessage({cmd, args}) returns a promise
//   that resolves with the command's JSON reply or rejects with an Error whose message is
//   the rejection text the handler gave (JSON text by the program's convention);
// - events: {cmd: "plugin:event|listen", args: {event}} and "plugin:event|unlisten" are
//   answered by the layer itself (reply null). An event is delivered, by calling
//   window.__QM_EVENT__(name, payload), only when the page listens to its name; the set of
//   names is emptied when a load starts, so events emitted while the page loads are dropped,
//   as are events nobody listens to. Delivered events keep the order of `emit` calls;
// - pages: `qmapp://localhost/<path>` from the packed table (the document with the content
//   security policy as a header); images: `qmasset://localhost/<id>` from the image handler.
//   The window navigates nowhere else, and commands from any other address are refused.
//
// Web process: when the page's process dies, the death is logged with WebKit's reason and
// the page is reloaded after a growing delay (loaded from its address when no load of it had
// committed yet); the third death within a minute shows a native notice with a reload button
// over the page, in the page's language (else the system's) (web_process_recovery.h).
//
// Exit: `run` returns when the window is closed or `quit` is called (the window state is
// saved first). A program then calls `exit_process`, which flushes what it is given and
// leaves with _exit: threads the program leaves running (engine, jobs) must not see static
// destructors run under them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/instance_guard.h"
#include "desktop/job_pool.h"
#include "desktop/packed_assets.h"
#include "desktop/window_state.h"
#include "platform/platform.h"

// GTK's and WebKit's own forward declarations, word for word, so that includers need neither.
typedef struct _GtkWindow GtkWindow;          // NOLINT(bugprone-reserved-identifier): GTK's own tag
typedef struct _WebKitWebView WebKitWebView;  // NOLINT(bugprone-reserved-identifier): WebKit's own tag

namespace qm::desktop {

inline constexpr std::string_view kPageOrigin = "qmapp://localhost";
inline constexpr std::string_view kCommandChannel = "qm";
inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";
// The rejection of a command whose responder was dropped without an answer (a job that
// threw, a pool that refused the job): the program's own rejection form.
inline constexpr std::string_view kInterruptedRejection = R"({"code":"unknown","message":"opération interrompue"})";

struct WindowConfig {
  std::string label = "main";
  std::string title = "QUELMORIA";
  WindowGeometryLimits geometry;  // 1280x800 at first start, at least 960x600
  std::uint8_t background[3] = {0x05, 0x07, 0x0d};
  // The page has a dark look only: the parts of it that WebKit draws with GTK (the list of a
  // <select>, context menus) ask the GTK theme for its dark variant, or they come out light.
  bool prefer_dark_theme = true;
  std::string icon_png;   // PNG bytes of the application icon; empty: `icon_name`
  std::string icon_name;  // icon theme name; both empty or unusable: no icon
  std::string start_path = "/index.html";
};

struct AppConfig {
  std::string app_id;       // reverse-domain identifier of the program
  platform::Path data_dir;  // holds the window-state file and the instance lock
  WindowConfig window;
  PackedAssetTable page;                // served under qmapp://localhost/
  std::string content_security_policy;  // sent with "/index.html"
  std::size_t job_threads = 4;
  // The job pool's lane limits (JobPool); empty: one lane, first in, first out.
  std::vector<std::size_t> job_lane_limits;
  // Lets WebKitWebDriver drive the window. Honoured only in test builds (QM_TEST_BUILD);
  // ignored otherwise.
  bool automation = false;
  bool developer_tools = false;    // the inspector, for development builds
  bool console_to_stderr = false;  // the page's console messages, for tests
  // Tests: during the first N loads of the window, requests for the page's document
  // (WindowConfig::start_path) are never answered, so that those loads cannot commit, as when
  // the page's web process dies before its first load. 0 (every request answered) in the
  // program unless a test build is told so.
  int held_page_loads = 0;
};

// Answers one command exactly once, from any thread. Copies share the one answer; later
// answers are ignored. Dropped by every holder without an answer, it rejects the command
// with kInterruptedRejection, so no page promise waits forever.
class CommandResponder {
 public:
  struct State;
  explicit CommandResponder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void resolve(const nlohmann::json& value) const;
  void reject(std::string message) const;

 private:
  std::shared_ptr<State> state_;
};

// Called on the UI thread for every page command but the two event ones. `args` is the
// message's "args" member (null when absent).
using CommandHandler = std::function<void(std::string command, nlohmann::json args, CommandResponder responder)>;

// Answers one image request exactly once, from any thread. Dropped without an answer: 404.
class AssetResponder {
 public:
  struct State;
  explicit AssetResponder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void respond(SchemeResponse response) const;

 private:
  std::shared_ptr<State> state_;
};

// Called on the UI thread for every qmasset request; `id` is the address's path (no query)
// with every leading "/" removed, exactly as it came.
using AssetHandler = std::function<void(std::string id, AssetResponder responder)>;

// Called on the UI thread when the program is started again. Without one, the layer
// presents the window.
using SecondStartHandler = std::function<void(const SecondStart& start)>;

class DesktopApp {
 public:
  struct Impl;
  // The second start of the program: it handed its request over and should end with 0.
  // `other_display`: the running instance's window is on that display, not on this start's.
  struct SecondInstance {
    std::optional<std::string> other_display;
  };
  struct Failure {
    std::string message;
  };
  using Created = std::variant<std::unique_ptr<DesktopApp>, SecondInstance, Failure>;

  // Takes the instance lock first (a second start opens no window and needs no display),
  // then initialises GTK and builds the window, its web view, the schemes and the command
  // channel, and starts loading the page (its requests, commands and events wait for the
  // loop, which only `run` enters). Nothing is shown before `run`. Failures: the lock cannot be taken, no
  // display. A program makes one; tests may make one after another (never two at once).
  static Created create(AppConfig config, int argc, char** argv);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // UI thread, before `run`.
  void set_command_handler(CommandHandler handler);
  void set_asset_handler(AssetHandler handler);
  void set_second_start_handler(SecondStartHandler handler);

  // Restores the saved window state (within the screen's work area), shows the window and runs
  // the loop; returns the status `quit` was given (0 for a closed window).
  // The window state is written off the UI thread as it changes (window_state_saver.h); when
  // the loop ends, the last state is waited for (at most 2 s: a stuck disk costs the state,
  // not the exit) and the instance lock is released.
  int run();
  // Any thread: ends the loop with `status`, saving the window state first.
  void quit(int status = 0);
  // Any thread: leaves the minimised state, shows the window and gives it the focus.
  void present_window();
  // Any thread: queues the event; delivered on the UI thread in `emit` order when the page
  // listens to `name`, else dropped.
  void emit(std::string name, const nlohmann::json& payload);

  JobPool& jobs();
  // UI thread: the page has listened to an event since the last load started.
  bool page_ready() const;
  GtkWindow* window() const;
  WebKitWebView* web_view() const;

 private:
  explicit DesktopApp(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Runs `flush` (the log's), flushes the standard streams and ends the process with _exit.
[[noreturn]] void exit_process(int status, const std::function<void()>& flush);

}  // namespace qm::desktop
