// The desktop layer in a real window (run under Xvfb): the placeholder page exercises every
// bridge path and reports back through commands.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "desktop/app.h"
#include "desktop/page_policy.h"
#include "desktop/ui_thread.h"
#include "qm_placeholder_assets.h"
#include "support/fault_platform.h"
#include "support/test_support.h"

namespace qm::desktop {
namespace {

std::string tiny_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 3);
  gdk_pixbuf_fill(pixbuf, 0x05070dff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::string png(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return png;
}

constexpr std::size_t kEvents = 100;
constexpr int kBurst = 1000;

struct Findings {
  std::vector<nlohmann::json> events;
  std::optional<std::string> rejection;
  std::optional<nlohmann::json> image;
  std::optional<bool> inline_script_ran;
  bool stylesheet_applied = false;
  std::vector<nlohmann::json> violations;
  std::optional<bool> second_start_handed_over;
  std::optional<int> burst_matching;
  std::optional<nlohmann::json> refusals;
  bool complete() const {
    return events.size() >= kEvents && rejection && image && inline_script_ran && second_start_handed_over &&
           burst_matching && refusals;
  }
};

TEST(DesktopWindow, PageAndProgramTalkThroughTheBridge) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
    GTEST_SKIP() << "no display (run under xvfb-run)";
  testing::TempDir dir;
  AppConfig config;
  config.app_id = "org.quelmoria.window-test";
  config.data_dir = dir.path();
  config.page = placeholder_assets();
  config.content_security_policy = std::string(kPagePolicy);
  config.console_to_stderr = true;
  char arg0[] = "desktop_window_tests";
  char* argv[] = {arg0, nullptr};
  DesktopApp::Created created = DesktopApp::create(config, 1, argv);
  if (auto* failure = std::get_if<DesktopApp::Failure>(&created)) GTEST_SKIP() << failure->message;
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<DesktopApp>>(created));
  DesktopApp& app = *std::get<std::unique_ptr<DesktopApp>>(created);

  const std::string png = tiny_png();
  std::vector<std::thread> helpers;  // answers from other threads, joined at the end
  Findings found;
  int presented = 0;

