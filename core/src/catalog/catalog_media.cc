#include "catalog/catalog_media.h"

#include <algorithm>
#include <array>
#include <utility>

#include "digest/digest.h"
#include "ids/ids.h"
#include "net/net.h"

namespace qm {

namespace {

// A focus coordinate: any JSON number read as a float, else the middle; clamped to 0..1.
// The number is read by the JSON reader itself so that every form ("-0", 1e400, twenty
// digits) gives the float it always gave.
double focus_coordinate(JsonSpan v) {
  double x = 0.5;
  if (v.is_number()) {
    const JsonValue number = v.materialize();
    if (number.is_unsigned()) {
      x = static_cast<double>(number.as_unsigned());
    } else if (number.is_negative()) {
      x = static_cast<double>(number.as_negative());
    } else if (number.is_float()) {
      x = number.as_float();
    }
  }
  return std::clamp(x, 0.0, 1.0);
}

// Two images of one object (a poster's "small" and "large", a banner's "medium" and "large",
// a screenshot's "thumb" and "full"): the first and second member values.
std::array<JsonSpan, 2> image_pair(JsonSpan value, std::string_view first, std::string_view second) {
  const std::array<std::string_view, 2> keys = {first, second};
  std::array<JsonSpan, 2> found;
  json_find_members(value, keys, found);
  return found;
}

}  // namespace

bool media_url_allowed(std::string_view origin, std::string_view address) {
  // One rule for the catalog and the transport: an image or archive the parser accepts is
  // one the transport will agree to fetch.
  return is_under_origin(origin, address);
}

std::string catalog_image_id(std::string_view source_address) { return hex_lower(sha256(source_address)); }

std::optional<CatalogImage> parse_image(const ImageContext& context, JsonSpan value) {
  static constexpr std::array<std::string_view, 3> kKeys = {"url", "width", "height"};
  std::array<JsonSpan, 3> found;
  json_find_members(value, kKeys, found);
  std::string scratch;
  std::optional<std::string_view> source = found[0].string_view(scratch);
  if (!source || !context.allowed || !context.page_url || !context.allowed(*source)) {
    return std::nullopt;
  }
  std::string id = catalog_image_id(*source);
  CatalogImage image;
  image.url = context.page_url(id);
  context.images.insert_or_assign(std::move(id), std::string(*source));
  image.width = found[1].unsigned_value().value_or(0);
  image.height = found[2].unsigned_value().value_or(0);
  return image;
}

std::optional<CatalogGame::Poster> parse_poster(const ImageContext& context, JsonSpan value) {
  const auto [small_value, large_value] = image_pair(value, "small", "large");
  std::optional<CatalogImage> small = parse_image(context, small_value);
  if (!small) return std::nullopt;
  std::optional<CatalogImage> large = parse_image(context, large_value);
  if (!large) return std::nullopt;
  return CatalogGame::Poster{std::move(*small), std::move(*large)};
}

std::optional<CatalogGame::Banner> parse_banner(const ImageContext& context, JsonSpan value) {
  static constexpr std::array<std::string_view, 3> kKeys = {"medium", "large", "focus"};
  std::array<JsonSpan, 3> found;
  json_find_members(value, kKeys, found);
  static constexpr std::array<std::string_view, 2> kAxes = {"x", "y"};
  std::array<JsonSpan, 2> axes;
  json_find_members(found[2], kAxes, axes);
  const double x = focus_coordinate(axes[0]);
  const double y = focus_coordinate(axes[1]);
  std::optional<CatalogImage> medium = parse_image(context, found[0]);
  if (!medium) return std::nullopt;
  std::optional<CatalogImage> large = parse_image(context, found[1]);
  if (!large) return std::nullopt;
  return CatalogGame::Banner{std::move(*medium), std::move(*large), x, y};
}

std::vector<CatalogGame::Screenshot> parse_screenshots(const ImageContext& context, JsonSpan value) {
  std::vector<CatalogGame::Screenshot> shots;
  JsonElements elements(value);
  while (elements.next()) {
    const auto [thumb_value, full_value] = image_pair(elements.value(), "thumb", "full");
    // Both are parsed even when the first fails: each accepted image enters the index.
    std::optional<CatalogImage> thumb = parse_image(context, thumb_value);
    std::optional<CatalogImage> full = parse_image(context, full_value);
    if (thumb && full) shots.push_back({std::move(*thumb), std::move(*full)});
  }
  return shots;
}

std::optional<std::string> parse_trailer_url(JsonSpan value) {
  std::optional<std::string> url = value.string_copy();
  if (!url || !url->starts_with("https://")) return std::nullopt;
  return url;
}

}  // namespace qm
