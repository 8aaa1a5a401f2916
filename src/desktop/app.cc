// The application, its window and their lifecycle.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <glib-unix.h>

#include "desktop/app_impl.h"
#include "desktop/startup_trace.h"
#include "desktop/ui_thread.h"
#include "log/log.h"

namespace qm::desktop {
namespace {

constexpr guint kStateSaveDelayMs = 500;  // debounce: a drag sends many configure events

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  impl_of(data).finish(0);
  return TRUE;  // the window stays until the process leaves; it is hidden by finish()
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto& impl = impl_of(data);
  if (impl.closing || impl.state.maximized || impl.state.fullscreen) return FALSE;
  // The configure event of a maximise may come before its window-state event.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(impl.window));
  constexpr int kNotNormal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;
  if (gdk_window != nullptr && (gdk_window_get_state(gdk_window) & kNotNormal) != 0) return FALSE;
  // Only the normal geometry is kept: restoring a maximised window's size would make the
  // un-maximised window as big as the screen.
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(impl.window, &width, &height);
  gtk_window_get_position(impl.window, &x, &y);
  impl.state.width = width;
  impl.state.height = height;
  impl.state.x = x;
  impl.state.y = y;
  impl.schedule_state_save();
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& impl = impl_of(data);
  if (impl.closing) return FALSE;
  impl.state.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  impl.state.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  impl.schedule_state_save();
  return FALSE;
}

void on_visibility(GtkWidget* widget, gpointer data) {
  auto& impl = impl_of(data);
  if (impl.closing) return;
  impl.state.visible = gtk_widget_get_visible(widget);
  impl.schedule_state_save();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) {
    ++impl_of(data).page_loads_started;
    impl_of(data).on_load_started();
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    impl_of(data).page_committed = true;
    startup_mark("load-committed");
  }
}

// The page's own start-up marks, for the start-up trace: "<name> <wall-clock ms>" messages.
constexpr const char* kTraceChannel = "qmtrace";
constexpr const char* kPageMarksScript = R"JS((() => {
  const post = (name, at) => window.webkit.messageHandlers.qmtrace.postMessage(`${name} ${performance.timeOrigin + at}`);
  post('first-js', performance.now());
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) if (entry.name === 'first-contentful-paint') post('first-paint', entry.startTime);
  }).observe({type: 'paint', buffered: true});
  const home = () => {
    if (!document.querySelector('.hero__title')) return false;
    requestAnimationFrame(() => requestAnimationFrame(() => post('home-painted', performance.now())));
    return true;
  };
  const watch = () => {
    if (home()) return;
    const observer = new MutationObserver(() => { if (home()) observer.disconnect(); });
    observer.observe(document.documentElement, {childList: true, subtree: true});
  };
  if (document.documentElement) watch(); else document.addEventListener('DOMContentLoaded', watch);
})();)JS";

void on_trace_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (text == nullptr) return;
  std::string_view message(text);
  std::size_t space = message.rfind(' ');
  if (space != std::string_view::npos) {
    startup_mark_at(message.substr(0, space), std::strtod(text + space + 1, nullptr));
  }
  g_free(text);
}

void install_page_marks(DesktopApp::Impl& impl) {
  if (!startup_trace_enabled()) return;
  webkit_user_content_manager_register_script_message_handler(impl.content, kTraceChannel);
  g_signal_connect(impl.content, "script-message-received::qmtrace", G_CALLBACK(on_trace_message), nullptr);
  WebKitUserScript* script = webkit_user_script_new(kPageMarksScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl.content, script);
  webkit_user_script_unref(script);
}

// The window shows the packed page only: links to elsewhere are the program's business
// (a command opens them in the user's browser), and new windows are never opened.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !is_page_address(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// The page (window.close) or a driver ending its session asks to close the view: the same
// as closing the window.
void on_view_close(WebKitWebView*, gpointer data) { impl_of(data).finish(0); }

