// A scripted HttpTransport for unit tests.
//
// Responses are scripted per address (one-shot queue, then a standing answer), in a global
// sequence, or computed by a responder; faults (an error instead of an answer, a delay, a
// drop after N body bytes) are fields of the scripted response. Every call is recorded with
// the request headers the real transport would have sent (If-None-Match, Range, If-Range,
// Content-Type), so tests can check what went out.
//
// Thread-safe: calls may come from several threads at once (statistics threads, the catalog
// thread, jobs). Callbacks run on the calling thread, never under the fake's lock.
//
// Lookup order for one call: the address's one-shot queue, the global sequence, the address's
// standing answer, a file served at the address, the responder, the default answer (a network error "requête : aucune
// réponse prévue pour <url>", so an unscripted call fails loudly instead of hanging).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.h"

namespace qm::testing {

enum class FakeOperation { Get, Download, PostJson };

struct RecordedRequest {
  FakeOperation operation = FakeOperation::Get;
  std::string method;  // "GET" or "POST"
  std::string url;
  HttpHeaders headers;                  // the request headers the real transport would send
  std::string body;                     // post_json only
  std::uint64_t max_bytes = 0;          // get only
  std::uint64_t resume_offset = 0;      // download only, as the caller gave it
  std::optional<std::string> if_range;  // download only, as the caller gave it
  bool refused = false;                 // the address rule refused it: nothing went out

  // The value of the first header of that name (ASCII case ignored), or none.
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeResponse {
  std::uint16_t status = 200;
  std::string body;
  std::optional<std::string> etag;
  std::optional<std::uint64_t> range_start;  // what download's on_response sees

  // Faults.
  std::optional<CoreError> error;           // the call fails with this, nothing delivered
  std::chrono::milliseconds delay{0};       // waits this long before answering (a download's
                                            // stop check still ends the wait)
  std::optional<std::uint64_t> drop_after;  // download/get: this many body bytes, then a
                                            // network error as a broken connection gives
  std::size_t chunk_size = 64 * 1024;       // download: bytes per on_chunk call

  static FakeResponse ok(std::string body, std::optional<std::string> etag = std::nullopt);
  static FakeResponse with_status(std::uint16_t status, std::string body = {});
  static FakeResponse not_modified(std::optional<std::string> etag = std::nullopt);
  static FakeResponse partial(std::string body, std::uint64_t range_start,
                              std::optional<std::string> etag = std::nullopt);
  static FakeResponse failure(CoreError error);
  // network "<context> : <cause>", as the real transport reports a failed exchange.
  static FakeResponse network_failure(std::string_view context = "requête",
                                      std::string_view cause = "connexion refusée");
};

// Computes an answer from the request (for resumable downloads and the like).
using FakeResponder = std::function<FakeResponse(const RecordedRequest&)>;

class FakeTransport final : public HttpTransport {
 public:
  // With an origin, the address rule applies as in the real transport (refused calls are
  // recorded with `refused` set and fail with "adresse refusée : hors du service QUELMORIA").
  explicit FakeTransport(std::optional<std::string> origin = std::nullopt);

  // --- scripting ---
  void push(std::string url, FakeResponse response);  // one-shot, in order, per address
  void set(std::string url, FakeResponse response);   // standing answer for an address
  void push_any(FakeResponse response);               // one-shot, any address, in order
  void set_responder(FakeResponder responder);
  // Serves `bytes` at `url` like a server that honours ranges: 200 with the whole body when
  // no range is asked or If-Range differs from `etag`; otherwise 206 from the offset with its
  // range start (416 when the offset is at or past the end).
  void serve_file(std::string url, std::string bytes, std::optional<std::string> etag);

  // --- inspection ---
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` calls were recorded or the time-out passed; true on success.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // --- HttpTransport ---
  Result<HttpResponse> get(std::string_view url, std::optional<std::string_view> if_none_match,
                           std::uint64_t max_bytes) override;
  Status<CoreError> download(std::string_view url, std::uint64_t resume_offset,
                             std::optional<std::string_view> if_range, const DownloadResponseCallback& on_response,
                             const DownloadChunkCallback& on_chunk, const DownloadStopCheck& should_stop = {}) override;
  Result<std::uint16_t> post_json(std::string_view url, std::string_view body) override;

 private:
  // Records the call and picks its answer; none when the address rule refused it.
  std::optional<FakeResponse> take(RecordedRequest request);

  std::optional<std::string> origin_;
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::map<std::string, std::deque<FakeResponse>, std::less<>> queued_;
  std::map<std::string, FakeResponse, std::less<>> standing_;
  std::map<std::string, FakeResponder, std::less<>> served_;
  std::deque<FakeResponse> sequence_;
  FakeResponder responder_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace qm::testing
