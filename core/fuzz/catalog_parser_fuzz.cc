// Parses arbitrary bytes as a catalog. Beyond "no crash, no hang, no sanitizer report", a
// catalog that is accepted must hold together: its document writes as JSON that reads back
// as the same value, its id list matches its games, and every image id is the digest of the
// source address it indexes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "catalog/catalog_parser.h"
#include "json/json.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A short origin so that mutated inputs reach the image and release paths often.
  const qm::MediaUrlRule rule = [](std::string_view url) { return qm::media_url_allowed("https://s", url); };
  std::size_t built = 0;
  const qm::ImageUrlBuilder builder = [&built](std::string_view id) {
    ++built;
    return "qmasset://localhost/" + std::string(id);
  };

  std::optional<qm::Catalog> catalog = qm::parse_catalog(bytes, rule, builder);
  if (!catalog) return 0;

  const std::string text = qm::json_to_string(catalog->document);
  qm::JsonParseResult again = qm::parse_json_bytes(text);
  require(std::holds_alternative<qm::JsonValue>(again));
  require(std::get<qm::JsonValue>(again) == catalog->document);

  const qm::JsonValue* games = qm::json_get(catalog->document, "games");
  require(games != nullptr && games->is_array());
  require(games->as_array().size() == catalog->game_ids.size());
  require(catalog->revoked.size() == catalog->game_ids.size());
  require(catalog->images.size() <= built);
  // Each listed game agrees with the indexes: same id order, a trailer entry exactly when
  // "has_trailer" is true, a release entry exactly when "release" is not null.
  for (std::size_t i = 0; i < catalog->game_ids.size(); ++i) {
    const qm::JsonValue& game = games->as_array()[i];
    const std::string& id = catalog->game_ids[i];
    require(qm::json_get_str(game, "id") == std::optional<std::string_view>(id));
    const qm::JsonValue* has_trailer = qm::json_get(game, "has_trailer");
    require(has_trailer != nullptr && has_trailer->is_bool() &&
            has_trailer->as_bool() == catalog->trailers.contains(id));
    const qm::JsonValue* release = qm::json_get(game, "release");
    require(release != nullptr && release->is_null() != catalog->releases.contains(id));
    require(catalog->revoked.contains(id));
  }
  for (const auto& [id, source] : catalog->images) {
    require(id == qm::catalog_image_id(source));
    require(rule(source));
  }
  for (const auto& [game_id, release] : catalog->releases) {
    require(release.game_id == game_id && release.revision != 0 && rule(release.download_url));
  }
  return 0;
}
