// quelmoria: the launcher program. Start-up, set-up and exit.
//
//   1. the build-time configuration (on a thread with an 8 MiB stack);
//   2. the data folder, made private (or the start stops), then the window layer, which takes
//      the single-instance lock first: a second start hands its request to the running
//      launcher (whose window comes back) and ends with 0, saying so on its own display when
//      that window is on another one;
//   3. the set-up: "Logs" and the log file, the service address check, the HTTP client, the
//      release keys, the engine, the shell state, the self-update and its background loop,
//      the command router and the image scheme;
//   4. the event loop, until the window closes;
//   5. the exit: the engine is told to stop (running jobs pause at their next chunk), the stop
//      line is logged, and the process leaves with _exit: detached engine threads may still
//      run, and static destructors must not run under them.
// `--self-check` alone answers "quelmoria <version>" and ends before all of this (main below).
// A self-update replaces the process image with the new program from the install's worker
// (update/restart.h); the new image first reaps the children the old one left (its web
// view's processes). A restart that fails comes back, and the launcher goes on running.
// The new program is on trial until its page first speaks (update/trial_watch.h):
// `--watch-update-trial` runs the old program's watcher of it.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "app/app_context.h"
#include "app/app_state.h"
#include "app/file_logger.h"
#include "app/folder_picker.h"
#include "app/glib_log.h"
#include "app/service_base.h"
#include "app/setup.h"
#include "app/system_locale.h"
#include "build_config.h"
#include "commands/command_router.h"
#include "commands/event_bridge.h"
#include "desktop/app.h"
#include "desktop/private_data_folder.h"
#include "desktop/startup_trace.h"
#include "desktop/ui_thread.h"
#include "engine/engine.h"
#include "images/image_scheme.h"
#include "log/log.h"
#include "release/manifest_keys.h"
#include "update/restart.h"
#include "update/self_check.h"
#include "update/trial.h"
#include "update/trial_watch.h"
#include "update/updater.h"

namespace qm::shell {
namespace {

constexpr std::string_view kLogTarget = "quelmoria";
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// The window layer as the router sees it.
class DesktopHost final : public ShellHost {
 public:
  explicit DesktopHost(desktop::DesktopApp& app) : app_(app) {}
  bool run_job(JobLane lane, std::function<void()> job) override {
    return app_.jobs().submit(lane_index(lane), std::move(job));
  }
  void minimize_main_window() override {
    desktop::DesktopApp* app = &app_;
    desktop::post_to_ui_thread([app] {
      if (GtkWindow* window = app->window()) gtk_window_iconify(window);
    });
  }
  void pick_folder(std::string title, std::function<void(std::optional<platform::Path>)> done) override {
    show_folder_picker(app_.window(), title, std::move(done));
  }

 private:
  desktop::DesktopApp& app_;
};

// SIGTERM and SIGINT (the demo's Ctrl-C, a session ending) close the launcher as its window
// would: the exit below runs, so running downloads pause rather than stop mid-write.
gboolean on_stop_signal(gpointer data) {
  static_cast<desktop::DesktopApp*>(data)->quit(0);
  return G_SOURCE_CONTINUE;
}

// A start that cannot go on is said in a window as well: started from a menu or a desktop
// file, the program has no terminal, and one line on its standard error reaches nobody. No
// display (a terminal session, a test): the line is all there is.
// The same holds for a start that hands over to a window the player cannot see from here.
void show_native_message(GtkMessageType type, const char* french_title, const char* english_title,
                         const std::string& message) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  const bool french = system_locale_tag().starts_with("fr");
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_CLOSE, "%s",
                                             french ? french_title : english_title);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "QUELMORIA");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void show_start_failure(const std::string& message) {
  show_native_message(GTK_MESSAGE_ERROR, "QUELMORIA ne peut pas démarrer.", "QUELMORIA cannot start.", message);
}

// The running launcher's window is on another display (another session of the player's):
// it came back there, and this start says so here rather than ending without a word.
void tell_window_elsewhere(const std::string& display) {
  const std::string line = "QUELMORIA est déjà ouvert sur l'affichage " + display + " ; sa fenêtre y a été ramenée";
  std::fprintf(stderr, "quelmoria: %s\n", line.c_str());
  const bool french = system_locale_tag().starts_with("fr");
  show_native_message(GTK_MESSAGE_INFO, "QUELMORIA est déjà ouvert.", "QUELMORIA is already open.",
                      french ? "Sa fenêtre est sur un autre affichage (" + display + ") : elle y a été ramenée."
                             : "Its window is on another display (" + display + "): it was brought back there.");
}

