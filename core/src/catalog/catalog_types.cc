#include "catalog/catalog_types.h"

#include <array>
#include <cstddef>
#include <utility>

namespace qm {

namespace {

JsonValue optional_text(std::optional<std::string> text) {
  return text ? JsonValue::string(std::move(*text)) : JsonValue::null();
}

JsonValue optional_localized(std::optional<LocalizedText> text) {
  return text ? to_json(std::move(*text)) : JsonValue::null();
}

// `extra` reserves room for members the caller appends (the banner's "focus").
JsonObject pair_of_images(std::string_view first_key, CatalogImage first,
                          std::string_view second_key, CatalogImage second,
                          std::size_t extra = 0) {
  JsonObject members;
  members.reserve(2 + extra);
  members.emplace_back(std::string(first_key), to_json(std::move(first)));
  members.emplace_back(std::string(second_key), to_json(std::move(second)));
  return members;
}

}  // namespace

std::optional<LocalizedText> parse_localized_text(JsonSpan value) {
  static constexpr std::array<std::string_view, 2> kKeys = {"fr", "en"};
  std::array<JsonSpan, 2> found;
  json_find_members(value, kKeys, found);
  std::optional<std::string> fr = found[0].string_copy();
  if (!fr) return std::nullopt;
  return LocalizedText{std::move(*fr), found[1].string_copy()};
}

JsonValue parse_optional_localized_text(JsonSpan value) {
  return optional_localized(parse_localized_text(value));
}

JsonValue to_json(LocalizedText text) {
  JsonObject members;
  members.reserve(2);
  members.emplace_back("fr", JsonValue::string(std::move(text.fr)));
  members.emplace_back("en", optional_text(std::move(text.en)));
  return JsonValue::object(std::move(members));
}

JsonValue to_json(CatalogImage image) {
  JsonObject members;
  members.reserve(3);
  members.emplace_back("url", JsonValue::string(std::move(image.url)));
  members.emplace_back("width", JsonValue::unsigned_int(image.width));
  members.emplace_back("height", JsonValue::unsigned_int(image.height));
  return JsonValue::object(std::move(members));
}

JsonValue to_json(CatalogCategory category) {
  JsonObject members;
  members.reserve(4);
  members.emplace_back("id", JsonValue::unsigned_int(category.id));
  members.emplace_back("slug", JsonValue::string(std::move(category.slug)));
  members.emplace_back("name", to_json(std::move(category.name)));
  members.emplace_back("position", JsonValue::unsigned_int(category.position));
  return JsonValue::object(std::move(members));
}

JsonValue to_json(CatalogGame::Release release) {
  JsonObject members;
  members.reserve(7);
  members.emplace_back("id", JsonValue::string(std::move(release.id)));
  members.emplace_back("version", JsonValue::string(std::move(release.version)));
  members.emplace_back("revision", JsonValue::unsigned_int(release.revision));
  members.emplace_back("size", JsonValue::unsigned_int(release.size));
  members.emplace_back("unpacked_size", JsonValue::unsigned_int(release.unpacked_size));
  members.emplace_back("published_at", JsonValue::string(std::move(release.published_at)));
  members.emplace_back("notes", optional_localized(std::move(release.notes)));
  return JsonValue::object(std::move(members));
}

JsonValue to_json(CatalogGame game) {
  JsonArray categories;
  categories.reserve(game.categories.size());
  for (std::uint64_t id : game.categories) categories.push_back(JsonValue::unsigned_int(id));

  JsonValue poster = JsonValue::null();
  if (game.poster) {
    poster = JsonValue::object(pair_of_images("small", std::move(game.poster->small), "large",
                                              std::move(game.poster->large)));
  }

  JsonValue banner = JsonValue::null();
  if (game.banner) {
    JsonObject members = pair_of_images("medium", std::move(game.banner->medium), "large",
                                        std::move(game.banner->large), 1);
    members.emplace_back("focus", json_object({{"x", JsonValue::floating(game.banner->focus_x)},
                                               {"y", JsonValue::floating(game.banner->focus_y)}}));
    banner = JsonValue::object(std::move(members));
  }

  JsonArray screenshots;
  screenshots.reserve(game.screenshots.size());
  for (CatalogGame::Screenshot& shot : game.screenshots) {
    screenshots.push_back(JsonValue::object(
        pair_of_images("thumb", std::move(shot.thumb), "full", std::move(shot.full))));
  }

  JsonValue players = JsonValue::null();
  if (game.players) {
    players = json_object({{"min", JsonValue::unsigned_int(game.players->min)},
                           {"max", JsonValue::unsigned_int(game.players->max)}});
  }

  JsonObject members;
  members.reserve(18);
  members.emplace_back("id", JsonValue::string(std::move(game.id)));
  members.emplace_back("title", to_json(std::move(game.title)));
  members.emplace_back("short_description", to_json(std::move(game.short_description)));
  members.emplace_back("description", optional_localized(std::move(game.description)));
  members.emplace_back("categories", JsonValue::array(std::move(categories)));
  members.emplace_back("poster", std::move(poster));
  members.emplace_back("banner", std::move(banner));
  members.emplace_back("screenshots", JsonValue::array(std::move(screenshots)));
  members.emplace_back("has_trailer", JsonValue::boolean(game.has_trailer));
  members.emplace_back("players", std::move(players));
  members.emplace_back("controller_support", optional_text(std::move(game.controller_support)));
  members.emplace_back("age_rating", optional_text(std::move(game.age_rating)));
  members.emplace_back("min_requirements", optional_localized(std::move(game.min_requirements)));
  members.emplace_back("release_date", optional_text(std::move(game.release_date)));
  members.emplace_back("published_at", JsonValue::string(std::move(game.published_at)));
  members.emplace_back("updated_at", JsonValue::string(std::move(game.updated_at)));
  members.emplace_back("position", JsonValue::unsigned_int(game.position));
  members.emplace_back("release", game.release ? to_json(std::move(*game.release))
                                               : JsonValue::null());
  return JsonValue::object(std::move(members));
}

}  // namespace qm