  app.set_asset_handler([&](const std::string& id, const AssetResponder& responder) {
    helpers.emplace_back([id, responder, &png] {
      if (id != "cafe") return;  // dropped unanswered: 404
      SchemeResponse image;
      image.status = 200;
      image.content_type = "image/png";
      image.headers = {{"Cache-Control", "max-age=31536000, immutable"}};
      image.body = png;
      responder.respond(std::move(image));
    });
  });
  app.set_second_start_handler([&](const SecondStart& start) {
    ++presented;
    EXPECT_EQ(start.args, std::vector<std::string>{"--encore"});
  });
  app.set_command_handler([&](const std::string& command, nlohmann::json args, const CommandResponder& responder) {
    if (command == "placeholder_hello") {
      EXPECT_EQ(args, (nlohmann::json{{"page", "placeholder"}}));
      // Events from another thread, interleaved with one nobody listens to: delivered in order.
      helpers.emplace_back([&app] {
        for (std::size_t n = 1; n <= kEvents; ++n) {
          app.emit("placeholder-ping", {{"n", n}});
          app.emit("nobody-listens", {{"n", n}});
        }
      });
      // Smaller than its minimum: the window keeps 960 by 600 (seen in the saved state).
      gtk_window_resize(app.window(), 500, 300);
      app.jobs().submit([responder] {
        responder.resolve({{"probe_csp", true}, {"image_id", "cafe"}, {"burst", kBurst}, {"probe_bridge", true}});
      });
      // A second start while the page runs: handed over to this instance.
      helpers.emplace_back([&app, &found, data = config.data_dir] {
        bool handed = std::holds_alternative<HandedOver>(acquire_single_instance(data, {{"--encore"}, "/", ""}));
        post_to_ui_thread([&app, &found, handed] {
          found.second_start_handed_over = handed;
          if (found.complete()) app.quit(0);
        });
      });
      return;
    }
    if (command == "placeholder_reject_me") {
      helpers.emplace_back([responder] { responder.reject(R"({"code":"busy","message":"occupé"})"); });
      return;
    }
    if (command == "placeholder_burst") {
      app.jobs().submit([responder, i = args.value("i", -1)] { responder.resolve({{"i", i}}); });
      return;
    }
    if (command == "placeholder_burst_done") found.burst_matching = args.value("matching", -1);
    if (command == "placeholder_refusals") found.refusals = args;
    if (command == "placeholder_rejected") found.rejection = args.value("message", "");
    if (command == "placeholder_event_seen") {
      EXPECT_EQ(args.value("name", ""), "placeholder-ping");
      found.events.push_back(args["payload"]);
    }
    if (command == "placeholder_image") found.image = args;
    if (command == "placeholder_csp_violation") found.violations.push_back(args);
    if (command == "placeholder_probe_done") {
      found.inline_script_ran = args.value("inline_script_ran", true);
      found.stylesheet_applied = args.value("stylesheet_applied", false);
    }
    responder.resolve(nullptr);
    if (found.complete()) app.quit(0);
  });
  // Emitted before the page listens: dropped, never delivered later.
  app.emit("placeholder-ping", {{"n", 0}});
  struct Deadline {
    DesktopApp* app;
    guint source = 0;
  } deadline{&app};
  deadline.source = g_timeout_add_seconds(
      30,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<Deadline*>(data);
        d->source = 0;
        d->app->quit(2);
        return G_SOURCE_REMOVE;
      },
      &deadline);

  int status = app.run();
  if (deadline.source != 0) g_source_remove(deadline.source);
  for (std::thread& t : helpers) t.join();

  EXPECT_EQ(status, 0) << "the page did not report everything in time";
  ASSERT_EQ(found.events.size(), kEvents);
  for (std::size_t n = 1; n <= kEvents; ++n) ASSERT_EQ(found.events[n - 1], (nlohmann::json{{"n", n}}));
  EXPECT_EQ(found.burst_matching, kBurst);
  // The bridge's own refusals are JSON strings; the page stayed where it was.
  ASSERT_TRUE(found.refusals.has_value());
  for (const char* key : {"listen", "message"}) {
    nlohmann::json text = nlohmann::json::parse((*found.refusals).value(key, ""), nullptr, false);
    EXPECT_TRUE(text.is_string()) << key << ": " << found.refusals->dump();
  }
  EXPECT_EQ(found.refusals->value("address", ""), "qmapp://localhost/index.html");
  EXPECT_EQ(found.rejection, R"({"code":"busy","message":"occupé"})");
  EXPECT_EQ(found.image, (nlohmann::json{{"width", 2}, {"height", 3}}));
  EXPECT_EQ(found.inline_script_ran, false);
  EXPECT_TRUE(found.stylesheet_applied);
  ASSERT_EQ(found.violations.size(), 1u) << nlohmann::json(found.violations).dump();
  EXPECT_EQ(found.violations[0].value("directive", ""), "script-src-elem");
  EXPECT_EQ(found.second_start_handed_over, true);
  EXPECT_EQ(presented, 1);

  // The loop's end released the instance lock: a start now would be the running instance.
  GuardOutcome after = acquire_single_instance(config.data_dir, {});
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(after));

  // The window state was saved on the way out.
  WindowState saved = load_window_state(dir.path(), "main", {});
  EXPECT_EQ(saved.width, 960);
  EXPECT_EQ(saved.height, 600);
  EXPECT_TRUE(std::filesystem::exists(window_state_path(dir.path())));
}

// The placeholder page in a window whose data folder is `data_dir`.
DesktopApp::Created open_placeholder_window(const platform::Path& data_dir, int held_page_loads = 0) {
  AppConfig config;
  config.held_page_loads = held_page_loads;
  config.app_id = "org.quelmoria.window-test";
  config.data_dir = data_dir;
  config.page = placeholder_assets();
  config.content_security_policy = std::string(kPagePolicy);
  char arg0[] = "desktop_window_tests";
  char* argv[] = {arg0, nullptr};
  return DesktopApp::create(config, 1, argv);
}

