// The transport over libcurl: one easy handle per exchange, redirects followed by hand.
//
// libcurl has no hook that sees each redirect before it is followed, so automatic following
// stays off and this file walks the chain itself: every hop is a fresh exchange whose target
// has passed the redirect rule. The response that ends the chain (a non-redirect, or a
// redirect the rule does not follow) is handed to the operation, body and all; the body of a
// followed redirect is never read.
//
// Keep-alive: the easy handles of one transport share libcurl's connection cache, TLS session
// cache and DNS cache (a CURLSH), so that the many small requests of a screen of images reuse
// one warm TLS connection instead of each paying for a new handshake.
//
// Each hop runs in a multi handle driven here: between two waits of at most
// kStopCheckInterval the exchange asks the caller whether to stop and judges the pace of the
// transfer (idle limit, minimum speed). libcurl's progress callback runs only about once a
// second on a silent connection, too late for a pause that must take effect within half a
// second.
//
// Sockets are opened close-on-exec, so that a program that restarts itself by exec (the
// launcher's self-update) does not hand its connections to the new image.
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "digest/openssl_start.h"
#include "net/net.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One read buffer of this size serves a whole download.
constexpr long kDownloadBufferSize = 262'144;

// ---------------------------------------------------------------------------------------------
// libcurl plumbing
// ---------------------------------------------------------------------------------------------

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// libcurl's global set-up is not safe to race; it runs once per process and is never undone
// (detached threads may still use the client while the program exits). OpenSSL is started
// before it, without an exit handler, so that exit cannot tear the TLS library down under
// those threads either.
CURLcode global_init_once() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = start_openssl() ? curl_global_init(CURL_GLOBAL_DEFAULT) : CURLE_FAILED_INIT; });
  return result;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The absolute address a "location" value points to from `current`, or none when libcurl's
// URL parser refuses either of them.
std::optional<std::string> resolve_location(const std::string& current, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, current.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlStringDeleter> owned(out);
  return std::string(out);
}

std::string format_duration(milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// ---------------------------------------------------------------------------------------------
// One exchange: a chain of hops ending in the response the operation receives
// ---------------------------------------------------------------------------------------------

enum class Method { Get, Post };

// What an operation does with the response that ends the chain.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Once, after the final response's headers and before any body byte. An error ends the
  // exchange with it, unchanged.
  virtual Status<CoreError> on_headers(std::uint16_t status, const HttpHeaders& headers) = 0;
  // Each run of body bytes. false ends the exchange at once, as a success.
  virtual Result<bool, CoreError> on_body(std::string_view bytes) = 0;
};

// Downloads only: the pace a transfer must keep. The other operations are bounded by their
// total time-out already.
struct PaceLimits {
  milliseconds idle{0};                    // the exchange fails when nothing arrives for this long,
  std::uint64_t min_bytes_per_second = 0;  // or when fewer bytes than this on average
  milliseconds window{0};                  // arrive over a whole window this long (0: no check)
};

struct ExchangeRequest {
  Method method = Method::Get;
  std::string_view body;  // POST only
  HttpHeaders headers;
  std::optional<milliseconds> total_timeout;       // for the whole chain; none for downloads
  std::optional<PaceLimits> pace;                  // downloads only
  const DownloadStopCheck* should_stop = nullptr;  // downloads only; may be empty
  long buffer_size = 0;                            // 0: libcurl's default
};

// How an exchange ended. On success the sink has seen the final headers and the body (or has
// stopped it). A failure says whether it came before the final response or while its body
// was read, since the two are reported with different contexts.
struct ExchangeOutcome {
  enum class Kind { Done, SinkError, FailedBeforeResponse, FailedInBody } kind = Kind::Done;
  std::optional<CoreError> sink_error;
  std::string cause;
};

// State shared with libcurl's callbacks for one hop.
struct HopState {
  CURL* easy = nullptr;
  ResponseSink* sink = nullptr;
  const RedirectPolicy* policy = nullptr;
  std::size_t requested = 0;
  std::string url;

