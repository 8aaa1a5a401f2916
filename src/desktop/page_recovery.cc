// Bringing the page back after its web process died: the log line, the delayed reloads
// (web_process_recovery.h), the native notice with its reload button, and the language the
// notice speaks (the page's own, else the system's).
#include <glib.h>

#include <string>

#include "desktop/app_impl.h"
#include "log/log.h"

namespace qm::desktop {
namespace {

// The page's language as it shows it: the <html lang> the page sets from the player's
// setting. The notice must speak it when the page can no longer be asked.
constexpr const char* kLanguageChannel = "qmlang";
// Injected at document start, when the root element may not exist yet; in that case watching
// begins at DOMContentLoaded. The current language is posted once, then again on each change of
// the attribute. An empty one is not posted, so the program keeps the last language it heard.
constexpr const char* kLanguageScript = R"JS((() => {
  const post = () => {
    const lang = document.documentElement && document.documentElement.lang;
    if (lang) window.webkit.messageHandlers.qmlang.postMessage(lang);
  };
  const watch = () => {
    post();
    new MutationObserver(post).observe(document.documentElement, {attributes: true, attributeFilter: ['lang']});
  };
  if (document.documentElement) watch(); else document.addEventListener('DOMContentLoaded', watch);
})();)JS";

// The provider is added for the whole screen, so each selector starts from the notice's widget
// name to leave other widgets alone. The names here must match those set on the cover and the
// title label.
constexpr const char* kNoticeCss =
    "#qm-page-notice { background-color: #05070d; }"
    "#qm-page-notice label { color: #e6e9f0; }"
    "#qm-page-notice .qm-notice-title { font-size: 16pt; font-weight: bold; }";

std::string_view reason_name(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "WEBKIT_WEB_PROCESS_CRASHED";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "WEBKIT_WEB_PROCESS_TERMINATED_BY_API";
  }
  return "raison inconnue";
}

// The converted text belongs to this handler and is freed with g_free once copied. A message
// longer than 35 bytes is ignored and the previous language stays.
void on_language_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (text == nullptr) return;
  std::string language(text);
  g_free(text);
  if (language.size() <= 35) impl_of(data).page_language = std::move(language);  // a tag, not a text
}

gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  impl_of(data).on_web_process_died(reason_name(reason));
  return FALSE;
}

void on_notice_reload(GtkButton*, gpointer data) { impl_of(data).reload_from_notice(); }

// The label starts without text; show_notice() fills it in the language of the moment. The
// 60-character cap makes a long text wrap instead of widening the notice.
GtkWidget* label(const char* css_class) {
  GtkWidget* widget = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(widget), 60);
  gtk_label_set_justify(GTK_LABEL(widget), GTK_JUSTIFY_CENTER);
  if (css_class != nullptr) gtk_style_context_add_class(gtk_widget_get_style_context(widget), css_class);
  return widget;
}

}  // namespace

// Needs `impl.content` and `impl.view` to exist already, and returns the overlay that now holds
// the view, for the caller to place. The signal handlers receive `&impl` as a bare pointer, so it
// must outlive the widgets and the content manager they are connected to.
GtkWidget* install_page_recovery(DesktopApp::Impl& impl) {
  webkit_user_content_manager_register_script_message_handler(impl.content, kLanguageChannel);
  g_signal_connect(impl.content, "script-message-received::qmlang", G_CALLBACK(on_language_message), &impl);
  WebKitUserScript* script = webkit_user_script_new(kLanguageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl.content, script);
  // The content manager holds its own reference to the script, so the one from its creation is
  // released here.
  webkit_user_script_unref(script);
  g_signal_connect(impl.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &impl);

  // The notice covers the whole dead page (its own window takes every click) and stays
  // hidden until needed.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(impl.view));
  GtkWidget* cover = gtk_event_box_new();
  gtk_widget_set_name(cover, "qm-page-notice");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  impl.notice_title = GTK_LABEL(label("qm-notice-title"));
  impl.notice_body = GTK_LABEL(label(nullptr));
  impl.notice_button = GTK_BUTTON(gtk_button_new());
  gtk_widget_set_halign(GTK_WIDGET(impl.notice_button), GTK_ALIGN_CENTER);
  g_signal_connect(impl.notice_button, "clicked", G_CALLBACK(on_notice_reload), &impl);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(impl.notice_title), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(impl.notice_body), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(impl.notice_button), FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(cover), box);
  // Shows the contents but not the cover around them, so a single gtk_widget_show() on the cover
  // later reveals the whole notice.
  gtk_widget_show_all(box);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), cover);
  impl.notice = cover;

  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kNoticeCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(cover), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  return overlay;
}

