#include "images/image_scheme.h"

#include <array>
#include <cstring>

#include "fsutil/fsutil.h"

namespace qm::images {
namespace {

constexpr std::string_view kPngSignature = "\x89PNG";
constexpr std::string_view kPngEnd = std::string_view("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
constexpr std::string_view kJpegSignature = "\xFF\xD8\xFF";
// Encoders may pad a JPEG after its end marker; a cut file has none in its last bytes (inside
// the coded data an 0xFF byte is always followed by 0x00 or a restart marker).
constexpr std::size_t kJpegEndWindow = 64;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_webp(std::string_view body) {
  return body.size() >= 12 && body.substr(0, 4) == "RIFF" && body.substr(8, 4) == "WEBP";
}

std::uint32_t little_endian_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;) value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
  return value;
}

// The whole cache file, or none when it is missing, unreadable or bigger than any image the
// scheme would have written.
std::optional<std::string> read_cache_file(const platform::Path& path) {
  auto opened = platform::current().open_for_read(path);
  if (!opened.ok()) return std::nullopt;
  std::string bytes;
  std::array<char, 64 * 1024> block;
  for (;;) {
    auto read = opened.value()->read(block.data(), block.size());
    if (!read.ok()) return std::nullopt;
    if (read.value() == 0) return bytes;
    bytes.append(block.data(), read.value());
    if (bytes.size() > kImageBodyLimit) return std::nullopt;
  }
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
  response.body = std::move(body);
  return response;
}

}  // namespace

std::string asset_url(std::string_view image_id) { return std::string(kAssetUrlPrefix) + std::string(image_id); }

bool is_image_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

platform::Path image_cache_path(const platform::Path& data_dir, std::string_view id) {
  std::string name;
  name.reserve(id.size() + 4);
  for (char c : id) name += ascii_lower(c);
  name += ".img";
  return data_dir / "Cache" / "images" / name;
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
    const std::string_view tail = body.substr(body.size() > kJpegEndWindow ? body.size() - kJpegEndWindow : 3);
    return tail.find("\xFF\xD9") != std::string_view::npos;
  }
  if (type == "image/webp") return body.size() - 8 >= little_endian_u32(body.substr(4, 4));
  return true;
}

desktop::SchemeResponse handle_image_request(const ImageScheme& scheme, std::string_view id) {
  if (!is_image_id(id)) return desktop::SchemeResponse::not_found();
  const platform::Path cache = image_cache_path(scheme.data_dir, id);
  if (auto cached = read_cache_file(cache); cached && looks_whole(*cached)) return serve(std::move(*cached));

  const std::optional<std::string> source = scheme.source_of ? scheme.source_of(id) : std::nullopt;
  if (!source || scheme.transport == nullptr) return desktop::SchemeResponse::not_found();
  auto fetched = scheme.transport->get(*source, std::nullopt, kImageBodyLimit);
  if (!fetched.ok() || fetched.value().status != 200 || fetched.value().body.empty()) {
    return desktop::SchemeResponse::not_found();
  }
  // A failed write costs a fetch next time, nothing more.
  (void)write_atomic(cache, fetched.value().body);
  return serve(std::move(fetched.value().body));
}

}  // namespace qm::images
