// The core's only way to the web service.
//
// `HttpTransport` offers three blocking operations: a conditional GET read into memory under a
// size limit, a ranged GET streamed into callbacks (release archives), and a JSON POST
// (statistics events). Every address handed to it, and every redirect it meets, must lie under
// the service's origin; anything else is refused before a byte goes out.
//
// Failures are CoreError values with the code "network", except an oversized body ("server").
// Wrapped failures read "<context> : <cause>"; the contexts are fixed words ("requête",
// "lecture", "téléchargement", "connexion interrompue", "statistiques", "client HTTP"), the
// cause is whatever the HTTP client or the read reported.
//
// Thread-safety: a transport is immutable once built; any number of threads may call it at
// the same time. Every operation blocks its calling thread; download callbacks run on that
// thread, in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"
#include "net/net_headers.h"

namespace qm {

// The result of `get`: the final response, whatever its status (200, 304, 404, a 3xx that
// was not followed ...).
struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;                 // at most the caller's max_bytes
  std::optional<std::string> etag;  // under the entity-tag rule (etag_from_value)
};

// What `download` hands to `on_response` before any body byte.
struct DownloadResponseInfo {
  std::optional<std::uint64_t> range_start;  // from "content-range" (content_range_start)
  std::optional<std::string> etag;
  std::uint16_t status = 0;
  // From "content-length" (content_length_header): the body's announced size, none when the
  // response announces none or an unreadable one. A hint for progress and size caps only:
  // the bytes actually received may differ.
  std::optional<std::uint64_t> content_length;
};

// Returns success, or an error that ends `download` with that error, unchanged, before any
// body byte is read.
using DownloadResponseCallback = std::function<Status<CoreError>(const DownloadResponseInfo&)>;
// Receives one run of body bytes (valid only during the call). true: go on; false: stop now,
// `download` succeeds; an error ends `download` with that error, unchanged.
using DownloadChunkCallback = std::function<Result<bool, CoreError>(std::string_view)>;
// Asked by `download` while the transfer runs, at least every kStopCheckInterval whatever the
// server does (sending, dripping, silent, not yet answering). true ends the transfer at once
// and `download` succeeds, as when on_chunk answers false: the way a pause or a cancellation
// takes effect when no chunk comes to carry it. Runs on the calling thread and must be quick
// (it reads a flag). An empty function never stops.
using DownloadStopCheck = std::function<bool()>;
inline constexpr std::chrono::milliseconds kStopCheckInterval{100};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // GET with a 60 s time-out covering the whole exchange. `if_none_match`, when given, goes
  // as "If-None-Match" unchanged (a value that is not a safe header value is not sent; see
  // is_safe_header_value). Fails with "server" "réponse trop volumineuse" when the body holds
  // more than `max_bytes` bytes (exactly `max_bytes` is accepted); reads at most
  // max_bytes + 1 bytes.
  virtual Result<HttpResponse> get(std::string_view url, std::optional<std::string_view> if_none_match,
                                   std::uint64_t max_bytes) = 0;

  // Ranged GET without an overall time-out, streamed into the callbacks. Only when
  // `resume_offset` > 0: "Range: bytes=<offset>-" and, when given, "If-Range: <if_range>".
  // A stalled transfer fails as a network error (see HttpClientOptions: silent for the idle
  // limit, or slower than the minimum speed over its window), so that no server can hold it
  // for ever; `should_stop` ends it within kStopCheckInterval of answering true. An `if_range`
  // that is not a safe header value is not sent, and neither is the range then: the transfer
  // starts over from byte 0 rather than splice bytes of an archive that may have changed.
  // (`should_stop` has a default so that callers without a control, such as the self-update,
  // keep their call; every implementation declares the same default.)
  virtual Status<CoreError> download(std::string_view url, std::uint64_t resume_offset,
                                     std::optional<std::string_view> if_range,
                                     const DownloadResponseCallback& on_response, const DownloadChunkCallback& on_chunk,
                                     const DownloadStopCheck& should_stop = {}) = 0;

  // POST with "Content-Type: application/json", a copy of `body`, a 10 s time-out. Returns
  // the response status, whatever it is; the response body is never read.
  virtual Result<std::uint16_t> post_json(std::string_view url, std::string_view body) = 0;
};

// The engine and the shell hold the transport through this shared handle.
using HttpTransportHandle = std::shared_ptr<HttpTransport>;

// ---------------------------------------------------------------------------------------------
// Address rule
// ---------------------------------------------------------------------------------------------

inline constexpr std::string_view kRefusedAddressMessage = "adresse refusée : hors du service QUELMORIA";
inline constexpr std::string_view kOversizedBodyMessage = "réponse trop volumineuse";