  HttpHeaders block;  // headers of the response being received
  bool final_delivered = false;
  std::optional<std::string> follow;
  bool sink_stopped = false;
  std::optional<CoreError> sink_error;
  // An exception from the sink. It must not unwind through libcurl's frames (that leaks the
  // connection and leaves the handle in a broken state), so it is kept here, the transfer is
  // aborted, and it is thrown again once libcurl has returned.
  std::exception_ptr exception;

  // The pace of the transfer, judged between waits (downloads only). Time spent in the
  // caller's callbacks is neither silence on the wire nor slowness of the server: both clocks
  // move on by it.
  enum class Stall : std::uint8_t { None, Silent, TooSlow } stall = Stall::None;
  Clock::time_point last_activity = Clock::now();
  Clock::time_point window_start = last_activity;
  std::uint64_t received = 0;  // header and body bytes of this hop
  std::uint64_t window_base = 0;
  // The caller's stop check answered true: the exchange ends at once, as a success.
  bool stopped_by_caller = false;
  // The multi handle driving the hop failed (libcurl's text).
  std::string driver_failure;

  void arrived(std::size_t bytes) {
    received += bytes;
    last_activity = Clock::now();
  }
  void spent_in_callback(Clock::time_point since) {
    const auto now = Clock::now();
    window_start += now - since;
    last_activity = now;
  }
};

// Between two waits: marks the hop stalled when it has been silent for the idle limit, or
// when a whole window went by with fewer bytes than the minimum speed asks for.
void judge_pace(HopState& hop, const PaceLimits& limits, Clock::time_point now) {
  if (limits.idle.count() > 0 && now - hop.last_activity >= limits.idle) {
    hop.stall = HopState::Stall::Silent;
    return;
  }
  if (limits.window.count() <= 0 || limits.min_bytes_per_second == 0 || now - hop.window_start < limits.window) return;
  const std::uint64_t needed = limits.min_bytes_per_second * static_cast<std::uint64_t>(limits.window.count()) / 1000;
  if (hop.received - hop.window_base < needed) {
    hop.stall = HopState::Stall::TooSlow;
    return;
  }
  hop.window_start = now;
  hop.window_base = hop.received;
}

std::string stall_cause(HopState::Stall stall, const PaceLimits& limits) {
  if (stall == HopState::Stall::Silent) return "aucune donnée reçue pendant " + format_duration(limits.idle);
  return "débit inférieur à " + std::to_string(limits.min_bytes_per_second) + " octets/s pendant " +
         format_duration(limits.window);
}

// Every socket of the transport is opened close-on-exec.
curl_socket_t open_socket_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Called once per header line, CRLF included; the empty line ends a block.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<HopState*>(user);
  const std::size_t length = size * count;
  hop->arrived(length);
  // Trailers of a chunked body come this way too: the final response is already settled.
  if (hop->final_delivered) return length;

  const std::string_view line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    hop->block.clear();
    return length;
  }
  const std::string_view content = trim_spaces(line);
  if (!content.empty()) {
    if ((line.front() == ' ' || line.front() == '\t') && !hop->block.empty()) {
      // An obsolete folded line continues the previous value.
      hop->block.back().value += ' ';
      hop->block.back().value += content;
      return length;
    }
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) return length;
    hop->block.push_back(
        {std::string(trim_spaces(content.substr(0, colon))), std::string(trim_spaces(content.substr(colon + 1)))});
    return length;
  }

  // End of a header block.
  long status = 0;
  curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return length;  // an informational answer; the real one follows

  if (is_redirect_status(status)) {
    if (const HttpHeader* location = find_header(hop->block, "location")) {
      auto target = resolve_location(hop->url, location->value);
      if (target && hop->policy->should_follow(hop->requested, *target)) {
        hop->follow = std::move(*target);
        return 0;  // the body of a followed redirect is never read
      }
    }
  }
  hop->final_delivered = true;
  Status<CoreError> accepted;
  const auto called_at = Clock::now();
  try {
    accepted = hop->sink->on_headers(static_cast<std::uint16_t>(status), hop->block);
  } catch (...) {
    hop->exception = std::current_exception();
    return 0;
  }
  hop->spent_in_callback(called_at);
  if (!accepted.ok()) {
    hop->sink_error = accepted.error();
    return 0;
  }
  return length;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<HopState*>(user);
  const std::size_t length = size * count;
  hop->arrived(length);
  if (!hop->final_delivered) return 0;  // no body is read before its headers were judged
  if (length == 0) return 0;
  std::optional<Result<bool, CoreError>> go_on;
  const auto called_at = Clock::now();
  try {
    go_on.emplace(hop->sink->on_body(std::string_view(data, length)));
  } catch (...) {
    hop->exception = std::current_exception();
    return 0;
  }
  hop->spent_in_callback(called_at);
  if (!go_on->ok()) {
    hop->sink_error = go_on->error();
    return 0;
  }
  if (!go_on->value()) {
    hop->sink_stopped = true;
    return 0;
  }
  return length;
}