// The guard's socket is readable: requests are read off this thread (a client that connects
// and says nothing must not hold the window), and only decoded requests come back here.
gboolean on_instance_socket(gint, GIOCondition, gpointer data) {
  auto& impl = impl_of(data);
  std::weak_ptr<DesktopApp::Impl> weak = impl.weak_from_this();
  impl.instance->serve_pending([weak](SecondStart start) {
    post_to_ui_thread([weak, start = std::move(start)] {
      if (auto impl = weak.lock()) impl->on_second_start(start);
    });
  });
  return G_SOURCE_CONTINUE;
}

#ifdef QM_TEST_BUILD
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) { return impl_of(data).view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl_of(data).config.window.title.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}
#endif

void set_icon(DesktopApp::Impl& impl) {
  const WindowConfig& w = impl.config.window;
  if (!w.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool loaded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(w.icon_png.data()), w.icon_png.size(),
                                          nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf != nullptr) gtk_window_set_icon(impl.window, pixbuf);
    if (!loaded) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    if (pixbuf != nullptr) return;
  }
  if (!w.icon_name.empty()) gtk_window_set_icon_name(impl.window, w.icon_name.c_str());
}

void apply_background(DesktopApp::Impl& impl) {
  const std::uint8_t* rgb = impl.config.window.background;
  GdkRGBA color{rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0, 1.0};
  webkit_web_view_set_background_color(impl.view, &color);
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", rgb[0], rgb[1], rgb[2]);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(impl.window)), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// A saved position is used only when the window would land on a screen that exists now
// (a monitor unplugged since would leave it out of sight).
bool position_is_visible(int x, int y, int width, int height) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  GdkRectangle window{x, y, width, height};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    GdkRectangle overlap;
    if (gdk_rectangle_intersect(&window, &area, &overlap) && overlap.width >= 64 && overlap.height >= 64) return true;
  }
  return false;
}

void build_window(DesktopApp::Impl& impl) {
  const AppConfig& config = impl.config;
  impl.context = webkit_web_context_new_ephemeral();
  // One page, loaded once from memory: no back-forward pages kept, a small memory cache.
  webkit_web_context_set_cache_model(impl.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  bool automation = false;
#ifdef QM_TEST_BUILD
  automation = config.automation;
  if (automation) {
    webkit_web_context_set_automation_allowed(impl.context, TRUE);
    g_signal_connect(impl.context, "automation-started", G_CALLBACK(on_automation_started), &impl);
  }
#endif
  register_schemes(impl);
  impl.content = webkit_user_content_manager_new();
  install_command_channel(impl);
  install_page_marks(impl);

  impl.view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context, "user-content-manager",
                                   impl.content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  startup_mark("web-view-created");
  WebKitSettings* settings = webkit_web_view_get_settings(impl.view);
  webkit_settings_set_enable_developer_extras(settings, config.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, config.console_to_stderr);
  // The page draws no 3D and plays nothing (trailers open in the user's browser): without
  // WebGL and media the web process loads neither stack.
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  g_signal_connect(impl.view, "load-changed", G_CALLBACK(on_load_changed), &impl);
  g_signal_connect(impl.view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
  g_signal_connect(impl.view, "close", G_CALLBACK(on_view_close), &impl);
  if (!config.developer_tools) {
    g_signal_connect(
        impl.view, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
          return TRUE;  // no "Reload" or "Inspect" items in the shipped window
        }),
        nullptr);
  }

  impl.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(impl.window, config.window.title.c_str());
  gtk_window_set_role(impl.window, config.window.label.c_str());
  set_icon(impl);
  apply_background(impl);
  GtkWidget* content = install_page_recovery(impl);
  gtk_widget_show(content);
  gtk_container_add(GTK_CONTAINER(impl.window), content);
  g_signal_connect(impl.window, "delete-event", G_CALLBACK(on_delete), &impl);
  g_signal_connect(impl.window, "configure-event", G_CALLBACK(on_configure), &impl);
  g_signal_connect(impl.window, "window-state-event", G_CALLBACK(on_window_state), &impl);
  g_signal_connect(impl.window, "show", G_CALLBACK(on_visibility), &impl);
  g_signal_connect(impl.window, "hide", G_CALLBACK(on_visibility), &impl);
}

