#include "telemetry/telemetry.h"

#include <array>
#include <atomic>
#include <exception>
#include <thread>
#include <utility>

namespace qm {

namespace {

// Indexed by the number of the error code; codes beyond the table count as "other".
constexpr std::array<std::string_view, 14> kCategoryByCode = {
    "network",            // network
    "other",              // server
    "disk_space",         // disk_space
    "io",                 // io
    "hash_mismatch",      // hash_mismatch
    "signature_invalid",  // signature_invalid
    "signature_invalid",  // manifest_invalid
    "archive",            // archive_unsafe
    "archive",            // archive_corrupt
    "archive",            // exe_missing
    "other",              // game_running
    "other",              // not_installed
    "other",              // revoked
    "signature_invalid",  // rollback_rejected
};

std::atomic<std::size_t> g_in_flight{0};

}  // namespace

JsonValue telemetry_event_json(const TelemetryEvent& event) {
  JsonValue body = json_object({{"type", json_string(event.type)},
                                {"game_id", json_string(event.game_id)},
                                {"release_id", json_string(event.release_id)}});
  if (event.bytes) body.push_member("bytes", JsonValue::unsigned_int(*event.bytes));
  if (event.error) body.push_member("error", json_string(*event.error));
  return body;
}

std::string telemetry_event_body(const TelemetryEvent& event) {
  return json_to_string(telemetry_event_json(event), /*pretty=*/false);
}

std::string_view telemetry_error_category(ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  return index < kCategoryByCode.size() ? kCategoryByCode[index] : "other";
}

void post_event_body(HttpTransport& transport, std::string_view url, std::string_view body) {
  // The status, a network error and a refused address are all dropped: the service's
  // counters are not worth a retry, a log line or a change in the job that sent the event.
  (void)transport.post_json(url, body);
}

void send_telemetry(std::string_view service_base, const HttpTransportHandle& transport, std::string_view type,
                    std::string_view game_id, std::string_view release_id, std::optional<std::uint64_t> bytes,
                    std::optional<std::string_view> error_category) {
  if (!transport) return;
  TelemetryEvent event{std::string(type), std::string(game_id), std::string(release_id), bytes,
                       error_category ? std::optional<std::string>(*error_category) : std::nullopt};
  std::string body = telemetry_event_body(event);
  std::string url = std::string(service_base) + std::string(kTelemetryEndpointPath);

  g_in_flight.fetch_add(1, std::memory_order_relaxed);
  try {
    std::thread([url = std::move(url), body = std::move(body), handle = transport]() mutable {
      // An exception escaping a detached thread would end the process; a statistic is not
      // worth that.
      try {
        post_event_body(*handle, url, body);
      } catch (...) {  // NOLINT(bugprone-empty-catch): see above: the event is dropped, the process lives
      }
      handle.reset();
      g_in_flight.fetch_sub(1, std::memory_order_release);
    }).detach();
  } catch (const std::exception&) {
    // The system refused a new thread: the event is dropped, like any failed send.
    g_in_flight.fetch_sub(1, std::memory_order_release);
  }
}

std::size_t telemetry_in_flight() { return g_in_flight.load(std::memory_order_acquire); }

}  // namespace qm