[[noreturn]] void stop(const std::string& message, int status = 1) {
  std::fprintf(stderr, "quelmoria: %s\n", message.c_str());
  show_start_failure(message);
  desktop::exit_process(status, nullptr);
}

// Everything the set-up made; lives until the process ends (never destroyed: the program
// leaves with _exit).
struct Launcher {
  std::shared_ptr<FileLogger> logger;
  std::shared_ptr<AppState> state;
  std::shared_ptr<updater::SelfUpdateState> updater;
  std::unique_ptr<updater::UpdateLoop> update_loop;
  std::unique_ptr<DesktopHost> host;
  ShellContext context;
  std::optional<platform::Path> executable;
  std::vector<std::string> arguments;
  std::string display;  // where the window is (desktop::display_from_environment)
  // An update on trial ends when the page first speaks (update/trial_watch.h). UI thread.
  updater::StartTrial trial;
  std::chrono::seconds trial_deadline = updater::kTrialDeadline;
};

void flush_log(const Launcher& launcher) {
  if (launcher.logger) file_logger_flush(*launcher.logger);
}

// The program started again: its window comes back (un-minimised, shown, focused); the
// second start's arguments and folder are not used. A start from another display is logged:
// the player there is told that the window came back here, not on their screen.
void on_second_instance(desktop::DesktopApp& app, const desktop::SecondStart& start, const std::string& display) {
  if (!desktop::same_display(start.display, display)) {
    log::info(kLogTarget, "démarrage sur l'affichage " + start.display + " : la fenêtre est sur l'affichage " +
                              display + ", où elle est ramenée");
  }
  app.present_window();
}

// The event loop has ended (the window closed, a stop signal, a restart for an update): the
// engine is told to stop, so running jobs pause at their next chunk; nothing is waited for.
void on_run_event(const Launcher& launcher) {
  if (launcher.state) launcher.state->engine->shutdown();
  log::info(kLogTarget, "QUELMORIA s'arrête");
}

// What the start found of an update's trial, and the updates taken back since the last start,
// once the log is there.
void report_update_trials(const Launcher& launcher) {
  for (const std::string& line : launcher.trial.notes()) log::warn(kLogTarget, line);
  if (!launcher.executable) return;
  for (const updater::RefusedUpdate& refused : updater::take_unreported_refusals(*launcher.executable)) {
    log::warn(kLogTarget,
              "mise à jour " + refused.version + " retirée, version précédente remise en place : " + refused.reason);
  }
}