// The monitor the window opens on: the one at (or nearest to) its saved position, else the
// primary one, else the first.
GdkMonitor* start_monitor(const WindowState& saved) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  if (saved.x && saved.y) {
    if (GdkMonitor* at = gdk_display_get_monitor_at_point(display, *saved.x, *saved.y)) return at;
  }
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

void restore_state(DesktopApp::Impl& impl) {
  WindowState saved = load_window_state(impl.config.data_dir, impl.config.window.label, impl.config.window.geometry);
  WorkArea area;
  if (GdkMonitor* monitor = start_monitor(saved)) {
    GdkRectangle rect;
    gdk_monitor_get_workarea(monitor, &rect);
    area = {rect.width, rect.height};
  }
  impl.state = state_for_start(saved, area, impl.config.window.geometry);
  // The minimum too stays within the screen (at a desktop scale of 2 the configured one may not).
  const MinimumSize minimum = minimum_size_for(area, impl.config.window.geometry);
  GdkGeometry limits{};
  limits.min_width = minimum.width;
  limits.min_height = minimum.height;
  gtk_window_set_geometry_hints(impl.window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  WindowState& s = impl.state;
  gtk_window_set_default_size(impl.window, s.width, s.height);
  if (s.x && s.y && position_is_visible(*s.x, *s.y, s.width, s.height)) {
    gtk_window_move(impl.window, *s.x, *s.y);
  } else {
    s.x.reset();
    s.y.reset();
    gtk_window_set_position(impl.window, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_decorated(impl.window, s.decorated);
  if (s.maximized) gtk_window_maximize(impl.window);
  if (s.fullscreen) gtk_window_fullscreen(impl.window);
}

}  // namespace

DesktopApp::Impl::~Impl() {
  if (save_timer != 0) g_source_remove(save_timer);
  if (reload_timer != 0) g_source_remove(reload_timer);
  if (instance_watch != 0) g_source_remove(instance_watch);
  if (window != nullptr) gtk_widget_destroy(GTK_WIDGET(window));
  // Released once the view is gone, so that no answer to them reaches a page (and its
  // handlers, which point here) while this object ends.
  for (WebKitURISchemeRequest* request : held_requests) g_object_unref(request);
  if (content != nullptr) g_object_unref(content);
  if (context != nullptr) g_object_unref(context);
}

void DesktopApp::Impl::present() {
  if (window == nullptr) return;
  // Each request is made whatever the previous one did.
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

void DesktopApp::Impl::on_second_start(const SecondStart& start) {
  if (closing) return;
  if (!second_start_handler) {
    present();
    return;
  }
  try {
    second_start_handler(start);
  } catch (...) {
    // Nothing may unwind through GLib's C frames; the start is simply not acted on.
  }
}

void DesktopApp::Impl::schedule_state_save() {
  if (save_timer != 0) g_source_remove(save_timer);
  save_timer = g_timeout_add(
      kStateSaveDelayMs,
      [](gpointer data) -> gboolean {
        auto& impl = impl_of(data);
        impl.save_timer = 0;
        impl.save_state_now();
        return G_SOURCE_REMOVE;
      },
      this);
}

void DesktopApp::Impl::save_state_now() {
  if (window != nullptr) state.decorated = gtk_window_get_decorated(window);
  // Written on the saver's thread: a slow disk must not hold the window.
  state_saver->save(state);
}

void DesktopApp::Impl::finish(int status) {
  if (closing) return;
  if (save_timer != 0) {
    g_source_remove(save_timer);
    save_timer = 0;
  }
  save_state_now();
  closing = true;
  exit_status = status;
  // The name is released now rather than at _exit: a start while this process flushes and
  // leaves becomes the running instance instead of waiting for an answer that never comes.
  if (instance_watch != 0) {
    g_source_remove(instance_watch);
    instance_watch = 0;
  }
  instance.reset();
  if (window != nullptr) gtk_widget_hide(GTK_WIDGET(window));
  if (loop_running) gtk_main_quit();
}

DesktopApp::Created DesktopApp::create(AppConfig config, int argc, char** argv) {
  SecondStart request;
  for (int i = 1; i < argc; ++i) request.args.emplace_back(argv[i]);
  if (char* cwd = ::getcwd(nullptr, 0)) {
    request.cwd = cwd;
    ::free(cwd);
  }
  InstanceGuardOptions guard_options;
  // NOLINTBEGIN(concurrency-mt-unsafe): read before the layer starts any thread
  request.display = display_from_environment(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    guard_options.runtime_dir = platform::Path(runtime);
  }
  // NOLINTEND(concurrency-mt-unsafe)
  GuardOutcome guard = acquire_single_instance(config.data_dir, request, guard_options);
  if (auto* handed = std::get_if<HandedOver>(&guard)) return SecondInstance{handed->other_display};
  if (auto* failure = std::get_if<GuardFailure>(&guard)) return Failure{"instance unique : " + failure->message};

  if (!gtk_init_check(&argc, &argv)) return Failure{"aucun affichage disponible"};
  startup_mark("gtk-init");

  auto impl = std::make_shared<Impl>();
  impl->config = std::move(config);
  GtkSettings* settings = gtk_settings_get_default();
  if (impl->config.window.prefer_dark_theme && settings != nullptr) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  impl->policy = policy_with_script_digests(impl->config.content_security_policy, impl->config.page);
  impl->instance = std::move(std::get<std::unique_ptr<InstanceServer>>(guard));
  impl->instance_watch = g_unix_fd_add(impl->instance->fd(), G_IO_IN, on_instance_socket, impl.get());
  impl->state_saver = std::make_unique<WindowStateSaver>(
      [data_dir = impl->config.data_dir, label = impl->config.window.label](const WindowState& state) {
        return save_window_state(data_dir, label, state);
      });
  impl->jobs = std::make_unique<JobPool>(impl->config.job_threads, "qm-jobs", impl->config.job_lane_limits);
  build_window(*impl);
  startup_mark("window-built");
  // The web process starts now and the page request waits for the loop: the program's own
  // set-up, the window state and the first show run while WebKit launches its processes.
  // Commands and events are handled on this thread, so none reaches the program before it
  // has returned to the loop, that is after its set-up.
  const std::string address = impl->page_address();
  webkit_web_view_load_uri(impl->view, address.c_str());
  startup_mark("load-requested");
  return std::unique_ptr<DesktopApp>(new DesktopApp(std::move(impl)));
}

DesktopApp::~DesktopApp() = default;

void DesktopApp::set_command_handler(CommandHandler handler) { impl_->command_handler = std::move(handler); }
void DesktopApp::set_asset_handler(AssetHandler handler) { impl_->asset_handler = std::move(handler); }
void DesktopApp::set_second_start_handler(SecondStartHandler handler) {
  impl_->second_start_handler = std::move(handler);
}

int DesktopApp::run() {
  Impl& impl = *impl_;
  if (impl.closing) {  // quit() before the loop
    (void)impl.state_saver->flush(WindowStateSaver::kFlushOnDestroy);
    return impl.exit_status;
  }
  restore_state(impl);
  gtk_widget_show(GTK_WIDGET(impl.view));
  gtk_widget_show(GTK_WIDGET(impl.window));
  startup_mark("window-shown");
  impl.loop_running = true;
  gtk_main();
  impl.loop_running = false;
  // The window is hidden by now: waiting here for the last state holds no visible window.
  if (!impl.state_saver->flush(WindowStateSaver::kFlushOnDestroy)) {
    log::warn(kWindowLogTarget, "état de la fenêtre : l'enregistrement n'a pas fini à temps");
  }
  return impl.exit_status;
}

void DesktopApp::quit(int status) {
  std::weak_ptr<Impl> weak = impl_;
  post_to_ui_thread([weak, status] {
    if (auto impl = weak.lock()) impl->finish(status);
  });
}

void DesktopApp::present_window() {
  std::weak_ptr<Impl> weak = impl_;
  post_to_ui_thread([weak] {
    if (auto impl = weak.lock()) impl->present();
  });
}

JobPool& DesktopApp::jobs() { return *impl_->jobs; }
GtkWindow* DesktopApp::window() const { return impl_->window; }
WebKitWebView* DesktopApp::web_view() const { return impl_->view; }

void exit_process(int status, const std::function<void()>& flush) {
  if (flush) flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace qm::desktop
