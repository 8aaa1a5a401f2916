#include "catalog/catalog_parser.h"

#include <array>
#include <deque>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ids/ids.h"
#include "json/json_cursor.h"

namespace qm {

namespace {

constexpr std::uint64_t kDefaultNewBadgeDays = 30;

// The largest category id the page can hold exactly: its numbers are doubles, where 2^53 and
// 2^53 + 1 are the same value, so two larger ids could become one and a filter would list
// another category's games. A larger id is refused like any malformed one.
constexpr std::uint64_t kMaxCategoryId = (std::uint64_t{1} << 53U) - 1U;

std::optional<std::uint64_t> category_id(JsonSpan value) {
  std::optional<std::uint64_t> id = value.unsigned_value();
  if (id && *id > kMaxCategoryId) return std::nullopt;
  return id;
}

// A game's category ids: the unsigned integers of the list that are valid category ids.
std::vector<std::uint64_t> parse_category_ids(JsonSpan list) {
  std::vector<std::uint64_t> ids = json_span_u64_list(list);
  std::erase_if(ids, [](std::uint64_t id) { return id > kMaxCategoryId; });
  return ids;
}

// The members of the service's game object that the parser reads; every other member is
// skipped without being converted.
enum GameMember : std::size_t {
  kId,
  kTitle,
  kShortDescription,
  kDescription,
  kCategories,
  kPoster,
  kBanner,
  kScreenshots,
  kTrailerUrl,
  kPlayers,
  kControllerSupport,
  kAgeRating,
  kMinRequirements,
  kReleaseDate,
  kPublishedAt,
  kUpdatedAt,
  kPosition,
  kRelease,
  kRevokedRevisions,
  kGameMemberCount
};
constexpr std::array<std::string_view, kGameMemberCount> kGameKeys = {"id",
                                                                      "title",
                                                                      "short_description",
                                                                      "description",
                                                                      "categories",
                                                                      "poster",
                                                                      "banner",
                                                                      "screenshots",
                                                                      "trailer_url",
                                                                      "players",
                                                                      "controller_support",
                                                                      "age_rating",
                                                                      "min_requirements",
                                                                      "release_date",
                                                                      "published_at",
                                                                      "updated_at",
                                                                      "position",
                                                                      "release",
                                                                      "revoked_revisions"};
using GameMembers = std::array<JsonSpan, kGameMemberCount>;

// The members of the top-level object that the parser reads.
enum TopMember : std::size_t {
  kSchema,
  kGeneratedAt,
  kNewBadgeDays,
  kLauncher,
  kCategoryList,
  kFeaturedGameId,
  kGames,
  kTopMemberCount
};
constexpr std::array<std::string_view, kTopMemberCount> kTopKeys = {
    "schema", "generated_at", "new_badge_days", "launcher", "categories", "featured_game_id", "games"};

JsonValue parse_categories(JsonSpan list) {
  static constexpr std::array<std::string_view, 4> kKeys = {"id", "slug", "name", "position"};
  JsonArray out;
  JsonElements elements(list);
  while (elements.next()) {
    std::array<JsonSpan, 4> member;
    json_find_members(elements.value(), kKeys, member);
    std::optional<std::uint64_t> id = category_id(member[0]);
    std::optional<std::string> slug = member[1].string_copy();
    if (!id || !slug) continue;
    std::optional<LocalizedText> name = parse_localized_text(member[2]);
    if (!name) continue;
    // Duplicated ids or slugs are kept: the page decides what to show.
    out.push_back(
        to_json(CatalogCategory{*id, std::move(*slug), std::move(*name), member[3].unsigned_value().value_or(0)}));
  }
  return JsonValue::array(std::move(out));
}

std::optional<CatalogGame::Players> parse_players(JsonSpan value) {
  static constexpr std::array<std::string_view, 2> kKeys = {"min", "max"};
  std::array<JsonSpan, 2> member;
  json_find_members(value, kKeys, member);
  std::optional<std::uint64_t> min = member[0].unsigned_value();
  std::optional<std::uint64_t> max = member[1].unsigned_value();
  if (!min || !max) return std::nullopt;
  return CatalogGame::Players{*min, *max};
}

std::optional<std::string> parse_controller_support(JsonSpan value) {
  std::optional<std::string> text = value.string_copy();
  if (text && (*text == "partial" || *text == "full" || *text == "none")) return text;
  return std::nullopt;
}

JsonValue parse_launcher(JsonSpan launcher) {
  JsonValue latest = JsonValue::null();
  std::optional<std::string> version = json_span_get(launcher, "latest_version").string_copy();
  if (version && is_valid_version(*version)) latest = JsonValue::string(*version);
  return json_object({{"latest_version", std::move(latest)}});
}

// Builds one accepted game. The members are read in a fixed order so that the entries left
// in the indexes (images, trailer, release, revoked revisions) follow the document.
CatalogGame parse_game(const GameMembers& member, std::string id, LocalizedText title, const ImageContext& images,
                       const MediaUrlRule& media_allowed, Catalog& catalog) {
  CatalogGame game;
  game.id = std::move(id);
  game.title = std::move(title);

  game.poster = parse_poster(images, member[kPoster]);
  game.banner = parse_banner(images, member[kBanner]);
  game.screenshots = parse_screenshots(images, member[kScreenshots]);

  if (std::optional<std::string> trailer = parse_trailer_url(member[kTrailerUrl])) {
    catalog.trailers.insert_or_assign(game.id, std::move(*trailer));
    game.has_trailer = true;
  }

  game.players = parse_players(member[kPlayers]);
  game.controller_support = parse_controller_support(member[kControllerSupport]);

  if (std::optional<ParsedRelease> release = parse_release(game.id, media_allowed, member[kRelease])) {
    game.release = std::move(release->summary);
    catalog.releases.insert_or_assign(game.id, std::move(release->release));
  }
  catalog.revoked.insert_or_assign(game.id, parse_revoked_revisions(member[kRevokedRevisions]));

  game.short_description = parse_localized_text(member[kShortDescription]).value_or(LocalizedText{"", std::nullopt});
  game.description = parse_localized_text(member[kDescription]);
  game.categories = parse_category_ids(member[kCategories]);
  game.age_rating = member[kAgeRating].string_copy();
  game.min_requirements = parse_localized_text(member[kMinRequirements]);
  game.release_date = member[kReleaseDate].string_copy();
  game.published_at = member[kPublishedAt].string_copy().value_or("");
  game.updated_at = member[kUpdatedAt].string_copy().value_or("");
  game.position = member[kPosition].unsigned_value().value_or(0);
  return game;
}

// The ids of the games accepted so far, for the first-occurrence rule. The set holds views:
// into the catalog text for ids written without escapes (the text outlives the parse), into
// `decoded` for the rare id that holds one (a deque never moves what it holds).
class AcceptedIds {
 public:
  // False when the id was already accepted.
  bool insert(std::string_view id, bool points_into_text) {
    if (set_.contains(id)) return false;
    if (!points_into_text) id = decoded_.emplace_back(id);
    set_.insert(id);
    return true;
  }
  bool contains(std::string_view id) const { return set_.contains(id); }