// Returns the set-up's failure text, or nothing.
std::optional<std::string> setup(desktop::DesktopApp& app, const AppContext& context, const platform::Path& data_dir,
                                 Launcher& launcher) {
  std::error_code ignored;
  std::filesystem::create_directories(data_dir / "Logs", ignored);  // a failure: the log drops its lines
  launcher.logger = install_file_logger(data_dir / "Logs");
  log::info(kLogTarget, "QUELMORIA " + context.version + " démarre");

  std::optional<ServiceAddress> service = validate_service_base(build::kServiceBase);
  if (!service) {
    flush_log(launcher);
    stop(std::string(kInvalidServiceBaseMessage));
  }
  Result<HttpTransportHandle> transport =
      make_http_transport(service->origin, http_client_options(context.version, build::kExtraCaFile));
  if (!transport.ok()) return core_error_display(transport.error());

  EngineConfig config;
  config.data_dir = data_dir;
  config.service_base = service->base_url;
  config.origin = service->origin;
  config.launcher_version = context.version;
  config.release_keys = parse_release_keys(build::kReleaseKeys);
  if (launcher.executable && launcher.executable->has_parent_path())
    config.exe_dir = launcher.executable->parent_path();
  config.image_url = [](std::string_view id) { return images::asset_url(id); };

  desktop::DesktopApp* app_ptr = &app;
  auto image_cache = std::make_shared<images::ImageCache>(images::image_cache_dir(data_dir));
  EventSink sink = make_event_sink(
      [app_ptr, image_cache](std::string name, const nlohmann::json& payload) {
        // Each applied catalog: the images it no longer lists leave the cache. A prune the
        // pool cannot take (the program is leaving) waits for the next catalog.
        if (std::string_view(name) == "catalog-updated") {
          (void)app_ptr->jobs().submit(lane_index(JobLane::Long),
                                       [image_cache, payload] { images::prune_to_snapshot(*image_cache, payload); });
        }
        app_ptr->emit(std::move(name), payload);
      },
      [app_ptr] { app_ptr->present_window(); });
  Result<EngineHandle> opened = Engine::open(std::move(config), transport.value(), std::move(sink));
  if (!opened.ok()) return core_error_display(opened.error());
  EngineHandle engine = std::move(opened).value();

  launcher.state = std::make_shared<AppState>(AppState{service->base_url, service->origin, data_dir, engine});

  updater::UpdaterConfig update_config;
  update_config.current_version = context.version;
  update_config.endpoint = context.update_endpoint;
  update_config.public_key = context.update_public_key;
  update_config.executable = launcher.executable.value_or(platform::Path());
  update_config.arguments = launcher.arguments;
  updater::UpdaterHooks hooks;
  const std::string extra_ca(build::kExtraCaFile);
  const std::string version = context.version;
  hooks.transports = [version, extra_ca](const std::string& origin, std::string_view accept) {
    HttpClientOptions options = http_client_options(version, extra_ca);
    options.accept = std::string(accept);
    return make_http_transport(origin, std::move(options));
  };
  hooks.emit = [app_ptr](const nlohmann::json& snapshot) {
    app_ptr->emit(std::string(updater::kStatusEvent), snapshot);
  };
  hooks.install_block = [engine] { return install_block(*engine); };
  Launcher* launcher_ptr = &launcher;
  // The process becomes the new program at once, without ending the loop or the engine: an
  // install runs only with no task, move or game under way, the engine's files are written
  // atomically, and a restart that fails must leave everything running. The instance lock
  // and every other descriptor close with the old image.
  // The new program is on trial until its page shows: a watcher started from the old program
  // puts it back when the new one dies or hangs first.
  hooks.restart = [launcher_ptr](const platform::Path& executable,
                                 const std::vector<std::string>& arguments) -> Status<CoreError> {
    auto watcher = updater::start_trial_watcher(executable, arguments, launcher_ptr->trial_deadline);
    if (!watcher.ok()) log::warn(kLogTarget, "mise à jour sans surveillance : " + watcher.error().message);
    log::info(kLogTarget, "QUELMORIA redémarre");
    flush_log(*launcher_ptr);
    auto restarted = updater::exec_restart(executable, arguments);
    if (watcher.ok()) updater::stop_trial_watcher(watcher.value());
    return restarted;
  };
  launcher.updater = std::make_shared<updater::SelfUpdateState>(std::move(update_config), std::move(hooks));
  launcher.update_loop = std::make_unique<updater::UpdateLoop>(launcher.updater);

  launcher.host = std::make_unique<DesktopHost>(app);
  launcher.context.state = launcher.state;
  launcher.context.updater = launcher.updater;
  launcher.context.host = launcher.host.get();
  launcher.context.system_locale = [] { return system_locale_tag(); };

  app.set_second_start_handler([app_ptr, launcher_ptr](const desktop::SecondStart& start) {
    on_second_instance(*app_ptr, start, launcher_ptr->display);
  });
  app.set_command_handler([launcher_ptr](const std::string& command, const nlohmann::json& args,
                                         const desktop::CommandResponder& responder) {
    // The page speaks: it has loaded and shown itself, which ends an update's trial.
    if (launcher_ptr->trial.on_trial()) {
      if (std::optional<std::string> line = launcher_ptr->trial.confirm()) log::info(kLogTarget, *line);
    }
    Responder answer{[responder](const nlohmann::json& value) { responder.resolve(value); },
                     [responder](std::string text) { responder.reject(std::move(text)); }};
    invoke_handler(launcher_ptr->context, command, args, answer);
  });
  auto scheme = std::make_shared<images::ImageScheme>();
  scheme->cache = image_cache;
  scheme->transport = transport.value();
  scheme->source_of = image_source_lookup(engine);
  images::ImageJobRunners runners;
  runners.read = [app_ptr](std::function<void()> job) {
    return app_ptr->jobs().submit(lane_index(JobLane::Quick), std::move(job));
  };
  runners.fetch = [app_ptr](std::function<void()> job) {
    return app_ptr->jobs().submit(lane_index(JobLane::Fetch), std::move(job));
  };
  auto images_handler = images::image_asset_handler(std::move(scheme), std::move(runners));
  app.set_asset_handler([images_handler](const std::string& id, desktop::AssetResponder responder) {
    images_handler(id, std::move(responder));
  });
  return std::nullopt;
}

// "quelmoria <version>\n" on the standard output; 0 only when all of it was written.
int answer_self_check() {
  const std::string answer = updater::self_check_answer(build::kVersion);
  const bool written = std::fwrite(answer.data(), 1, answer.size(), stdout) == answer.size();
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}

