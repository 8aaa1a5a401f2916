/*
 * Answers HTTP calls from memory and keeps a log of them. get, download and post_json each build a
 * RecordedRequest, hand it to take, and turn the FakeResponse they get back into the result type
 * of their call. take applies the address rule, writes the log and chooses the answer for all
 * three. Delays, errors and drops are played out by the calling method after take has returned and
 * the lock is free, so one slow call does not block the others. Statuses such as 404 or 500 are
 * passed on as plain values, not turned into errors.
 */
#include "support/fake_transport.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace qm::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The four-iterator form also compares lengths, so a name that is only a prefix of the other
  // does not match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

CoreError make_network_error(std::string_view context, std::string_view cause) {
  // "requête" and "connexion refusée" give "requête : connexion refusée".
  std::string message(context);
  message += " : ";
  message += cause;
  return CoreError{ErrorCode::Network, std::move(message)};
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

FakeResponse FakeResponse::ok(std::string body, std::optional<std::string> etag) {
  FakeResponse r;
  r.body = std::move(body);
  r.etag = std::move(etag);
  return r;
}

FakeResponse FakeResponse::with_status(std::uint16_t status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::not_modified(std::optional<std::string> etag) {
  FakeResponse r;
  r.status = 304;
  r.etag = std::move(etag);
  return r;
}

FakeResponse FakeResponse::partial(std::string body, std::uint64_t range_start, std::optional<std::string> etag) {
  FakeResponse r;
  r.status = 206;
  r.body = std::move(body);
  r.range_start = range_start;
  r.etag = std::move(etag);
  return r;
}

FakeResponse FakeResponse::failure(CoreError error) {
  FakeResponse r;
  r.error = std::move(error);
  return r;
}

FakeResponse FakeResponse::network_failure(std::string_view context, std::string_view cause) {
  return failure(make_network_error(context, cause));
}

FakeTransport::FakeTransport(std::optional<std::string> origin) : origin_(std::move(origin)) {}

void FakeTransport::push(std::string url, FakeResponse response) {
  std::lock_guard lock(mutex_);
  queued_[std::move(url)].push_back(std::move(response));
}

void FakeTransport::set(std::string url, FakeResponse response) {
  std::lock_guard lock(mutex_);
  // Overwrites an earlier standing answer, where push adds to a queue.
  standing_[std::move(url)] = std::move(response);
}

void FakeTransport::push_any(FakeResponse response) {
  std::lock_guard lock(mutex_);
  sequence_.push_back(std::move(response));
}

void FakeTransport::set_responder(FakeResponder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void FakeTransport::serve_file(std::string url, std::string bytes, std::optional<std::string> etag) {
  // The responder is copied out of the map for each call, so the bytes sit behind a shared_ptr: a
  // copy shares them instead of duplicating the file.
  auto file = std::make_shared<const std::string>(std::move(bytes));
  FakeResponder responder = [file, etag = std::move(etag)](const RecordedRequest& request) {
    auto range = request.header("Range");
    auto if_range = request.header("If-Range");
    // An If-Range that differs from the etag means the caller's partial data belongs to another
    // version, so it gets everything. When the file has no etag, any If-Range differs and also
    // yields the whole body.
    const bool whole = !range || (if_range && if_range != etag);
    FakeResponse r;
    r.etag = etag;
    if (whole) {
      r.body = *file;
      return r;
    }
    // For 10 bytes, offset 4 gives 206 with range start 4 and the last 6 bytes, while offset 10
    // gives 416 without an etag. The test must stay ahead of substr, which throws for an offset
    // past the end.
    if (request.resume_offset >= file->size()) return FakeResponse::with_status(416);
    r.status = 206;
    r.range_start = request.resume_offset;
    r.body = file->substr(request.resume_offset);
    return r;
  };
  std::lock_guard lock(mutex_);
  served_[std::move(url)] = std::move(responder);
}

std::vector<RecordedRequest> FakeTransport::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeTransport::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool FakeTransport::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before waiting, so a count already reached returns at once. Refused
  // calls count too.
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::optional<FakeResponse> FakeTransport::take(RecordedRequest request) {
  std::unique_lock lock(mutex_);
  // A refused call is logged but uses up none of the scripted answers.
  if (origin_ && !is_under_origin(*origin_, request.url)) {
    request.refused = true;
    requests_.push_back(std::move(request));
    recorded_.notify_all();
    return std::nullopt;
  }
  // Logged before an answer is picked, so wait_for_requests can return while a responder or a
  // delay is still running. It is a copy because the lookups below still need the request.
  requests_.push_back(request);
  recorded_.notify_all();

  // An emptied queue stays in the map, so finding the address is not enough.
  if (auto it = queued_.find(request.url); it != queued_.end() && !it->second.empty()) {
    FakeResponse r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }
  if (!sequence_.empty()) {
    FakeResponse r = std::move(sequence_.front());
    sequence_.pop_front();
    return r;
  }
  // Copied, not moved, because it must answer the next call as well.
  if (auto it = standing_.find(request.url); it != standing_.end()) return it->second;
  // Responders run outside the lock: they may be slow or call back into the fake.
  FakeResponder responder;
  if (auto it = served_.find(request.url); it != served_.end()) {
    // The copy stays valid if a scripting call replaces the responder once the lock is released.
    responder = it->second;
  } else {
    responder = responder_;
  }
  lock.unlock();
  if (responder) return responder(request);
  return FakeResponse::network_failure("requête", "aucune réponse prévue pour " + request.url);
}

Result<HttpResponse> FakeTransport::get(std::string_view url, std::optional<std::string_view> if_none_match,
                                        std::uint64_t max_bytes) {
  RecordedRequest request;
  request.operation = FakeOperation::Get;
  request.method = "GET";
  request.url = std::string(url);
  request.headers = get_request_headers(if_none_match);
  request.max_bytes = max_bytes;
  auto response = take(std::move(request));
  if (!response) return CoreError{ErrorCode::Network, std::string(kRefusedAddressMessage)};
  if (response->delay.count() > 0) std::this_thread::sleep_for(response->delay);
  if (response->error) return *response->error;
  // Unlike download, a drop here hands over no partial body.
  if (response->drop_after && *response->drop_after < response->body.size()) {
    return make_network_error("lecture", "connexion fermée avant la fin de la réponse");
  }
  // A body of exactly max_bytes still passes.
  if (response->body.size() > max_bytes) {
    return CoreError{ErrorCode::Server, std::string(kOversizedBodyMessage)};
  }
  return HttpResponse{response->status, std::move(response->body), std::move(response->etag)};
}

Status<CoreError> FakeTransport::download(std::string_view url, std::uint64_t resume_offset,
                                          std::optional<std::string_view> if_range,
                                          const DownloadResponseCallback& on_response,
                                          const DownloadChunkCallback& on_chunk, const DownloadStopCheck& should_stop) {
  RecordedRequest request;
  request.operation = FakeOperation::Download;
  request.method = "GET";
  request.url = std::string(url);
  request.headers = download_request_headers(resume_offset, if_range);
  // What the server sees: an offset whose range was not sent counts as a request from 0.
  request.resume_offset = request.headers.empty() ? 0 : resume_offset;
  if (if_range) request.if_range = std::string(*if_range);
  auto response = take(std::move(request));
  if (!response) return CoreError{ErrorCode::Network, std::string(kRefusedAddressMessage)};
  // As in the real transport, the stop check ends a wait for the answer; once bytes flow,
  // on_chunk carries the stop as it reads the same control.
  const auto stop_asked = [&should_stop] { return should_stop && should_stop(); };
  // Sleeps in slices to notice a stop. A delay of two and a half intervals makes three passes, the
  // last sleeping half an interval; left then ends below zero, hence the test for > 0.
  for (auto left = response->delay; left.count() > 0; left -= kStopCheckInterval) {
    // A stop counts as success although on_response was never called, so the caller must know from
    // its own control that the download is incomplete.
    if (stop_asked()) return Status<CoreError>::success();
    std::this_thread::sleep_for(std::min(left, kStopCheckInterval));
  }
  if (response->error) return *response->error;

  // No "content-length": the fake announces no size, as a chunked response would.
  DownloadResponseInfo info{response->range_start, response->etag, response->status, std::nullopt};
  // Runs for every status, 304 and 416 included, and a refusal ends the call before the first
  // byte.
  if (auto accepted = on_response(info); !accepted.ok()) return accepted.error();

  std::string_view body = response->body;
  // With 10 bytes, drop_after 4 delivers 4 and then fails, while drop_after 10 delivers all and
  // succeeds.
  const bool drops = response->drop_after && *response->drop_after < body.size();
  if (drops) body = body.substr(0, *response->drop_after);
  // A step of 0 would keep the loop from advancing. With 10 bytes and a step of 4 the chunks are
  // 4, 4 and 2; an empty body gives none.
  const std::size_t step = std::max<std::size_t>(1, response->chunk_size);
  for (std::size_t at = 0; at < body.size(); at += step) {
    auto go_on = on_chunk(body.substr(at, step));
    if (!go_on.ok()) return go_on.error();
    // A stop asked by on_chunk wins over a drop still to come.
    if (!go_on.value()) return Status<CoreError>::success();
  }
  if (drops) return make_network_error("connexion interrompue", "connexion fermée avant la fin de la réponse");
  return Status<CoreError>::success();
}

Result<std::uint16_t> FakeTransport::post_json(std::string_view url, std::string_view body) {
  RecordedRequest request;
  request.operation = FakeOperation::PostJson;
  request.method = "POST";
  request.url = std::string(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::string(body);
  auto response = take(std::move(request));
  if (!response) return CoreError{ErrorCode::Network, std::string(kRefusedAddressMessage)};
  if (response->delay.count() > 0) std::this_thread::sleep_for(response->delay);
  if (response->error) return *response->error;
  // The scripted body, etag and drop_after have no effect on a post.
  return response->status;
}

}  // namespace qm::testing