// Runs one hop's transfer to its end in `multi`. Between two waits of at most
// kStopCheckInterval it asks the caller's stop check and judges the pace; either ends the
// transfer at once. Returns libcurl's result for the transfer; when the transfer was ended
// here (stopped, stalled) or the multi handle failed, the hop state says why.
CURLcode run_hop(CURLM* multi, CURL* easy, HopState& hop, const ExchangeRequest& request) {
  const auto driver_failed = [&hop](CURLMcode code) {
    hop.driver_failure = curl_multi_strerror(code);
    return CURLE_FAILED_INIT;
  };
  if (const CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) return driver_failed(added);
  // Taken out again on every way out, finished or not: an unfinished transfer's connection is
  // closed rather than kept, so a drip-feeding server never gets it back.
  struct Attached {
    Attached(CURLM* m, CURL* e) : multi(m), easy(e) {}
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
    ~Attached() { curl_multi_remove_handle(multi, easy); }
    CURLM* multi;
    CURL* easy;
  } attached(multi, easy);

  for (;;) {
    int running = 0;
    if (const CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
      return driver_failed(performed);
    }
    if (running == 0) break;
    if (request.should_stop != nullptr && *request.should_stop && (*request.should_stop)()) {
      hop.stopped_by_caller = true;
      return CURLE_OK;
    }
    if (request.pace) {
      judge_pace(hop, *request.pace, Clock::now());
      if (hop.stall != HopState::Stall::None) return CURLE_OPERATION_TIMEDOUT;
    }
    const CURLMcode waited = curl_multi_poll(multi, nullptr, 0, static_cast<int>(kStopCheckInterval.count()), nullptr);
    if (waited != CURLM_OK) return driver_failed(waited);
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
  }
  hop.driver_failure = "transfert terminé sans résultat";
  return CURLE_FAILED_INIT;
}

// The caches one transport's exchanges share. libcurl calls the lock functions around every
// use of a shared cache, from whichever thread runs an exchange; one mutex per kind of data
// lets a DNS look-up proceed while another thread takes a connection.
class SharedCaches {
 public:
  SharedCaches() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCaches::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  // Runs when the transport goes, so after every exchange that used it has ended.
  ~SharedCaches() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  SharedCaches(const SharedCaches&) = delete;
  SharedCaches& operator=(const SharedCaches&) = delete;

