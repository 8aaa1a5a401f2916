/*
 * Answers image requests by id and tells the cache which images the catalog still uses. A request
 * goes through `answer_from_cache`, where an empty result means "fetch it", and then
 * `fetch_image`, which stores the body before serving it. The leading bytes of a body decide both
 * the type sent to the page and the test for a cut file. Separately, `prune_to_snapshot` collects
 * the ids in a catalog document and hands them to the cache as the set to keep.
 */
#include "images/image_scheme.h"

#include <cstring>
#include <vector>

namespace qm::images {
namespace {

constexpr std::string_view kPngSignature = "\x89PNG";
// The length is given because the text starts with zero bytes: without it the view would end at
// the first one and be empty, and every PNG would pass as whole.
constexpr std::string_view kPngEnd = std::string_view("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
constexpr std::string_view kJpegSignature = "\xFF\xD8\xFF";
// Encoders may pad a JPEG after its end marker; a cut file has none in its last bytes (inside
// the coded data an 0xFF byte is always followed by 0x00 or a restart marker).
constexpr std::size_t kJpegEndWindow = 64;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_webp(std::string_view body) {
  return body.size() >= 12 && body.substr(0, 4) == "RIFF" && body.substr(8, 4) == "WEBP";
}

// Needs at least 4 bytes. It goes from the last byte to the first: 10 02 00 00 (hexadecimal) gives
// 0x210, or 528. The cast to unsigned stops a byte of 0x80 or more from sign-extending over the
// higher bits.
std::uint32_t little_endian_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

desktop::SchemeResponse serve(std::string body) {
  desktop::SchemeResponse response;
  response.status = 200;
  // The type goes first, from `content_type` (the layer sends it once); then these, in order.
  response.content_type = std::string(image_content_type(body));
  response.headers = {
      {"Cache-Control", std::string(kCacheControl)},
      {"X-Content-Type-Options", "nosniff"},
  };
  // Moved last, since the content type above is worked out from `body`.
  response.body = std::move(body);
  return response;
}

}  // namespace

std::string asset_url(std::string_view image_id) { return std::string(kAssetUrlPrefix) + std::string(image_id); }

bool is_image_id(std::string_view id) {
  // The id becomes part of a file path, so this form, which has no room for a separator or a dot,
  // is checked before the cache is asked.
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

platform::Path image_cache_dir(const platform::Path& data_dir) { return data_dir / "Cache" / "images"; }

platform::Path image_cache_path(const platform::Path& data_dir, std::string_view id) {
  return cached_image_path(image_cache_dir(data_dir), id);
}

std::string_view image_content_type(std::string_view body) {
  if (body.size() >= 4 && body.substr(0, 4) == kPngSignature) return "image/png";
  if (body.size() >= 3 && body.substr(0, 3) == kJpegSignature) return "image/jpeg";
  if (is_webp(body)) return "image/webp";
  return "application/octet-stream";
}

bool looks_whole(std::string_view body) {
  if (body.empty()) return false;
  const std::string_view type = image_content_type(body);
  if (type == "image/png") return body.size() >= kPngSignature.size() + kPngEnd.size() && body.ends_with(kPngEnd);
  if (type == "image/jpeg") {
    // A 1000-byte body is searched from offset 936. One of 64 bytes or fewer is searched from
    // offset 3, just after the signature, which the type check has shown to be there.
    const std::string_view tail = body.substr(body.size() > kJpegEndWindow ? body.size() - kJpegEndWindow : 3);
    return tail.find("\xFF\xD9") != std::string_view::npos;
  }
  // The declared size leaves out the first 8 bytes: a declared 528 needs a body of at least 536,
  // and extra bytes at the end are accepted. `is_webp` has required 12 bytes, so the subtraction
  // cannot wrap.
  if (type == "image/webp") return body.size() - 8 >= little_endian_u32(body.substr(4, 4));
  return true;
}

std::optional<desktop::SchemeResponse> answer_from_cache(const ImageScheme& scheme, std::string_view id) {
  if (!is_image_id(id) || !scheme.cache) return desktop::SchemeResponse::not_found();
  // The cache comes before the catalog, so a cached image is served even when the catalog no
  // longer lists it. A cut file falls through to the fetch, whose store replaces it.
  if (auto cached = scheme.cache->read(id); cached && looks_whole(*cached)) return serve(std::move(*cached));
  // The address found here only decides between 404 and a fetch; `fetch_image` looks it up for
  // itself.
  if (!scheme.source_of || !scheme.source_of(id) || scheme.transport == nullptr) {
    return desktop::SchemeResponse::not_found();
  }
  return std::nullopt;
}

desktop::SchemeResponse fetch_image(const ImageScheme& scheme, std::string_view id) {
  if (!is_image_id(id) || !scheme.cache || !scheme.source_of || scheme.transport == nullptr) {
    return desktop::SchemeResponse::not_found();
  }
  // Looked up again: the catalog may have changed since the cache look-up.
  const std::optional<std::string> source = scheme.source_of(id);
  if (!source) return desktop::SchemeResponse::not_found();
  // The body limit is the one `ImageCache::read` applies, so an image accepted here is not too big
  // to be read back.
  auto fetched = scheme.transport->get(*source, std::nullopt, kImageBodyLimit);
  if (!fetched.ok() || fetched.value().status != 200 || fetched.value().body.empty()) {
    return desktop::SchemeResponse::not_found();
  }
  // An image the cache does not keep (no room, a failed write) costs a fetch next time.
  (void)scheme.cache->store(id, fetched.value().body);
  // The body is moved only after `store` has used its view of it.
  return serve(std::move(fetched.value().body));
}

desktop::SchemeResponse handle_image_request(const ImageScheme& scheme, std::string_view id) {
  if (std::optional<desktop::SchemeResponse> answer = answer_from_cache(scheme, id)) return std::move(*answer);
  return fetch_image(scheme, id);
}

std::set<std::string, std::less<>> listed_image_ids(const nlohmann::json& document) {
  std::set<std::string, std::less<>> ids;
  // An explicit stack: a document's depth is the service's to choose.
  std::vector<const nlohmann::json*> pending{&document};
  while (!pending.empty()) {
    // Points into `document`, which must stay unchanged during the walk.
    const nlohmann::json* value = pending.back();
    pending.pop_back();
    if (value->is_structured()) {
      // Iterating an object gives its values, so an address used as a member name is not counted.
      for (const nlohmann::json& member : *value) pending.push_back(&member);
    } else if (value->is_string()) {
      const std::string& text = value->get_ref<const std::string&>();
      if (!text.starts_with(kAssetUrlPrefix)) continue;
      const std::string_view id = std::string_view(text).substr(kAssetUrlPrefix.size());
      // The whole rest of the string must be the id: an address followed by a query does not
      // count.
      if (!is_image_id(id)) continue;
      ids.insert(lower_image_id(id));
    }
  }
  return ids;
}

void prune_to_snapshot(ImageCache& cache, const nlohmann::json& catalog_snapshot) {
  if (!catalog_snapshot.is_object()) return;
  auto catalog = catalog_snapshot.find("catalog");
  // Without this return, a snapshot lacking a catalog would give an empty set and clear the cache.
  // A catalog object that holds no image address does give an empty set, and then only images
  // being written are kept.
  if (catalog == catalog_snapshot.end() || !catalog->is_object()) return;
  const std::set<std::string, std::less<>> listed = listed_image_ids(*catalog);
  cache.prune([&listed](std::string_view id) { return listed.contains(id); });
}

}  // namespace qm::images
