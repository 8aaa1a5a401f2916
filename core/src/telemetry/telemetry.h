// Statistics events: the launcher tells the service when a release download starts, when an
// install, update or repair completes, and when one fails, so that the service can count
// downloads and failures by kind.
//
// Sending is fire-and-forget. The caller never waits; nothing is retried, queued, stored or
// logged; whatever the request returns (a status, a network error, a refused address) is
// dropped. A statistic is never worth slowing down or failing the job that reports it.
//
// Thread-safety: every function may be called from any thread, without any lock held. Each
// event is posted from its own short-lived detached thread that holds only its own copies
// and a handle of the transport, so events may reach the service in any order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "json/json.h"
#include "net/net.h"

namespace qm {

inline constexpr std::string_view kTelemetryDownloadStarted = "game_download_started";
inline constexpr std::string_view kTelemetryDownloadCompleted = "game_download_completed";
inline constexpr std::string_view kTelemetryDownloadFailed = "game_download_failed";
// Appended to the service base URL as it is, no separator added or removed.
inline constexpr std::string_view kTelemetryEndpointPath = "/api/v1/events";

// The request body: {"type", "game_id", "release_id"[, "bytes"][, "error"]}, in that order,
// "bytes" and "error" only when given.
struct TelemetryEvent {
  std::string type;
  std::string game_id;
  std::string release_id;
  std::optional<std::uint64_t> bytes;  // the completion event: the archive's size
  std::optional<std::string> error;    // the failure event: telemetry_error_category
};

JsonValue telemetry_event_json(const TelemetryEvent& event);
// The compact JSON text of the event, as it is posted.
std::string telemetry_event_body(const TelemetryEvent& event);

// The category the service counts a failure under: "network", "disk_space", "io",
// "hash_mismatch", "signature_invalid", "archive" or "other". Every code from
// "launcher_outdated" on, and any value outside the enumeration, gives "other".
std::string_view telemetry_error_category(ErrorCode code);

// The body of a sending thread: one post_json of `body` to `url`; the outcome is dropped.
void post_event_body(HttpTransport& transport, std::string_view url, std::string_view body);

// Builds the event, then posts it to `service_base` + "/api/v1/events" from a new detached
// thread, and returns at once. A null transport, or a thread the system refuses to start,
// drops the event.
void send_telemetry(std::string_view service_base, const HttpTransportHandle& transport, std::string_view type,
                    std::string_view game_id, std::string_view release_id, std::optional<std::uint64_t> bytes,
                    std::optional<std::string_view> error_category);

// How many sending threads have not finished yet. For tests and diagnostics: nothing in the
// program waits on it.
std::size_t telemetry_in_flight();

}  // namespace qm
