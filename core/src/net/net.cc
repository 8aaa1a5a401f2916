// The transport's rules that do not touch the network: the address rule, the redirect rule,
// the error texts and the derivation of the origin. The libcurl client lives in net_curl.cc.
#include "net/net.h"

#include <string>

namespace qm {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

std::string wrapped(std::string_view context, std::string_view cause) {
  std::string message;
  message.reserve(context.size() + 3 + cause.size());
  message += context;
  message += " : ";
  message += cause;
  return message;
}

}  // namespace

Status<CoreError> check_service_url(std::string_view origin, std::string_view url) {
  if (is_under_origin(origin, url)) return Status<CoreError>::success();
  return CoreError{ErrorCode::Network, std::string(kRefusedAddressMessage)};
}

RedirectPolicy service_redirect_policy(std::string_view origin) { return RedirectPolicy(std::string(origin)); }

CoreError network_error(std::string_view context, std::string_view cause) {
  return CoreError{ErrorCode::Network, wrapped(context, cause)};
}

CoreError network_io_error(std::string_view context, std::string_view cause) {
  return CoreError{ErrorCode::Network, wrapped(context, cause)};
}

std::optional<ServiceAddress> derive_service_address(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);

  const auto separator = base_url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = base_url.substr(0, separator);
  const std::string_view rest = base_url.substr(separator + 3);
  const auto path_start = rest.find('/');
  const std::string_view authority = rest.substr(0, path_start);
  const std::string_view path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);

  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (path.find_first_of("?#\\") != std::string_view::npos) return std::nullopt;

  // The host ends at the last ":" only when digits alone (or nothing) follow it; otherwise the
  // ":" belongs to the host, which then fails the character check below.
  std::string_view host = authority;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    bool digits_only = true;
    for (char c : port) digits_only = digits_only && is_ascii_digit(c);
    if (digits_only) host = authority.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    // Lower case only: addresses are built from the base URL and compared byte for byte with
    // the origin, so a host with capitals would put every request outside the service.
    if (is_ascii_upper(c)) return std::nullopt;
    if (!is_ascii_lower(c) && !is_ascii_digit(c) && c != '.' && c != '-') return std::nullopt;
  }
  if (scheme != "https") return std::nullopt;

  ServiceAddress address;
  address.base_url = std::string(base_url);
  address.origin = std::string(scheme) + "://" + std::string(authority);
  return address;
}

std::string user_agent_for_version(std::string_view version) {
  return "QUELMORIA/" + std::string(version) + " (Linux)";
}

}  // namespace qm
