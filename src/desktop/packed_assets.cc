/*
 * Answers page requests from a table of Brotli-compressed files: the path selects an entry, the
 * entry is decompressed into a fresh string, and that string becomes the body of the response. An
 * unknown path and data that fails to decode end in the same 404. The policy text is copied into
 * the response as given, so script digests have to be added to it before it is passed in. Nothing
 * is kept between calls.
 */
#include "desktop/packed_assets.h"

#include <brotli/decode.h>

namespace qm::desktop {

// The result points into the table's own storage and lives as long as that does. With duplicate
// paths the first entry wins.
const PackedAsset* find_packed_asset(PackedAssetTable table, std::string_view path) {
  for (const PackedAsset& asset : table)
    if (asset.path == path) return &asset;
  return nullptr;
}

std::optional<std::string> decompress_packed_asset(const PackedAsset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the room available and comes back as the number of bytes written.
  std::size_t decoded = asset.size;
  // An empty file still has a (tiny) compressed form; the decoder wants a non-null buffer.
  char dummy = 0;
  auto* target = reinterpret_cast<std::uint8_t*>(asset.size == 0 ? &dummy : out.data());
  if (BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &decoded, target) != BROTLI_DECODER_RESULT_SUCCESS)
    return std::nullopt;
  // A stream shorter than the declared size decodes successfully, so the count has to be compared
  // as well.
  if (decoded != asset.size) return std::nullopt;
  return out;
}

namespace {

// Header names compare without regard to ASCII case.
bool is_content_type_name(std::string_view name) {
  constexpr std::string_view kName = "content-type";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

}  // namespace

// A "Content-Type" in the extra headers is dropped even when `content_type` is empty, in which
// case no type is sent.
std::vector<std::pair<std::string, std::string>> scheme_response_headers(const SchemeResponse& response) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!response.content_type.empty()) headers.emplace_back("Content-Type", response.content_type);
  for (const auto& [name, value] : response.headers) {
    if (!is_content_type_name(name)) headers.emplace_back(name, value);
  }
  return headers;
}

SchemeResponse serve_packed_asset(PackedAssetTable table, std::string_view path,
                                  std::string_view content_security_policy) {
  if (path == "/" || path.empty()) path = "/index.html";
  const PackedAsset* asset = find_packed_asset(table, path);
  if (asset == nullptr) return SchemeResponse::not_found();
  std::optional<std::string> bytes = decompress_packed_asset(*asset);
  if (!bytes) return SchemeResponse::not_found();
  SchemeResponse response;
  response.status = 200;
  response.content_type = std::string(asset->mime_type);
  // Tests the entry's path, so a request for "/" gets the policy too.
  if (asset->path == "/index.html")
    response.headers.emplace_back("Content-Security-Policy", std::string(content_security_policy));
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.body = std::move(*bytes);
  return response;
}

std::string policy_with_script_digests(std::string_view policy, PackedAssetTable table) {
  std::string digests;
  for (const PackedAsset& asset : table) {
    if (asset.mime_type != "text/javascript" || asset.sha256_base64.empty()) continue;
    // The leading space separates each digest from the source before it: "script-src 'self'; ..."
    // becomes "script-src 'self' 'sha256-...'; ...".
    digests += " 'sha256-";
    digests += asset.sha256_base64;
    digests += '\'';
  }
  std::string result(policy);
  std::size_t at = result.find("script-src");
  if (digests.empty() || at == std::string::npos) return result;
  // The directive ends at the next ";" (or with the policy).
  std::size_t end = result.find(';', at);
  if (end == std::string::npos) end = result.size();
  result.insert(end, digests);
  return result;
}

}  // namespace qm::desktop