GtkButton* find_button(GtkWidget* widget) {
  if (GTK_IS_BUTTON(widget)) return GTK_BUTTON(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkButton* found = nullptr;
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = find_button(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  return found;
}

// The page's web process dies during the first load, before anything committed (its document
// held unanswered, the process ended as each load starts): the window loads the page's
// address itself, and after the third death the notice's button brings the page up.
TEST(DesktopWindow, APageWhoseProcessDiesBeforeItsFirstLoadComesBack) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
    GTEST_SKIP() << "no display (run under xvfb-run)";
  testing::TempDir dir;
  constexpr int kDeaths = 3;
  DesktopApp::Created created = open_placeholder_window(dir.path(), kDeaths);
  if (auto* failure = std::get_if<DesktopApp::Failure>(&created)) GTEST_SKIP() << failure->message;
  DesktopApp& app = *std::get<std::unique_ptr<DesktopApp>>(created);
  struct Run {
    DesktopApp* app;
    int loads_started = 0;
    int loads_at_click = -1;
    bool page_answered = false;
    guint watchdog = 0;
  } run{&app};
  g_signal_connect(app.web_view(), "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     auto* r = static_cast<Run*>(data);
                     if (event != WEBKIT_LOAD_STARTED || ++r->loads_started > kDeaths) return;
                     // Out of the signal: the process ends while its document waits.
                     g_idle_add(
                         +[](gpointer v) -> gboolean {
                           webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(v));
                           return G_SOURCE_REMOVE;
                         },
                         view);
                     if (r->loads_started < kDeaths) return;
                     // The third death brings the notice: its button, once it shows.
                     g_timeout_add(
                         50,
                         +[](gpointer d) -> gboolean {
                           auto* r = static_cast<Run*>(d);
                           GtkButton* button = find_button(GTK_WIDGET(r->app->window()));
                           if (button == nullptr || !gtk_widget_is_visible(GTK_WIDGET(button)))
                             return G_SOURCE_CONTINUE;
                           r->loads_at_click = r->loads_started;
                           gtk_button_clicked(button);
                           return G_SOURCE_REMOVE;
                         },
                         r);
                   }),
                   &run);
  // Without the page back, nothing else ever happens: a bound on the wait, not a timing.
  run.watchdog = g_timeout_add_seconds(
      60,
      +[](gpointer d) -> gboolean {
        auto* r = static_cast<Run*>(d);
        r->watchdog = 0;
        r->app->quit(1);
        return G_SOURCE_REMOVE;
      },
      &run);
  app.set_command_handler([&](const std::string& command, const nlohmann::json&, const CommandResponder& responder) {
    responder.resolve(nullptr);
    if (command != "placeholder_hello") return;
    run.page_answered = true;
    app.quit(0);
  });
  EXPECT_EQ(app.run(), 0) << "the page never came back; loads started: " << run.loads_started;
  if (run.watchdog != 0) g_source_remove(run.watchdog);
  EXPECT_TRUE(run.page_answered);
  EXPECT_EQ(run.loads_at_click, kDeaths) << "each death but the last loads the page again, the notice waits";
  EXPECT_EQ(run.loads_started, kDeaths + 1);
}

TEST(DesktopWindow, RestoresTheSavedWindowStateInTheDarkTheme) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
    GTEST_SKIP() << "no display (run under xvfb-run)";
  testing::TempDir dir;
  WindowState saved;
  saved.width = 1000;
  saved.height = 650;
  saved.decorated = false;
  ASSERT_TRUE(save_window_state(dir.path(), "main", saved).ok());
  DesktopApp::Created created = open_placeholder_window(dir.path());
  if (auto* failure = std::get_if<DesktopApp::Failure>(&created)) GTEST_SKIP() << failure->message;
  DesktopApp& app = *std::get<std::unique_ptr<DesktopApp>>(created);
  // The page is dark only: what WebKit draws with GTK (a <select>'s open list) must be too.
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  EXPECT_TRUE(dark);
  int width = 0, height = 0;
  bool decorated = true;
  app.set_command_handler([&](const std::string& command, const nlohmann::json&, const CommandResponder& responder) {
    responder.resolve(nullptr);
    if (command != "placeholder_hello") return;
    gtk_window_get_size(app.window(), &width, &height);
    decorated = gtk_window_get_decorated(app.window());
    app.quit(0);
  });
  EXPECT_EQ(app.run(), 0);
  EXPECT_EQ(width, 1000);
  EXPECT_EQ(height, 650);
  EXPECT_FALSE(decorated);
}

// A drive that holds each write of the window state's file (busy, or waking from sleep) until
// the test lets it go, four seconds at most.
class StalledStateFile final : public testing::CallHook {
 public:
  std::optional<IoError> around(testing::Op op, const platform::Path& a, const platform::Path*,
                                const std::function<bool()>& call) override {
    if (op == testing::Op::Write && a.filename() == ".window-state.json.tmp") {
      std::unique_lock lock(mutex_);
      if (!armed_) {
        lock.unlock();
        call();
        return std::nullopt;
      }
      stalled_ = true;
      released_changed_.wait_for(lock, std::chrono::seconds(4), [&] { return released_; });
    }
    call();
    return std::nullopt;
  }
  bool stalled() {
    std::lock_guard lock(mutex_);
    return stalled_ && !released_;
  }
  bool ever_stalled() {
    std::lock_guard lock(mutex_);
    return stalled_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_changed_.notify_all();
  }
  // Writes before this one go through.
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool armed_ = false;
  bool stalled_ = false;
  bool released_ = false;
};