  // Null when libcurl could not make one: every exchange then opens its own connection.
  CURLSH* handle() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedCaches*>(user)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedCaches*>(user)->mutex_for(data).unlock();
  }
  std::mutex& mutex_for(curl_lock_data data) {
    const auto index = static_cast<std::size_t>(data);
    return mutexes_[index < mutexes_.size() ? index : 0];
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

class CurlHttpTransport final : public HttpTransport {
 public:
  CurlHttpTransport(std::string origin, HttpClientOptions options)
      : origin_(std::move(origin)), policy_(service_redirect_policy(origin_)), options_(std::move(options)) {}

  Result<HttpResponse> get(std::string_view url, std::optional<std::string_view> if_none_match,
                           std::uint64_t max_bytes) override;
  Status<CoreError> download(std::string_view url, std::uint64_t resume_offset,
                             std::optional<std::string_view> if_range, const DownloadResponseCallback& on_response,
                             const DownloadChunkCallback& on_chunk, const DownloadStopCheck& should_stop = {}) override;
  Result<std::uint16_t> post_json(std::string_view url, std::string_view body) override;

 private:
  ExchangeOutcome exchange(std::string_view url, ExchangeRequest request, ResponseSink& sink) const;
  // Prepares one hop's handle; returns the header list the handle points to.
  HeaderList configure(CURL* easy, HopState& hop, Method method, const ExchangeRequest& request, char* error_buffer,
                       std::optional<milliseconds> timeout) const;

  const std::string origin_;
  const RedirectPolicy policy_;
  const HttpClientOptions options_;
  // Mutable through libcurl only, under its own locks.
  mutable SharedCaches caches_;
};

HeaderList CurlHttpTransport::configure(CURL* easy, HopState& hop, Method method, const ExchangeRequest& request,
                                        char* error_buffer, std::optional<milliseconds> timeout) const {
  curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  if (caches_.handle() != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, caches_.handle());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket_close_on_exec);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file->c_str());
  // Loopback is never sent through a proxy taken from the environment.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options_.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keepalive_idle.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keepalive_idle.count()));
  if (timeout)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout->count())));
  if (request.buffer_size > 0) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, request.buffer_size);

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);

  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown != nullptr) list = grown;
  };
  for (const auto& header : request.headers) {
    // The values were checked by the header rules; a line that still holds a control byte
    // would let a value add a header line of its own, so it is dropped.
    // libcurl silently leaves out a "Name: " line with nothing after the colon; "Name;" is its
    // way of sending a header with an empty value. An empty entity tag must still go out:
    // without its "If-Range" a range would be served from an archive that may have changed.
    if (!is_safe_header_value(header.value)) continue;
    append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (options_.accept && is_safe_header_value(*options_.accept)) append("Accept: " + *options_.accept);
  if (method == Method::Post) {
    append("Content-Type: application/json");
    append("Expect:");  // no 100-continue round trip for a small body
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Never a null pointer: libcurl would then read the body from standard input.
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.empty() ? "" : request.body.data());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  return HeaderList(list);
}