// Each death resets the page's state, then `recovery` chooses between a delayed reload and the
// notice. On the notice branch no timer is started, so the page stays down until the player
// presses the button.
void DesktopApp::Impl::on_web_process_died(std::string_view reason) {
  // Nothing reaches the page until a new one has loaded and listens again.
  listened.clear();
  page_ready = false;
  // A death that comes while a reload is still pending replaces that reload instead of adding a
  // second one. The id is zeroed because a removed source must not be removed again.
  if (reload_timer != 0) {
    g_source_remove(reload_timer);
    reload_timer = 0;
  }
  // The monotonic clock, in microseconds, keeps the spacing between deaths right when the system's
  // date is changed.
  RecoveryStep step = recovery.on_death(g_get_monotonic_time());
  std::string line = "le processus web de la page s'est arrêté (" + std::string(reason) + ")";
  if (step.show_notice) {
    log::warn(kWindowLogTarget, line + " : " + std::to_string(kDeathsBeforeNotice) +
                                    " arrêts en une minute, la fenêtre propose de recharger la page (langue : " +
                                    notice_language() + ")");
    show_notice();
    return;
  }
  log::warn(kWindowLogTarget, line + (page_committed ? " : rechargement dans " : " : chargement de la page dans ") +
                                  std::to_string(step.reload_delay_ms) + " ms");
  // The callback clears the stored id before anything else, since returning G_SOURCE_REMOVE
  // destroys the source and a later g_source_remove() on that id would be wrong. It checks
  // `closing` when it fires, not when it is set, because the window may start closing during the
  // delay.
  reload_timer = g_timeout_add(
      static_cast<guint>(step.reload_delay_ms),
      [](gpointer data) -> gboolean {
        auto& impl = impl_of(data);
        impl.reload_timer = 0;
        if (!impl.closing) impl.bring_page_back();
        return G_SOURCE_REMOVE;
      },
      this);
}

std::string DesktopApp::Impl::page_address() const { return std::string(kPageOrigin) + config.window.start_path; }

// Without a committed page there is nothing for the web view to reload, so the start address is
// loaded instead. Both the timer and the notice's button come through here.
void DesktopApp::Impl::bring_page_back() {
  if (page_committed) {
    webkit_web_view_reload(view);  // keeps the page's own address (its route)
    return;
  }
  const std::string address = page_address();
  webkit_web_view_load_uri(view, address.c_str());
}

// The fallback takes the first, most preferred, name from GLib, which is a locale name and may
// carry a territory and an encoding, such as "fr_FR.UTF-8", where the page would send a plain tag
// such as "fr". The text lookup therefore receives both forms, or an empty string when there is no
// name.
std::string DesktopApp::Impl::notice_language() const {
  if (!page_language.empty()) return page_language;
  // The page never said: the system's language, which the page would have chosen too.
  const gchar* const* names = g_get_language_names();
  return names != nullptr && names[0] != nullptr ? names[0] : "";
}

// The texts are set at each showing, so a language change since the last one is followed. Focus
// goes to the button after the cover is shown, which lets the keyboard trigger the reload.
void DesktopApp::Impl::show_notice() {
  if (notice == nullptr || closing) return;
  const NoticeText& text = notice_text(notice_language());
  gtk_label_set_text(notice_title, std::string(text.title).c_str());
  gtk_label_set_text(notice_body, std::string(text.body).c_str());
  gtk_button_set_label(notice_button, std::string(text.button).c_str());
  gtk_widget_show(notice);
  gtk_widget_grab_focus(GTK_WIDGET(notice_button));
}

// `recovery` is told of the player's reload before the page is brought back, so a new death is
// judged with that already known. Focus returns to the view last, as the button that held it is
// now hidden.
void DesktopApp::Impl::reload_from_notice() {
  log::info(kWindowLogTarget, "page rechargée à la demande du joueur");
  recovery.on_player_reload();
  if (notice != nullptr) gtk_widget_hide(notice);
  bring_page_back();
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

}  // namespace qm::desktop
