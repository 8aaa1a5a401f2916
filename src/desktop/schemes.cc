// The two custom schemes: qmapp (the packed page) and qmasset (images, answered by the
// program's handler, possibly from another thread).
#include <atomic>

#include <libsoup/soup.h>

#include "desktop/app_impl.h"
#include "desktop/ui_thread.h"
#include "log/log.h"

namespace qm::desktop {
namespace {

void finish_request(WebKitURISchemeRequest* request, const SchemeResponse& answer) {
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  if (!answer.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  // The headers replace the response's own: the type must be among them too, or checks
  // that read the header (a stylesheet under "nosniff") see none.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : scheme_response_headers(answer)) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Host and path (without query or fragment) of a request's address.
bool split_address(WebKitURISchemeRequest* request, std::string& host, std::string& path) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) return false;
  const char* h = g_uri_get_host(uri);
  host = h != nullptr ? h : "";
  path = g_uri_get_path(uri);
  g_uri_unref(uri);
  return true;
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& impl = impl_of(data);
  std::string host, path;
  if (!split_address(request, host, path) || host != "localhost") {
    finish_request(request, SchemeResponse::not_found());
    return;
  }
  const bool hold = impl.config.held_page_loads > 0 && impl.page_loads_started <= impl.config.held_page_loads;
  if (hold && path == impl.config.window.start_path) {
    // Said, so that a test ends the web process once it has asked (one ended as it starts
    // takes the whole program with it, in WebKit).
    log::info(kWindowLogTarget, "document de la page retenu, chargement " + std::to_string(impl.page_loads_started));
    impl.held_requests.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    return;
  }
  finish_request(request, serve_packed_asset(impl.config.page, path, impl.policy));
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data);

}  // namespace

struct AssetResponder::State {
  WebKitURISchemeRequest* request = nullptr;  // referenced; released on the UI thread
  std::atomic<bool> answered{false};

  ~State() {
    if (!answered.exchange(true)) post(SchemeResponse::not_found());
  }
  void post(SchemeResponse response) {
    WebKitURISchemeRequest* r = std::exchange(request, nullptr);
    if (r == nullptr) return;
    post_to_ui_thread([r, response = std::move(response)] {
      finish_request(r, response);
      g_object_unref(r);
    });
  }
};

void AssetResponder::respond(SchemeResponse response) const {
  if (!state_ || state_->answered.exchange(true)) return;
  state_->post(std::move(response));
}

namespace {

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& impl = impl_of(data);
  auto state = std::make_shared<AssetResponder::State>();
  state->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  AssetResponder responder(state);
  std::string host, path;
  if (!impl.asset_handler || !split_address(request, host, path) || host != "localhost") return;  // 404
  std::size_t first = path.find_first_not_of('/');
  std::string id = first == std::string::npos ? std::string() : path.substr(first);
  try {
    impl.asset_handler(std::move(id), std::move(responder));
  } catch (...) {
    // The dropped responder answers 404.
  }
}

}  // namespace

bool is_page_address(std::string_view uri) {
  return uri.starts_with(kPageOrigin) && uri.size() > kPageOrigin.size() && uri[kPageOrigin.size()] == '/';
}

void register_schemes(DesktopApp::Impl& impl) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
  for (const char* scheme : {"qmapp", "qmasset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(impl.context, "qmapp", on_page_request, &impl, nullptr);
  webkit_web_context_register_uri_scheme(impl.context, "qmasset", on_asset_request, &impl, nullptr);
}

}  // namespace qm::desktop