 private:
  // Keyed hashing: the service chooses the ids.
  std::unordered_set<std::string_view, IndexHash> set_;
  std::deque<std::string> decoded_;
};

bool within(std::string_view inner, std::string_view outer) {
  return !inner.empty() && inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

}  // namespace

std::optional<Catalog> parse_catalog(std::string_view bytes, const MediaUrlRule& media_allowed,
                                     const ImageUrlBuilder& image_url) {
  // The whole text is checked first, without building it; from then on it is read in place
  // and only the members the catalog uses are converted, one game at a time, so the peak
  // memory is the result's and not a tree of the whole document.
  if (validate_json_bytes(bytes)) return std::nullopt;
  const JsonSpan top = JsonSpan::document(bytes);
  std::array<JsonSpan, kTopMemberCount> member;
  json_find_members(top, kTopKeys, member);
  if (member[kSchema].unsigned_value() != std::optional<std::uint64_t>(1)) return std::nullopt;

  Catalog catalog;
  const ImageContext images{media_allowed, image_url, catalog.images};

  JsonArray games;
  AcceptedIds accepted;
  // The containers grow with the games accepted. Reserving by the list's length would let
  // a list of refused elements (a catalog of millions of zeros) claim room for millions of
  // games that never come.
  JsonElements elements(member[kGames]);
  std::string id_scratch;
  GameMembers game;
  while (elements.next()) {
    const JsonSpan element = elements.value();
    // Elements that are not objects hold none of the members read below.
    if (!element.is_object()) continue;
    json_find_members(element, kGameKeys, game);
    std::optional<std::string_view> id = game[kId].string_view(id_scratch);
    if (!id || !is_valid_slug(*id)) continue;
    std::optional<LocalizedText> title = parse_localized_text(game[kTitle]);
    if (!title) continue;
    if (!accepted.insert(*id, within(*id, bytes))) continue;  // the first occurrence wins
    catalog.game_ids.emplace_back(*id);
    games.push_back(to_json(parse_game(game, std::string(*id), std::move(*title), images, media_allowed, catalog)));
  }

  JsonValue featured = JsonValue::null();
  std::string featured_scratch;
  if (std::optional<std::string_view> id = member[kFeaturedGameId].string_view(featured_scratch);
      id && accepted.contains(*id)) {
    featured = json_string(*id);
  }

  JsonObject document;
  document.reserve(7);
  document.emplace_back("schema", JsonValue::unsigned_int(1));
  document.emplace_back("generated_at", JsonValue::string(member[kGeneratedAt].string_copy().value_or("")));
  document.emplace_back("new_badge_days",
                        JsonValue::unsigned_int(member[kNewBadgeDays].unsigned_value().value_or(kDefaultNewBadgeDays)));
  document.emplace_back("launcher", parse_launcher(member[kLauncher]));
  document.emplace_back("categories", parse_categories(member[kCategoryList]));
  document.emplace_back("featured_game_id", std::move(featured));
  document.emplace_back("games", JsonValue::array(std::move(games)));
  catalog.document = JsonValue::object(std::move(document));
  return catalog;
}

}  // namespace qm