TEST(DesktopWindow, AStalledDiskNeverFreezesTheWindowWhileItsStateIsSaved) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
    GTEST_SKIP() << "no display (run under xvfb-run)";
  testing::TempDir dir;
  StalledStateFile disk;
  testing::FaultInjectingPlatform platform(platform::posix());
  platform.set_hook(&disk);
  testing::ScopedPlatform installed(platform);
  DesktopApp::Created created = open_placeholder_window(dir.path());
  if (auto* failure = std::get_if<DesktopApp::Failure>(&created)) GTEST_SKIP() << failure->message;
  DesktopApp& app = *std::get<std::unique_ptr<DesktopApp>>(created);

  struct Watch {
    DesktopApp* app;
    StalledStateFile* disk;
    gint64 last_tick = 0;
    gint64 longest_stalled_gap = 0;  // between two ticks of the loop while the write is held
    gint64 stalled_since = 0;
    int status = 2;
  } watch{&app, &disk};
  // The loop ticks every 20 ms; a tick that comes late while the write is held is a frozen window.
  guint tick = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        const gint64 now = g_get_monotonic_time();
        if (w->disk->ever_stalled() && w->last_tick != 0) {
          w->longest_stalled_gap = std::max(w->longest_stalled_gap, now - w->last_tick);
          if (w->stalled_since == 0) w->stalled_since = now;
          // A second and a half of a held write, then the drive answers and the window closes.
          if (now - w->stalled_since > 1500 * 1000 && w->status == 2) {
            w->status = 0;
            w->disk->release();
            w->app->quit(0);
          }
        }
        w->last_tick = now;
        return G_SOURCE_CONTINUE;
      },
      &watch);
  guint deadline = g_timeout_add_seconds(
      30,
      [](gpointer data) -> gboolean {
        static_cast<DesktopApp*>(data)->quit(2);
        return G_SOURCE_REMOVE;
      },
      &app);
  app.set_command_handler([&](const std::string& command, const nlohmann::json&, const CommandResponder& responder) {
    responder.resolve(nullptr);
    if (command != "placeholder_hello") return;
    disk.arm();
    gtk_window_resize(app.window(), 1100, 700);  // a state to save
  });
  const int status = app.run();
  g_source_remove(tick);
  g_source_remove(deadline);
  EXPECT_EQ(status, 0) << "the state's write was never held";
  EXPECT_LT(watch.longest_stalled_gap, 1000 * 1000) << "the window froze while the disk held the write";
  disk.release();
  // The last state lands once the drive answers.
  EXPECT_EQ(load_window_state(dir.path(), "main", {}).width, 1100);
}

// A state file that would hide the window or make it far bigger than the screen: the window
// shows, within the monitor's work area (Xvfb's screen is 1280x1024 here, and 1920x1080 at a
// scale of 2, 960x540 logical pixels, in the desktop_window_scaled run).
TEST(DesktopWindow, AHiddenOrHugeSavedWindowShowsWithinTheScreen) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
    GTEST_SKIP() << "no display (run under xvfb-run)";
  testing::TempDir dir;
  WindowState saved;
  saved.width = 16384;
  saved.height = 16384;
  saved.visible = false;
  ASSERT_TRUE(save_window_state(dir.path(), "main", saved).ok());
  DesktopApp::Created created = open_placeholder_window(dir.path());
  if (auto* failure = std::get_if<DesktopApp::Failure>(&created)) GTEST_SKIP() << failure->message;
  DesktopApp& app = *std::get<std::unique_ptr<DesktopApp>>(created);
  GdkRectangle area{};
  gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()) != nullptr
                               ? gdk_display_get_primary_monitor(gdk_display_get_default())
                               : gdk_display_get_monitor(gdk_display_get_default(), 0),
                           &area);
  struct Seen {
    DesktopApp* app;
    int width = 0;
    int height = 0;
    bool visible = false;
    guint fallback = 0;
    void check() {
      gtk_window_get_size(app->window(), &width, &height);
      visible = gtk_widget_get_visible(GTK_WIDGET(app->window()));
      app->quit(0);
    }
  } seen{&app};
  // A hidden window's page may never ask anything: look from the loop after a while too.
  seen.fallback = g_timeout_add_seconds(
      10,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Seen*>(data);
        s->fallback = 0;
        s->check();
        return G_SOURCE_REMOVE;
      },
      &seen);
  app.set_command_handler([&](const std::string& command, const nlohmann::json&, const CommandResponder& responder) {
    responder.resolve(nullptr);
    if (command == "placeholder_hello") seen.check();
  });
  EXPECT_EQ(app.run(), 0);
  if (seen.fallback != 0) g_source_remove(seen.fallback);
  const int width = seen.width, height = seen.height;
  const bool visible = seen.visible;
  EXPECT_TRUE(visible);
  EXPECT_GT(area.width, 0);
  // Within the work area even when it is below the window's minimum (GDK_SCALE=2 on a small
  // screen: the desktop_window_scaled run).
  EXPECT_LE(width, area.width);
  EXPECT_LE(height, area.height);
}

}  // namespace
}  // namespace qm::desktop
