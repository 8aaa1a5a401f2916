// The desktop layer's private state, shared by app.cc (window and lifecycle), bridge.cc
// (commands and events) and schemes.cc (qmapp and qmasset). Touched on the UI thread only,
// except `events` under `event_mutex`. Closures posted to the UI thread hold a weak pointer,
// so a closure that outlives the application (tests destroy it) does nothing.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app.h"
#include "desktop/web_process_recovery.h"
#include "desktop/window_state_saver.h"

namespace qm::desktop {

struct DesktopApp::Impl : std::enable_shared_from_this<DesktopApp::Impl> {
  ~Impl();

  AppConfig config;
  std::string policy;  // the configured policy with the packed scripts' digests

  std::unique_ptr<InstanceServer> instance;
  guint instance_watch = 0;

  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;  // owned by the window
  GtkWindow* window = nullptr;

  CommandHandler command_handler;
  AssetHandler asset_handler;
  SecondStartHandler second_start_handler;
  std::unique_ptr<JobPool> jobs;

  // Window state and lifecycle.
  WindowState state;
  std::unique_ptr<WindowStateSaver> state_saver;
  guint save_timer = 0;
  bool closing = false;
  bool loop_running = false;
  int exit_status = 0;

  // The page's web process: reloads after its deaths, the notice when they repeat
  // (page_recovery.cc).
  WebProcessRecovery recovery;
  guint reload_timer = 0;
  // Whether a load of the page ever committed. Before that there is no page to reload: a web
  // process that died during the first load leaves WebKit's reload with nothing to do.
  bool page_committed = false;
  int page_loads_started = 0;
  // The requests AppConfig::held_page_loads keeps unanswered, referenced; released after the view.
  std::vector<WebKitURISchemeRequest*> held_requests;
  GtkWidget* notice = nullptr;  // owned by the window; hidden until shown
  GtkLabel* notice_title = nullptr;
  GtkLabel* notice_body = nullptr;
  GtkButton* notice_button = nullptr;
  std::string page_language;  // the page's <html lang>; empty until it has set one

  // Events: queued by any thread, drained on the UI thread.
  std::mutex event_mutex;
  std::deque<std::pair<std::string, std::string>> events;  // name, payload JSON text
  bool drain_posted = false;
  std::map<std::string, int, std::less<>> listened;  // name -> listen count since the load
  bool page_ready = false;

  void present();
  void on_second_start(const SecondStart& start);
  void finish(int status);
  void schedule_state_save();
  void save_state_now();
  void drain_events();
  void on_load_started();
  void on_web_process_died(std::string_view reason);
  void show_notice();
  std::string notice_language() const;
  void reload_from_notice();
  std::string page_address() const;
  void bring_page_back();
};

// The state behind the `data` pointer of a GTK or WebKit callback.
inline DesktopApp::Impl& impl_of(gpointer data) { return *static_cast<DesktopApp::Impl*>(data); }

// bridge.cc
void install_command_channel(DesktopApp::Impl& impl);
// page_recovery.cc: watches the page's process and language; returns the widget that holds
// the view and the notice, for the window.
GtkWidget* install_page_recovery(DesktopApp::Impl& impl);
// schemes.cc
void register_schemes(DesktopApp::Impl& impl);
bool is_page_address(std::string_view uri);

}  // namespace qm::desktop