int launcher_main(int argc, char** argv) {
  desktop::startup_mark("main");
  install_glib_log_bridge();   // before GTK and WebKit say anything
  tune_process_for_desktop();  // before the first thread and before GTK reads its environment
  // Before the program starts any process: every child there is now was left by the image a
  // self-update replaced.
  updater::reap_inherited_children();
  AppContext context;
  bool built = false;
  std::string build_failure;
  const bool ran = run_on_thread_with_stack(kContextStackBytes, [&] {
    try {
      context = build_app_context();
      built = true;
    } catch (const std::exception& e) {
      build_failure = e.what();
    }
  });
  if (!ran) stop("unable to create thread with 8MiB stack");
  desktop::startup_mark("context-built");
  if (!built) stop("the generated context failed during its creation: " + build_failure, 101);

  static Launcher* launcher = new Launcher();  // never destroyed (see the exit above)
  launcher->executable = executable_path();
  for (int i = 0; i < argc; ++i) launcher->arguments.emplace_back(argv[i]);
  // Before the data folder and the window: a new program that died in its last start gives
  // way to the previous one here (this call then does not return).
  launcher->trial = updater::StartTrial::settle(launcher->executable.value_or(platform::Path()), build::kVersion,
                                                launcher->arguments);
#ifdef QM_TEST_BUILD
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no thread reads the environment yet
  if (const char* seconds = std::getenv("QM_UPDATE_TRIAL_SECONDS"); seconds != nullptr && std::atoi(seconds) > 0) {
    launcher->trial_deadline = std::chrono::seconds(std::atoi(seconds));
  }
#endif
#ifdef QM_TEST_BUILD
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") context.desktop.automation = true;
  }
  // The end-to-end tests hold the page's first loads, to end its web process before any commits.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before threads start
  if (const char* held = std::getenv("QM_TEST_HELD_PAGE_LOADS")) {
    std::from_chars(held, held + std::strlen(held), context.desktop.held_page_loads);
  }
#endif

  // The environment is written only before threads start.
  // NOLINTBEGIN(concurrency-mt-unsafe)
  std::optional<platform::Path> data_dir =
      resolve_data_dir(context.app_id, std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  launcher->display = desktop::display_from_environment(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
  // NOLINTEND(concurrency-mt-unsafe)
  if (!data_dir) stop("set-up failed: no per-user data folder (HOME is not set)");
  // Before anything is read from it (the guard's files, the window state, the settings).
  if (std::optional<std::string> refused = desktop::make_data_folder_private(*data_dir)) {
    stop("démarrage de QUELMORIA impossible : " + *refused);
  }
  context.desktop.data_dir = *data_dir;

  desktop::DesktopApp::Created created = desktop::DesktopApp::create(context.desktop, argc, argv);
  if (auto* second = std::get_if<desktop::DesktopApp::SecondInstance>(&created)) {
    if (second->other_display) tell_window_elsewhere(*second->other_display);
    desktop::exit_process(0, nullptr);
  }
  if (auto* failure = std::get_if<desktop::DesktopApp::Failure>(&created)) {
    stop("démarrage de QUELMORIA impossible : " + failure->message);
  }
  desktop::DesktopApp& app = *std::get<std::unique_ptr<desktop::DesktopApp>>(created).release();

  if (std::optional<std::string> failure = setup(app, context, *data_dir, *launcher)) {
    flush_log(*launcher);
    stop("set-up failed: " + *failure);
  }
  report_update_trials(*launcher);
  desktop::startup_mark("setup-done");

  g_unix_signal_add(SIGTERM, on_stop_signal, &app);
  g_unix_signal_add(SIGINT, on_stop_signal, &app);
  const int status = app.run();

  // Exit: running jobs pause at their next chunk; nothing is waited for.
  on_run_event(*launcher);
  desktop::exit_process(status, [] { flush_log(*launcher); });
}

}  // namespace
}  // namespace qm::shell

int main(int argc, char** argv) {
  // A running launcher asks this of a new file before the file replaces it
  // (update/self_check.h). Reaching this line means the dynamic loader found and bound every
  // library the program needs; the answer comes before anything else starts (no window, no
  // thread, no file, no network).
  if (argc == 2 && std::string_view(argv[1]) == qm::updater::kSelfCheckArgument) {
    return qm::shell::answer_self_check();
  }
  // The old program watching its replacement's first start (update/trial_watch.h): no window
  // of its own unless the new one fails, and then it becomes the old launcher again.
  if (argc >= 2 && std::string_view(argv[1]) == qm::updater::kTrialWatchArgument) {
    return qm::updater::run_trial_watcher(argc, argv);
  }
  return qm::shell::launcher_main(argc, argv);
}
