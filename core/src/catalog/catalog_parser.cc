#include "catalog/catalog_parser.h"

#include <unordered_set>
#include <utility>
#include <variant>

#include "ids/ids.h"

namespace qm {

namespace {

constexpr std::uint64_t kDefaultNewBadgeDays = 30;

std::optional<std::string> text_member(const JsonValue& object, std::string_view key) {
  std::optional<std::string_view> text = json_get_str(object, key);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::uint64_t unsigned_member_or(const JsonValue& object, std::string_view key,
                                 std::uint64_t fallback) {
  const JsonValue* v = json_get(object, key);
  return v != nullptr && v->is_unsigned() ? v->as_unsigned() : fallback;
}

JsonValue parse_categories(const JsonValue* value) {
  JsonArray out;
  if (value == nullptr || !value->is_array()) return JsonValue::array();
  for (const JsonValue& element : value->as_array()) {
    const JsonValue* id = json_get(element, "id");
    std::optional<std::string_view> slug = json_get_str(element, "slug");
    if (id == nullptr || !id->is_unsigned() || !slug) continue;
    std::optional<LocalizedText> name = parse_localized_text(json_get(element, "name"));
    if (!name) continue;
    // Duplicated ids or slugs are kept: the page decides what to show.
    out.push_back(to_json(CatalogCategory{id->as_unsigned(), std::string(*slug),
                                          std::move(*name),
                                          unsigned_member_or(element, "position", 0)}));
  }
  return JsonValue::array(std::move(out));
}

std::optional<CatalogGame::Players> parse_players(const JsonValue* value) {
  if (value == nullptr) return std::nullopt;
  const JsonValue* min = json_get(*value, "min");
  const JsonValue* max = json_get(*value, "max");
  if (min == nullptr || max == nullptr || !min->is_unsigned() || !max->is_unsigned()) {
    return std::nullopt;
  }
  return CatalogGame::Players{min->as_unsigned(), max->as_unsigned()};
}

std::optional<std::string> parse_controller_support(const JsonValue* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view text = value->as_string();
  if (text == "partial" || text == "full" || text == "none") return std::string(text);
  return std::nullopt;
}

JsonValue parse_launcher(const JsonValue* launcher) {
  JsonValue latest = JsonValue::null();
  if (launcher != nullptr) {
    std::optional<std::string_view> version = json_get_str(*launcher, "latest_version");
    if (version && is_valid_version(*version)) latest = json_string(*version);
  }
  return json_object({{"latest_version", std::move(latest)}});
}

// Builds one accepted game. The members are read in a fixed order so that the entries left
// in the indexes (images, trailer, release, revoked revisions) follow the document.
CatalogGame parse_game(const JsonValue& element, std::string_view id, LocalizedText title,
                       const ImageContext& images, const MediaUrlRule& media_allowed,
                       Catalog& catalog) {
  CatalogGame game;
  game.id = std::string(id);
  game.title = std::move(title);

  game.poster = parse_poster(images, json_get(element, "poster"));
  game.banner = parse_banner(images, json_get(element, "banner"));
  game.screenshots = parse_screenshots(images, json_get(element, "screenshots"));

  if (std::optional<std::string> trailer = parse_trailer_url(json_get(element, "trailer_url"))) {
    catalog.trailers.insert_or_assign(game.id, std::move(*trailer));
    game.has_trailer = true;
  }

  game.players = parse_players(json_get(element, "players"));
  game.controller_support = parse_controller_support(json_get(element, "controller_support"));

  if (std::optional<ParsedRelease> release =
          parse_release(game.id, media_allowed, json_get(element, "release"))) {
    game.release = std::move(release->summary);
    catalog.releases.insert_or_assign(game.id, std::move(release->release));
  }
  catalog.revoked.insert_or_assign(game.id,
                                   parse_revoked_revisions(json_get(element, "revoked_revisions")));

  game.short_description = parse_localized_text(json_get(element, "short_description"))
                               .value_or(LocalizedText{"", std::nullopt});
  game.description = parse_localized_text(json_get(element, "description"));
  if (const JsonValue* categories = json_get(element, "categories");
      categories != nullptr && categories->is_array()) {
    game.categories = json_u64_list(categories->as_array());
  }
  game.age_rating = text_member(element, "age_rating");
  game.min_requirements = parse_localized_text(json_get(element, "min_requirements"));
  game.release_date = text_member(element, "release_date");
  game.published_at = text_member(element, "published_at").value_or("");
  game.updated_at = text_member(element, "updated_at").value_or("");
  game.position = unsigned_member_or(element, "position", 0);
  return game;
}

}  // namespace

std::optional<Catalog> parse_catalog(std::string_view bytes, const MediaUrlRule& media_allowed,
                                     const ImageUrlBuilder& image_url) {
  JsonParseResult parsed = parse_json_bytes(bytes);
  if (!std::holds_alternative<JsonValue>(parsed)) return std::nullopt;
  const JsonValue& top = std::get<JsonValue>(parsed);
  const JsonValue* schema = json_get(top, "schema");
  if (schema == nullptr || !schema->is_unsigned() || schema->as_unsigned() != 1) {
    return std::nullopt;
  }

  Catalog catalog;
  const ImageContext images{media_allowed, image_url, catalog.images};

  JsonArray games;
  // Views into the parsed input, which outlives this loop: a hash set keeps duplicate
  // detection linear however many games the service lists, and keyed hashing however it
  // chooses their ids.
  std::unordered_set<std::string_view, TextHash> accepted;
  // The containers grow with the games accepted. Reserving by the list's length would let
  // a list of refused elements (a catalog of millions of zeros) claim room for millions of
  // games that never come.
  if (const JsonValue* list = json_get(top, "games"); list != nullptr && list->is_array()) {
    for (const JsonValue& element : list->as_array()) {
      std::optional<std::string_view> id = json_get_str(element, "id");
      if (!id || !is_valid_slug(*id)) continue;
      std::optional<LocalizedText> title = parse_localized_text(json_get(element, "title"));
      if (!title) continue;
      if (!accepted.insert(*id).second) continue;  // the first occurrence wins
      games.push_back(
          to_json(parse_game(element, *id, std::move(*title), images, media_allowed, catalog)));
      catalog.game_ids.emplace_back(*id);
    }
  }

  JsonValue featured = JsonValue::null();
  if (std::optional<std::string_view> id = json_get_str(top, "featured_game_id");
      id && accepted.contains(*id)) {
    featured = json_string(*id);
  }

  JsonObject document;
  document.reserve(7);
  document.emplace_back("schema", JsonValue::unsigned_int(1));
  document.emplace_back("generated_at",
                        JsonValue::string(text_member(top, "generated_at").value_or("")));
  document.emplace_back("new_badge_days", JsonValue::unsigned_int(unsigned_member_or(
                                              top, "new_badge_days", kDefaultNewBadgeDays)));
  document.emplace_back("launcher", parse_launcher(json_get(top, "launcher")));
  document.emplace_back("categories", parse_categories(json_get(top, "categories")));
  document.emplace_back("featured_game_id", std::move(featured));
  document.emplace_back("games", JsonValue::array(std::move(games)));
  catalog.document = JsonValue::object(std::move(document));
  return catalog;
}

}  // namespace qm