// True when `url` is longer than `origin`, begins with it byte for byte and has "/" right
// after it. Pure; usable by fakes without linking the module.
inline bool is_under_origin(std::string_view origin, std::string_view url) {
  return url.size() > origin.size() && url.substr(0, origin.size()) == origin && url[origin.size()] == '/';
}

// Success, or the network error "adresse refusée : hors du service QUELMORIA".
Status<CoreError> check_service_url(std::string_view origin, std::string_view url);

// The redirect rule installed in the client. Holds its own copy of the origin.
class RedirectPolicy {
 public:
  // At most this many addresses are requested in one chain (so at most four redirects).
  static constexpr std::size_t kMaxAddressesBeforeStop = 4;

  explicit RedirectPolicy(std::string origin) : origin_(std::move(origin)) {}
  // `requested` counts the addresses requested so far in this chain: the first one and every
  // target already followed, the one that answered with this redirect included. `target` is
  // the absolute address the redirect points to.
  bool should_follow(std::size_t requested, std::string_view target) const {
    return requested <= kMaxAddressesBeforeStop && is_under_origin(origin_, target);
  }
  const std::string& origin() const { return origin_; }

 private:
  std::string origin_;
};

RedirectPolicy service_redirect_policy(std::string_view origin);

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------

// network "<context> : <cause>", the cause being the HTTP client's own text.
CoreError network_error(std::string_view context, std::string_view cause);
// network "<context> : <cause>", the cause being the text of a failed read of a body.
CoreError network_io_error(std::string_view context, std::string_view cause);

// ---------------------------------------------------------------------------------------------
// Service address and client construction
// ---------------------------------------------------------------------------------------------

struct ServiceAddress {
  std::string base_url;  // the base URL without trailing "/"
  std::string origin;    // "https://" + host[":" port]
};

// Derives the origin from the build-time service base URL. Trailing "/" are removed; the
// scheme must be exactly "https"; the authority must be non-empty, hold no "@", and its host
// (up to a last ":" followed only by digits) only ASCII letters, digits, "." and "-"; the path
// may not hold "?", "#" or "\". Capital letters in the host are refused rather than
// lower-cased: every address is built from the base URL and compared byte for byte with the
// origin, so a base URL in another case would make every request fail the address rule.
// Returns none when any rule is broken.
std::optional<ServiceAddress> derive_service_address(std::string_view base_url);

// A download is stalled, and fails as a network error that the caller retries like a broken
// connection, when nothing arrives for kDefaultIdleTimeout, or when fewer than
// kDefaultMinSpeed bytes a second arrive on average over a whole kDefaultMinSpeedWindow (the
// idle limit's span): 1 KiB/s is far below any working line, far above a server that
// drip-feeds a byte now and then to keep the idle clock from running out.
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{30'000};
inline constexpr std::uint64_t kDefaultMinSpeed = 1024;
inline constexpr std::chrono::milliseconds kDefaultMinSpeedWindow{30'000};

// Settings of the HTTP client the transport wraps.
struct HttpClientOptions {
  std::string user_agent;  // "QUELMORIA/{version} (Linux)", see user_agent_for_version
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::seconds keepalive_idle{30};
  std::chrono::milliseconds get_timeout{60'000};
  std::chrono::milliseconds post_timeout{10'000};
  // A download that receives no byte for this long fails as a network error. Downloads have
  // no overall time-out, so without it a silent connection would hold the transfer back for
  // ever. (get and post_json are bounded by their own time-outs.) Zero or less means the
  // default.
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
  // A download that receives fewer than min_speed_bytes_per_second on average over a whole
  // min_speed_window fails as a network error too: each byte of a drip resets the idle clock.
  // The windows follow one another from the start of each request; time spent in the
  // caller's callbacks does not count. A speed of 0 turns the check off; a window of zero or
  // less means the default. Tests shorten the window.
  std::uint64_t min_speed_bytes_per_second = kDefaultMinSpeed;
  std::chrono::milliseconds min_speed_window = kDefaultMinSpeedWindow;
  // Tests only: a PEM file of roots trusted in place of the system's (the CA made for the
  // loopback service). The program never sets it; TLS verification is always on.
  std::optional<std::string> ca_file;
  // The "Accept" header of every request of this client; none: the client's default ("*/*").
  // A value that is not a safe header value is not sent.
  std::optional<std::string> accept;
};

std::string user_agent_for_version(std::string_view version);

// Builds the HTTP client and wraps it with the origin. HTTPS only, certificates and host
// names always verified, redirects followed by hand under service_redirect_policy(origin).
// Fails with network_error("client HTTP", cause) when the client cannot be built.
Result<HttpTransportHandle> make_http_transport(std::string origin, HttpClientOptions options);

}  // namespace qm