ExchangeOutcome CurlHttpTransport::exchange(std::string_view url, ExchangeRequest request, ResponseSink& sink) const {
  const auto started = Clock::now();
  Method method = request.method;
  std::string current(url);
  // One multi handle drives every hop of the chain, one after the other.
  MultiHandle multi(curl_multi_init());
  if (!multi) return {ExchangeOutcome::Kind::FailedBeforeResponse, std::nullopt, "client HTTP indisponible"};

  for (std::size_t requested = 1;; ++requested) {
    std::optional<milliseconds> timeout;
    if (request.total_timeout) {
      const auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
      if (spent >= *request.total_timeout) {
        return {ExchangeOutcome::Kind::FailedBeforeResponse, std::nullopt,
                "délai dépassé après " + format_duration(*request.total_timeout)};
      }
      timeout = *request.total_timeout - spent;
    }

    // The handle points at the hop state, the error buffer and the header list until
    // curl_easy_cleanup, so they are declared first and outlive it.
    HopState hop;
    char error_buffer[CURL_ERROR_SIZE] = {};
    HeaderList headers;
    EasyHandle easy(curl_easy_init());
    if (!easy) return {ExchangeOutcome::Kind::FailedBeforeResponse, std::nullopt, "client HTTP indisponible"};
    hop.easy = easy.get();
    hop.sink = &sink;
    hop.policy = &policy_;
    hop.requested = requested;
    hop.url = current;
    headers = configure(easy.get(), hop, method, request, error_buffer, timeout);

    const CURLcode code = run_hop(multi.get(), easy.get(), hop, request);
    if (hop.exception) {
      easy.reset();
      std::rethrow_exception(hop.exception);
    }

    if (hop.sink_error) return {ExchangeOutcome::Kind::SinkError, std::move(hop.sink_error), {}};
    if (hop.follow) {
      current = std::move(*hop.follow);
      // As browsers do: 303, and 301/302 after a POST, go on as a GET without a body.
      long status = 0;
      curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
      if (method == Method::Post && (status == 301 || status == 302 || status == 303)) {
        method = Method::Get;
        request.body = {};
      }
      continue;
    }
    if (hop.sink_stopped || hop.stopped_by_caller) return {};
    if (code == CURLE_OK && hop.final_delivered) return {};

    ExchangeOutcome failure;
    failure.kind =
        hop.final_delivered ? ExchangeOutcome::Kind::FailedInBody : ExchangeOutcome::Kind::FailedBeforeResponse;
    if (hop.stall != HopState::Stall::None) {
      failure.cause = stall_cause(hop.stall, *request.pace);
    } else if (!hop.driver_failure.empty()) {
      failure.cause = hop.driver_failure;
    } else if (code == CURLE_OK) {
      failure.cause = "réponse sans en-têtes";
    } else if (error_buffer[0] != '\0') {
      failure.cause = error_buffer;
    } else {
      failure.cause = curl_easy_strerror(code);
    }
    return failure;
  }
}

// --- get ---

class MemorySink final : public ResponseSink {
 public:
  explicit MemorySink(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

  Status<CoreError> on_headers(std::uint16_t status, const HttpHeaders& headers) override {
    response_.status = status;
    response_.etag = etag_header(headers);
    return Status<CoreError>::success();
  }

  // Never keeps more than max_bytes: the first byte beyond them refuses the body and ends the
  // transfer.
  Result<bool, CoreError> on_body(std::string_view bytes) override {
    if (bytes.size() > max_bytes_ - response_.body.size()) {
      return CoreError{ErrorCode::Server, std::string(kOversizedBodyMessage)};
    }
    response_.body.append(bytes);
    return true;
  }

  HttpResponse take() { return std::move(response_); }

 private:
  const std::uint64_t max_bytes_;
  HttpResponse response_;
};

Result<HttpResponse> CurlHttpTransport::get(std::string_view url, std::optional<std::string_view> if_none_match,
                                            std::uint64_t max_bytes) {
  if (auto allowed = check_service_url(origin_, url); !allowed.ok()) return allowed.error();
  ExchangeRequest request;
  request.method = Method::Get;
  request.headers = get_request_headers(if_none_match);
  request.total_timeout = options_.get_timeout;
  MemorySink sink(max_bytes);
  auto outcome = exchange(url, std::move(request), sink);
  switch (outcome.kind) {
    case ExchangeOutcome::Kind::Done: return sink.take();
    case ExchangeOutcome::Kind::SinkError: return std::move(*outcome.sink_error);
    case ExchangeOutcome::Kind::FailedBeforeResponse: return network_error("requête", outcome.cause);
    case ExchangeOutcome::Kind::FailedInBody: return network_io_error("lecture", outcome.cause);
  }
  return network_error("requête", outcome.cause);
}

// --- download ---

class CallbackSink final : public ResponseSink {
 public:
  CallbackSink(const DownloadResponseCallback& on_response, const DownloadChunkCallback& on_chunk)
      : on_response_(on_response), on_chunk_(on_chunk) {}

  Status<CoreError> on_headers(std::uint16_t status, const HttpHeaders& headers) override {
    return on_response_(DownloadResponseInfo{range_start_header(headers), etag_header(headers), status,
                                             content_length_header(headers)});
  }
  Result<bool, CoreError> on_body(std::string_view bytes) override { return on_chunk_(bytes); }

