// The page's files compiled into the program. A build step (pack/pack_assets_main.cc)
// compresses every file of a built page folder with Brotli and writes a C++ table of them;
// the `qmapp` scheme serves from that table, decompressing on each request (the page loads
// each file once, so keeping the small compressed form in the executable wins over a cache).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::desktop {

struct PackedAsset {
  std::string_view path;        // absolute inside the page's origin: "/index.html"
  std::string_view mime_type;   // from the file name (mime_types.h)
  std::size_t size;             // bytes once decompressed
  const unsigned char* brotli;  // the file compressed with Brotli
  std::size_t brotli_size;
  std::string_view sha256_base64;  // digest of the original bytes, padded standard base64
};

using PackedAssetTable = std::span<const PackedAsset>;

// The entry for an exact path, or nullptr.
const PackedAsset* find_packed_asset(PackedAssetTable table, std::string_view path);
// The original bytes; nothing when the compressed data does not decode to exactly `size`
// bytes (a broken build, never expected).
std::optional<std::string> decompress_packed_asset(const PackedAsset& asset);

// What one of the two custom schemes answers. Built off the UI thread when need be; handed
// to the web view on it.
struct SchemeResponse {
  int status = 404;
  std::string content_type;  // empty for a 404; sent as the first header
  // The other headers, in the order sent after it (a "Content-Type" among them is not sent:
  // the type goes once, from `content_type`).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static SchemeResponse not_found() { return SchemeResponse{}; }
};

// The headers the web view receives for `response`, in order: "Content-Type" once (when the
// response has a type), then the others.
std::vector<std::pair<std::string, std::string>> scheme_response_headers(const SchemeResponse& response);

// The answer for a `qmapp://localhost` path (query already removed): "/" means
// "/index.html"; a path not in the table is 404. The document "/index.html" carries the
// policy as a "Content-Security-Policy" header; every file carries "X-Content-Type-Options:
// nosniff" so the declared type is the one the web view uses.
SchemeResponse serve_packed_asset(PackedAssetTable table, std::string_view path,
                                  std::string_view content_security_policy);

// The page's content security policy with the digests of the table's scripts added to its
// "script-src" sources ('sha256-...' each, in table order); the policy as it is when it has
// no "script-src" directive or the table holds no script.
std::string policy_with_script_digests(std::string_view policy, PackedAssetTable table);

}  // namespace qm::desktop
