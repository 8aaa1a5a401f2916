// The page's command channel and event delivery.
#include <atomic>

#include "desktop/app_impl.h"
#include "desktop/ui_thread.h"

namespace qm::desktop {

// One command's reply. The WebKit objects are referenced here and released on the UI thread
// only; the answer is posted there from whichever thread gives it.
struct CommandResponder::State {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};

  ~State() {
    if (!answered.exchange(true)) post(false, std::string(kInterruptedRejection));
  }

  // Hands the references to the UI thread with the answer; called once.
  void post(bool ok, std::string text) {
    WebKitScriptMessageReply* r = std::exchange(reply, nullptr);
    JSCContext* c = std::exchange(context, nullptr);
    if (r == nullptr) return;
    post_to_ui_thread([r, c, ok, text = std::move(text)] {
      if (ok) {
        JSCValue* value = jsc_value_new_from_json(c, text.c_str());
        if (value == nullptr) value = jsc_value_new_null(c);
        webkit_script_message_reply_return_value(r, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(r, text.c_str());
      }
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

void CommandResponder::resolve(const nlohmann::json& value) const {
  if (!state_ || state_->answered.exchange(true)) return;
  // Invalid UTF-8 inside a string becomes U+FFFD rather than an exception.
  state_->post(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void CommandResponder::reject(std::string message) const {
  if (!state_ || state_->answered.exchange(true)) return;
  state_->post(false, std::move(message));
}

namespace {

// The layer's own rejections are JSON strings, like the router's (the page parses every
// rejection text as JSON).
std::string own_rejection(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

void answer_event_command(DesktopApp::Impl& impl, std::string_view command, const nlohmann::json& args,
                          const CommandResponder& responder) {
  const nlohmann::json* event = nullptr;
  if (args.is_object()) {
    auto it = args.find("event");
    if (it != args.end() && it->is_string()) event = &*it;
  }
  if (event == nullptr) {
    responder.reject(own_rejection(std::string(command) + " : argument « event » manquant ou invalide"));
    return;
  }
  const std::string& name = event->get_ref<const std::string&>();
  if (command == kListenCommand) {
    ++impl.listened[name];
    impl.page_ready = true;
  } else if (auto it = impl.listened.find(name); it != impl.listened.end() && --it->second <= 0) {
    impl.listened.erase(it);
  }
  responder.resolve(nullptr);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& impl = impl_of(data);
  auto state = std::make_shared<CommandResponder::State>();
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  CommandResponder responder(state);

  // Only the packed page may command the program (the window navigates nowhere else, but a
  // rule here holds whatever a page manages to load).
  const char* uri = webkit_web_view_get_uri(impl.view);
  if (uri == nullptr || !is_page_address(uri)) {
    responder.reject(own_rejection("commande refusée : page inconnue"));
    return TRUE;
  }
  char* text = jsc_value_to_json(value, 0);
  nlohmann::json message = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    responder.reject(own_rejection("message invalide : {cmd, args} attendu"));
    return TRUE;
  }
  std::string command = message["cmd"].get<std::string>();
  nlohmann::json args = message.contains("args") ? std::move(message["args"]) : nlohmann::json();
  if (command == kListenCommand || command == kUnlistenCommand) {
    answer_event_command(impl, command, args, responder);
    return TRUE;
  }
  if (!impl.command_handler) {
    responder.reject(own_rejection("commande inconnue : " + command));
    return TRUE;
  }
  try {
    impl.command_handler(std::move(command), std::move(args), std::move(responder));
  } catch (...) {
    // The responder, dropped by the unwinding, rejects the call as interrupted.
  }
  return TRUE;
}

constexpr const char* kDeliverEvent =
    "if (typeof window.__QM_EVENT__ === 'function') window.__QM_EVENT__(name, JSON.parse(payload));";

}  // namespace

void install_command_channel(DesktopApp::Impl& impl) {
  std::string channel(kCommandChannel);
  webkit_user_content_manager_register_script_message_handler_with_reply(impl.content, channel.c_str(), nullptr);
  std::string signal = "script-message-with-reply-received::" + channel;
  g_signal_connect(impl.content, signal.c_str(), G_CALLBACK(on_message), &impl);
}

void DesktopApp::Impl::on_load_started() {
  listened.clear();
  page_ready = false;
}

void DesktopApp::Impl::drain_events() {
  std::deque<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard<std::mutex> lock(event_mutex);
    batch.swap(events);
    drain_posted = false;
  }
  for (auto& [name, payload] : batch) {
    if (view == nullptr || listened.find(name) == listened.end()) continue;
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) continue;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    // Calls reach the page in the order they are made here.
    webkit_web_view_call_async_javascript_function(view, kDeliverEvent, -1, g_variant_builder_end(&args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
}

void DesktopApp::emit(std::string name, const nlohmann::json& payload) {
  std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(impl_->event_mutex);
    impl_->events.emplace_back(std::move(name), std::move(text));
    post = !std::exchange(impl_->drain_posted, true);
  }
  if (!post) return;
  std::weak_ptr<Impl> weak = impl_;
  post_to_ui_thread([weak] {
    if (auto impl = weak.lock()) impl->drain_events();
  });
}

bool DesktopApp::page_ready() const { return impl_->page_ready; }

}  // namespace qm::desktop
