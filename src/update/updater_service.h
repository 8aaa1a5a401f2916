// The launcher's exchange with the service's update endpoint: the check and the download of
// the new program.
//
// Check: GET the endpoint with its placeholders filled in, "Accept: application/json"; 204 is
// "no update", any other 2xx carries a JSON document {"version", "notes"?, "pub_date"?,
// "platforms"? | "url" + "signature"}.
// Download: GET the document's "url", "Accept: application/octet-stream", streamed to a file
// with a size cap. Only https
// addresses are fetched: a plain http address would let anyone on the path swap the program
// before the signature check, and be a clear sign of a misconfigured service.
//
// Errors are CoreError values whose message is the text logged with the updater's own
// failure lines. Nothing here keeps state; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "net/net.h"
#include "platform/platform.h"
#include "update/update_target.h"

namespace qm::updater {

// The update document is small; anything bigger is not one.
inline constexpr std::uint64_t kMaxDocumentBytes = 1 << 20;

inline constexpr std::string_view kAcceptDocument = "application/json";
inline constexpr std::string_view kAcceptProgram = "application/octet-stream";

// A transport for addresses under `origin` ("https://host[:port]") whose requests carry
// "Accept: <accept>". The program builds a client with its usual options; tests add their CA.
using TransportFactory = std::function<Result<HttpTransportHandle>(const std::string& origin, std::string_view accept)>;

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // as the document gives it (base64 of a ".minisig" text)
};

// The endpoint with "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}",
// and their percent-encoded forms ("%7B%7Btarget%7D%7D"), replaced.
std::string expand_update_endpoint(std::string_view endpoint, std::string_view current_version);

// "https://host[:port]" of an address that starts with "https://" and has "/" after a
// non-empty authority without "@"; none otherwise.
std::optional<std::string> https_origin_of(std::string_view url);

// The offer of a 2xx document when its version is above `current_version` in semantic-version
// order, none when it is not. The document must be a JSON object with a text "version" that
// is a semantic version, an optional text "notes", and either "platforms" with an entry
// "linux-x86_64-bin" or "linux-x86_64" holding "url" and "signature", or both at the top.
Result<std::optional<UpdateOffer>> parse_update_document(std::string_view body, std::string_view current_version);

// Asks the endpoint: none (204 or no newer version) or the offer.
Result<std::optional<UpdateOffer>> check_for_update(const TransportFactory& transports, std::string_view endpoint,
                                                    std::string_view current_version);

// Called once when the response is accepted, with a length of 0, then once per received run
// of bytes with its length; each time with the announced total (none when the response
// announces none).
using ChunkObserver = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

// Streams `url` into `target` (created or truncated; flushed to disk and closed before
// success). A status outside 2xx fails with "Download request failed with status: <n>"; an
// announced or received size above `max_bytes` fails before more is written. On any failure
// the file is removed.
Status<CoreError> download_update(const TransportFactory& transports, std::string_view url,
                                  const platform::Path& target, std::uint64_t max_bytes, const ChunkObserver& on_chunk);

}  // namespace qm::updater