 private:
  const DownloadResponseCallback& on_response_;
  const DownloadChunkCallback& on_chunk_;
};

Status<CoreError> CurlHttpTransport::download(std::string_view url, std::uint64_t resume_offset,
                                              std::optional<std::string_view> if_range,
                                              const DownloadResponseCallback& on_response,
                                              const DownloadChunkCallback& on_chunk,
                                              const DownloadStopCheck& should_stop) {
  if (auto allowed = check_service_url(origin_, url); !allowed.ok()) return allowed.error();
  ExchangeRequest request;
  request.method = Method::Get;
  request.headers = download_request_headers(resume_offset, if_range);
  request.buffer_size = kDownloadBufferSize;
  request.pace = PaceLimits{options_.idle_timeout, options_.min_speed_bytes_per_second, options_.min_speed_window};
  request.should_stop = &should_stop;
  CallbackSink sink(on_response, on_chunk);
  auto outcome = exchange(url, std::move(request), sink);
  switch (outcome.kind) {
    case ExchangeOutcome::Kind::Done: return Status<CoreError>::success();
    case ExchangeOutcome::Kind::SinkError: return std::move(*outcome.sink_error);
    case ExchangeOutcome::Kind::FailedBeforeResponse: return network_error("téléchargement", outcome.cause);
    case ExchangeOutcome::Kind::FailedInBody: return network_io_error("connexion interrompue", outcome.cause);
  }
  return network_error("téléchargement", outcome.cause);
}

// --- post_json ---

class StatusOnlySink final : public ResponseSink {
 public:
  Status<CoreError> on_headers(std::uint16_t status, const HttpHeaders&) override {
    status_ = status;
    return Status<CoreError>::success();
  }
  Result<bool, CoreError> on_body(std::string_view) override { return false; }
  std::uint16_t status() const { return status_; }

 private:
  std::uint16_t status_ = 0;
};

Result<std::uint16_t> CurlHttpTransport::post_json(std::string_view url, std::string_view body) {
  if (auto allowed = check_service_url(origin_, url); !allowed.ok()) return allowed.error();
  ExchangeRequest request;
  request.method = Method::Post;
  request.body = body;
  request.total_timeout = options_.post_timeout;
  StatusOnlySink sink;
  auto outcome = exchange(url, std::move(request), sink);
  switch (outcome.kind) {
    case ExchangeOutcome::Kind::Done: return sink.status();
    case ExchangeOutcome::Kind::SinkError: return std::move(*outcome.sink_error);
    // The body is never read, so a failure after the status arrived still has one to give.
    case ExchangeOutcome::Kind::FailedInBody: return sink.status();
    case ExchangeOutcome::Kind::FailedBeforeResponse: break;
  }
  return network_error("statistiques", outcome.cause);
}

}  // namespace

Result<HttpTransportHandle> make_http_transport(std::string origin, HttpClientOptions options) {
  constexpr std::string_view kContext = "client HTTP";
  if (origin.rfind("https://", 0) != 0) return network_error(kContext, "le service doit être joint en https");
  if (const CURLcode code = global_init_once(); code != CURLE_OK) {
    return network_error(kContext, curl_easy_strerror(code));
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return network_error(kContext, "TLS indisponible");
  }
  if (options.ca_file) {
    if (std::FILE* file = std::fopen(options.ca_file->c_str(), "rb")) {
      std::fclose(file);
    } else {
      return network_error(kContext, "certificats de confiance illisibles : " + *options.ca_file);
    }
  }
  if (options.idle_timeout.count() <= 0) options.idle_timeout = kDefaultIdleTimeout;
  if (options.min_speed_window.count() <= 0) options.min_speed_window = kDefaultMinSpeedWindow;
  return HttpTransportHandle(std::make_shared<CurlHttpTransport>(std::move(origin), std::move(options)));
}

}  // namespace qm
