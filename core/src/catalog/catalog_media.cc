#include "catalog/catalog_media.h"

#include <algorithm>
#include <utility>

#include "digest/digest.h"
#include "ids/ids.h"
#include "net/net.h"

namespace qm {

namespace {

// A focus coordinate: any JSON number read as a float, else the middle; clamped to 0..1.
double focus_coordinate(const JsonValue* focus, std::string_view axis) {
  const JsonValue* v = focus ? json_get(*focus, axis) : nullptr;
  double x = 0.5;
  if (v != nullptr) {
    if (v->is_unsigned()) {
      x = static_cast<double>(v->as_unsigned());
    } else if (v->is_negative()) {
      x = static_cast<double>(v->as_negative());
    } else if (v->is_float()) {
      x = v->as_float();
    }
  }
  return std::clamp(x, 0.0, 1.0);
}

std::uint64_t dimension(const JsonValue& image, std::string_view key) {
  const JsonValue* v = json_get(image, key);
  return v != nullptr && v->is_unsigned() ? v->as_unsigned() : 0;
}

}  // namespace

bool media_url_allowed(std::string_view origin, std::string_view address) {
  // One rule for the catalog and the transport: an image or archive the parser accepts is
  // one the transport will agree to fetch.
  return is_under_origin(origin, address);
}

std::string catalog_image_id(std::string_view source_address) {
  return hex_lower(sha256(source_address));
}

std::optional<CatalogImage> parse_image(const ImageContext& context, const JsonValue* value) {
  if (value == nullptr) return std::nullopt;
  std::optional<std::string_view> source = json_get_str(*value, "url");
  if (!source || !context.allowed || !context.page_url || !context.allowed(*source)) {
    return std::nullopt;
  }
  std::string id = catalog_image_id(*source);
  CatalogImage image;
  image.url = context.page_url(id);
  context.images.insert_or_assign(std::move(id), std::string(*source));
  image.width = dimension(*value, "width");
  image.height = dimension(*value, "height");
  return image;
}

std::optional<CatalogGame::Poster> parse_poster(const ImageContext& context,
                                                const JsonValue* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  std::optional<CatalogImage> small = parse_image(context, json_get(*value, "small"));
  if (!small) return std::nullopt;
  std::optional<CatalogImage> large = parse_image(context, json_get(*value, "large"));
  if (!large) return std::nullopt;
  return CatalogGame::Poster{std::move(*small), std::move(*large)};
}

std::optional<CatalogGame::Banner> parse_banner(const ImageContext& context,
                                                const JsonValue* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  const JsonValue* focus = json_get(*value, "focus");
  const double x = focus_coordinate(focus, "x");
  const double y = focus_coordinate(focus, "y");
  std::optional<CatalogImage> medium = parse_image(context, json_get(*value, "medium"));
  if (!medium) return std::nullopt;
  std::optional<CatalogImage> large = parse_image(context, json_get(*value, "large"));
  if (!large) return std::nullopt;
  return CatalogGame::Banner{std::move(*medium), std::move(*large), x, y};
}

std::vector<CatalogGame::Screenshot> parse_screenshots(const ImageContext& context,
                                                       const JsonValue* value) {
  std::vector<CatalogGame::Screenshot> shots;
  if (value == nullptr || !value->is_array()) return shots;
  shots.reserve(value->as_array().size());
  for (const JsonValue& element : value->as_array()) {
    // Both are parsed even when the first fails: each accepted image enters the index.
    std::optional<CatalogImage> thumb = parse_image(context, json_get(element, "thumb"));
    std::optional<CatalogImage> full = parse_image(context, json_get(element, "full"));
    if (thumb && full) shots.push_back({std::move(*thumb), std::move(*full)});
  }
  return shots;
}

std::optional<std::string> parse_trailer_url(const JsonValue* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view url = value->as_string();
  if (!url.starts_with("https://")) return std::nullopt;
  return std::string(url);
}

}  // namespace qm
