/*
 * Writes the catalog's structs as JSON and reads the two-language texts they hold. Larger objects
 * are built from smaller ones: the game's writer calls those for its texts, images and release,
 * and image pairs share one helper. An absent optional value is written as an explicit null
 * instead of being left out, so an object keeps the same members whatever the game lacks. Members
 * come out in the order they are appended, so moving an emplace_back line changes the document the
 * page receives.
 */
#include "catalog/catalog_types.h"

#include <array>
#include <cstddef>
#include <utility>

namespace qm {

namespace {

// Null stands for an absent text only; a text that is present but empty stays an empty string.
JsonValue optional_text(const std::optional<std::string>& text) {
  return text ? JsonValue::string(*text) : JsonValue::null();
}

JsonValue optional_localized(const std::optional<LocalizedText>& text) {
  return text ? to_json(*text) : JsonValue::null();
}

// `extra` reserves room for members the caller appends (the banner's "focus").
JsonObject pair_of_images(std::string_view first_key, const CatalogImage& first, std::string_view second_key,
                          const CatalogImage& second, std::size_t extra = 0) {
  JsonObject members;
  // Covers the two images and whatever the caller appends, so the later append need not
  // reallocate.
  members.reserve(2 + extra);
  members.emplace_back(std::string(first_key), to_json(first));
  members.emplace_back(std::string(second_key), to_json(second));
  return members;
}

}  // namespace

std::optional<LocalizedText> parse_localized_text(JsonSpan value) {
  // This order decides the indexes below: found[0] is the French text, found[1] the English one.
  static constexpr std::array<std::string_view, 2> kKeys = {"fr", "en"};
  std::array<JsonSpan, 2> found;
  json_find_members(value, kKeys, found);
  std::optional<std::string> fr = found[0].string_copy();
  // French is the required language: {"en": "Hi"} alone gives nothing, while {"fr": "Salut"} gives
  // a text without English.
  if (!fr) return std::nullopt;
  return LocalizedText{std::move(*fr), found[1].string_copy()};
}

// Parses and writes back instead of passing the input through, so unknown members are dropped and
// "en" is present even when the input lacked it: {"fr": "Jeu"} becomes {"fr": "Jeu", "en": null}.
JsonValue parse_optional_localized_text(JsonSpan value) { return optional_localized(parse_localized_text(value)); }

JsonValue to_json(const LocalizedText& text) {
  JsonObject members;
  members.reserve(2);
  members.emplace_back("fr", JsonValue::string(text.fr));
  members.emplace_back("en", optional_text(text.en));
  return JsonValue::object(std::move(members));
}

JsonValue to_json(const CatalogImage& image) {
  JsonObject members;
  members.reserve(3);
  members.emplace_back("url", JsonValue::string(image.url));
  members.emplace_back("width", JsonValue::unsigned_int(image.width));
  members.emplace_back("height", JsonValue::unsigned_int(image.height));
  return JsonValue::object(std::move(members));
}

JsonValue to_json(const CatalogCategory& category) {
  JsonObject members;
  members.reserve(4);
  members.emplace_back("id", JsonValue::unsigned_int(category.id));
  members.emplace_back("slug", JsonValue::string(category.slug));
  members.emplace_back("name", to_json(category.name));
  members.emplace_back("position", JsonValue::unsigned_int(category.position));
  return JsonValue::object(std::move(members));
}

JsonValue to_json(const CatalogGame::Release& release) {
  JsonObject members;
  members.reserve(7);
  members.emplace_back("id", JsonValue::string(release.id));
  members.emplace_back("version", JsonValue::string(release.version));
  members.emplace_back("revision", JsonValue::unsigned_int(release.revision));
  members.emplace_back("size", JsonValue::unsigned_int(release.size));
  // Written as a plain number, so a size the catalog did not give reaches the page as 0, not as
  // null.
  members.emplace_back("unpacked_size", JsonValue::unsigned_int(release.unpacked_size));
  members.emplace_back("published_at", JsonValue::string(release.published_at));
  members.emplace_back("notes", optional_localized(release.notes));
  return JsonValue::object(std::move(members));
}

// The nested values are built first and then moved into the member list, which keeps the list
// below a plain statement of the document's order.
JsonValue to_json(const CatalogGame& game) {
  JsonArray categories;
  categories.reserve(game.categories.size());
  for (std::uint64_t id : game.categories) categories.push_back(JsonValue::unsigned_int(id));

  JsonValue poster = JsonValue::null();
  if (game.poster) {
    poster = JsonValue::object(pair_of_images("small", game.poster->small, "large", game.poster->large));
  }

  JsonValue banner = JsonValue::null();
  if (game.banner) {
    // The helper returns bare members, not a finished value, so that "focus" can still follow
    // "medium" and "large" before the object is closed.
    JsonObject members = pair_of_images("medium", game.banner->medium, "large", game.banner->large, 1);
    members.emplace_back("focus", json_object({{"x", JsonValue::floating(game.banner->focus_x)},
                                               {"y", JsonValue::floating(game.banner->focus_y)}}));
    banner = JsonValue::object(std::move(members));
  }

  // Unlike the poster and banner, missing screenshots give an empty array and not null, so the
  // page can loop over the member without a test.
  JsonArray screenshots;
  screenshots.reserve(game.screenshots.size());
  for (const CatalogGame::Screenshot& shot : game.screenshots) {
    screenshots.push_back(JsonValue::object(pair_of_images("thumb", shot.thumb, "full", shot.full)));
  }

  JsonValue players = JsonValue::null();
  if (game.players) {
    players = json_object(
        {{"min", JsonValue::unsigned_int(game.players->min)}, {"max", JsonValue::unsigned_int(game.players->max)}});
  }

  JsonObject members;
  // Equals the number of members appended below. It only sizes the storage: a new member without a
  // higher count costs a reallocation, not a wrong document.
  members.reserve(18);
  members.emplace_back("id", JsonValue::string(game.id));
  members.emplace_back("title", to_json(game.title));
  members.emplace_back("short_description", to_json(game.short_description));
  members.emplace_back("description", optional_localized(game.description));
  members.emplace_back("categories", JsonValue::array(std::move(categories)));
  members.emplace_back("poster", std::move(poster));
  members.emplace_back("banner", std::move(banner));
  members.emplace_back("screenshots", JsonValue::array(std::move(screenshots)));
  members.emplace_back("has_trailer", JsonValue::boolean(game.has_trailer));
  members.emplace_back("players", std::move(players));
  members.emplace_back("controller_support", optional_text(game.controller_support));
  members.emplace_back("age_rating", optional_text(game.age_rating));
  members.emplace_back("min_requirements", optional_localized(game.min_requirements));
  members.emplace_back("release_date", optional_text(game.release_date));
  members.emplace_back("published_at", JsonValue::string(game.published_at));
  members.emplace_back("updated_at", JsonValue::string(game.updated_at));
  members.emplace_back("position", JsonValue::unsigned_int(game.position));
  members.emplace_back("release", game.release ? to_json(*game.release) : JsonValue::null());
  return JsonValue::object(std::move(members));
}

}  // namespace qm
