// The catalog document: schema strictness, document-level members, categories, which games
// are accepted, and the defaults each game member falls back to.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "catalog/catalog_parser.h"
#include "catalog_parse.h"
#include "json/json.h"
#include "json_colliding_keys.h"

namespace qm {
namespace {

using testing::kServiceOrigin;
using testing::parse_catalog_text;

// Feeds literal JSON texts to the catalog parser and compares what it returns, serialized back to
// text, with exact expected strings. Each test goes through parse_catalog_text, whose empty
// optional means the whole document was refused, so a test asserts the optional before reading the
// catalog. The helpers wrap game texts in a minimal valid catalog, reach the resulting game list,
// and print a looked-up member. A missing member prints as "<absent>", which keeps it distinct
// from a member holding JSON null. The tests share no state and can run in any order.
std::string text_of(const JsonValue* value) { return value ? json_to_string(*value) : "<absent>"; }

// A catalog holding the given game objects (JSON texts) and nothing else.
std::string catalog_of(const std::vector<std::string>& games) {
  // The texts are pasted in verbatim, with no escaping or checking, so a test can also pass an
  // element that is not an object, such as a bare string.
  std::string out = R"({"schema":1,"games":[)";
  // The comma goes before every element but the first: two texts give [a,b], and an empty vector
  // gives [].
  for (std::size_t i = 0; i < games.size(); ++i) out += (i ? "," : "") + games[i];
  return out + "]}";
}

// The lookup is dereferenced unchecked, which relies on the parser writing "games" even when the
// input has none. The reference points into the catalog, so the catalog must outlive it.
const JsonValue& games_of(const Catalog& catalog) { return *json_get(catalog.document, "games"); }

TEST(CatalogSchema, OnlyTheUnsignedOneIsAccepted) {
  // Every entry must refuse the whole document, not fall back to a default. 1.0 equals 1 in value
  // but is refused because it is not written as an integer. A repeated "schema" is refused even
  // though both copies agree.
  const char* refused[] = {
      R"({"schema":2})",
      R"({"schema":"1"})",
      R"({"schema":1.0})",
      R"({"schema":-1})",
      R"({"schema":null})",
      R"({})",
      R"([{"schema":1}])",
      "1",
      "",
      "not json",
      R"({"schema":1} x)",
      R"({"schema":1,"schema":1})",
      "{\"schema\":1,\"generated_at\":\"\xff\"}",  // not UTF-8
  };
  for (const char* text : refused) EXPECT_FALSE(parse_catalog_text(text).has_value()) << text;
  EXPECT_TRUE(parse_catalog_text(R"({"schema":1})").has_value());
  // Whitespace around the object is fine, whereas the stray x after the object in the list above
  // is not.
  EXPECT_TRUE(parse_catalog_text(" {\"schema\":1}\r\n").has_value());
}

TEST(CatalogDocument, SchemaAloneGivesTheDefaults) {
  std::optional<Catalog> c = parse_catalog_text(R"({"schema":1})");
  ASSERT_TRUE(c);
  // Comparing the full text pins the member order as well as the defaults, so adding or moving a
  // document member means updating this string.
  EXPECT_EQ(json_to_string(c->document),
            R"({"schema":1,"generated_at":"","new_badge_days":30,"launcher":{"latest_version":null},)"
            R"("categories":[],"featured_game_id":null,"games":[]})");
  EXPECT_TRUE(c->game_ids.empty());
  EXPECT_TRUE(c->releases.empty() && c->revoked.empty() && c->trailers.empty() && c->images.empty());
}

TEST(CatalogDocument, MembersAreWrittenInTheFixedOrderWhateverTheInputOrder) {
  // The input runs nearly backwards, with "schema" last, and the category's own members are
  // reversed too. "unknown" and the launcher's "other" must vanish. The game gives only id and
  // title, so the expected text also shows the default of every other game member.
  std::optional<Catalog> c = parse_catalog_text(R"({
    "games": [{"id":"a","title":{"fr":"A"}}],
    "featured_game_id": "a",
    "unknown": [1, 2],
    "categories": [{"position":2,"name":{"en":"Action","fr":"Action FR"},"slug":"action","id":4}],
    "launcher": {"latest_version":"1.4.0","other":true},
    "new_badge_days": 14,
    "generated_at": "2025-01-02T03:04:05Z",
    "schema": 1
  })");
  ASSERT_TRUE(c);
  EXPECT_EQ(json_to_string(c->document),
            R"({"schema":1,"generated_at":"2025-01-02T03:04:05Z","new_badge_days":14,)"
            R"("launcher":{"latest_version":"1.4.0"},)"
            R"("categories":[{"id":4,"slug":"action","name":{"fr":"Action FR","en":"Action"},"position":2}],)"
            R"("featured_game_id":"a","games":[{"id":"a","title":{"fr":"A","en":null},)"
            R"("short_description":{"fr":"","en":null},"description":null,"categories":[],)"
            R"("poster":null,"banner":null,"screenshots":[],"has_trailer":false,"players":null,)"
            R"("controller_support":null,"age_rating":null,"min_requirements":null,)"
            R"("release_date":null,"published_at":"","updated_at":"","position":0,"release":null}]})");
}

TEST(CatalogDocument, TopLevelMembersFallBackOneByOne) {
  struct Case {
    std::string member;  // inserted after "schema":1
    std::string key;
    std::string expected;
  };
  // Zero is a valid number of days and is kept, while -1, 7.0 and "7" all give the default 30. A
  // launcher version with two parts ("1.0") becomes null, but a pre-release suffix is accepted.
  // "ghost" becomes null because these documents have no games.
  const Case cases[] = {
      {R"("new_badge_days":0)", "new_badge_days", "0"},
      {R"("new_badge_days":-1)", "new_badge_days", "30"},
      {R"("new_badge_days":7.0)", "new_badge_days", "30"},
      {R"("new_badge_days":"7")", "new_badge_days", "30"},
      {R"("generated_at":5)", "generated_at", R"("")"},
      {R"("generated_at":null)", "generated_at", R"("")"},
      {R"("launcher":{"latest_version":"2.0.1-beta.1"})", "launcher", R"({"latest_version":"2.0.1-beta.1"})"},
      {R"("launcher":{"latest_version":"1.0"})", "launcher", R"({"latest_version":null})"},
      {R"("launcher":{"latest_version":3})", "launcher", R"({"latest_version":null})"},
      {R"("launcher":"1.0.0")", "launcher", R"({"latest_version":null})"},
      {R"("launcher":null)", "launcher", R"({"latest_version":null})"},
      {R"("categories":{"id":1})", "categories", "[]"},
      {R"("games":{"id":"a"})", "games", "[]"},
      {R"("featured_game_id":"ghost")", "featured_game_id", "null"},
      {R"("featured_game_id":1)", "featured_game_id", "null"},
  };
  for (const Case& k : cases) {
    std::optional<Catalog> c = parse_catalog_text(R"({"schema":1,)" + k.member + "}");
    // A bad member other than "schema" costs only its own value; the document itself must still
    // parse.
    ASSERT_TRUE(c) << k.member;
    EXPECT_EQ(text_of(json_get(c->document, k.key)), k.expected) << k.member;
  }
}

TEST(CatalogDocument, CategoriesNeedIdSlugAndName) {
  // An element is dropped when its id is not an unsigned integer, its slug is missing, or its name
  // has no French text. An empty slug is enough, and a bad "en" or "position" only falls back to
  // null or 0. Ids stop at 2^53 - 1 = 9007199254740991, so the next integer is already dropped. Of
  // the 14 elements 4 remain, among them both with id 1: unlike games, categories are not
  // deduplicated.
  std::optional<Catalog> c = parse_catalog_text(R"({"schema":1,"categories":[
    {"id":1,"slug":"rpg","name":{"fr":"JDR"},"position":3},
    {"id":2,"name":{"fr":"Sans slug"}},
    {"id":"3","slug":"s","name":{"fr":"Id texte"}},
    {"id":-4,"slug":"s","name":{"fr":"Id négatif"}},
    {"id":5,"slug":"s","name":{"en":"No French"}},
    {"id":6,"slug":"","name":{"fr":"Sans position","en":7},"position":-1},
    {"id":1,"slug":"rpg","name":{"fr":"Doublon"}},
    {"id":9007199254740991,"slug":"max","name":{"fr":"Plus grand id exact"}},
    {"id":9007199254740992,"slug":"big","name":{"fr":"Trop grand"}},
    {"id":9007199254740993,"slug":"bigger","name":{"fr":"Trop grand aussi"}},
    {"id":18446744073709551615,"slug":"max64","name":{"fr":"Plus grand entier"}},
    "not an object", null, 7
  ]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(text_of(json_get(c->document, "categories")),
            R"([{"id":1,"slug":"rpg","name":{"fr":"JDR","en":null},"position":3},)"
            R"({"id":6,"slug":"","name":{"fr":"Sans position","en":null},"position":0},)"
            R"({"id":1,"slug":"rpg","name":{"fr":"Doublon","en":null},"position":0},)"
            R"({"id":9007199254740991,"slug":"max","name":{"fr":"Plus grand id exact","en":null},"position":0}])");
}

TEST(CatalogGames, AcceptanceByIdAndTitle) {
  // An id can be refused for an uppercase letter, a leading hyphen, or for being a reserved name
  // such as "con", a Windows device name. A title needs a French text; a bad English one only
  // becomes null.
  std::optional<Catalog> c = parse_catalog_text(catalog_of({
      R"({"id":"Upper","title":{"fr":"Majuscule"}})",
      R"({"id":"no-title"})",
      R"({"id":"english-only","title":{"en":"x"}})",
      R"({"id":"title-text","title":"x"})",
      R"({"id":7,"title":{"fr":"Id nombre"}})",
      R"({"id":"con","title":{"fr":"Nom réservé"}})",
      R"({"id":"-a","title":{"fr":"Tiret"}})",
      R"("just text")",
      R"({"id":"late","title":{"en":"first copy is invalid"}})",
      R"({"id":"ok-1","title":{"fr":"Premier","en":5},"position":1})",
      R"({"id":"ok-1","title":{"fr":"Second"},"position":2})",
      R"({"id":"late","title":{"fr":"Valide"}})",
  }));
  ASSERT_TRUE(c);
  // The order is that of acceptance: "late" is listed before "ok-1", but its first copy is
  // refused, so its place comes from the later valid copy.
  EXPECT_EQ(c->game_ids, (std::vector<std::string>{"ok-1", "late"}));
  const JsonArray& games = games_of(*c).as_array();
  // This has to stop the test on failure, since the lines below index elements 0 and 1.
  ASSERT_EQ(games.size(), 2u);
  // The first occurrence wins and keeps its own data.
  EXPECT_EQ(text_of(json_get(games[0], "title")), R"({"fr":"Premier","en":null})");
  EXPECT_EQ(text_of(json_get(games[0], "position")), "1");
  // A rejected element does not count as an earlier occurrence.
  EXPECT_EQ(text_of(json_get(games[1], "title")), R"({"fr":"Valide","en":null})");
  // Accepted games get an entry here even when they list no revoked revisions, so the size matches
  // the number of games.
  EXPECT_EQ(c->revoked.size(), 2u);
}

TEST(CatalogGames, ManyDuplicatesKeepTheFirstOfEach) {
  std::vector<std::string> games;
  // Whole rounds follow each other, so the copies of g0 sit at indexes 0, 500 and 1000. The title
  // names the round, which shows which copy survived: only r0 may.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 500; ++i) {
      games.push_back(R"({"id":"g)" + std::to_string(i) + R"(","title":{"fr":"r)" + std::to_string(round) + R"("}})");
    }
  }
  std::optional<Catalog> c = parse_catalog_text(catalog_of(games));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->game_ids.size(), 500u);
  EXPECT_EQ(c->game_ids[499], "g499");
  for (const JsonValue& g : games_of(*c).as_array()) {
    // An assertion rather than an expectation, so a broken rule reports one failure instead of up
    // to 500.
    ASSERT_EQ(text_of(json_get(g, "title")), R"({"fr":"r0","en":null})");
  }
}

// A game object holding 65,536 members whose names share one unkeyed hash (a 2 MiB catalog)
// is read as fast as any other: tens of milliseconds, where an unkeyed table took minutes.
TEST(CatalogGames, MemberNamesSharingOneUnkeyedHashDoNotSlowTheParse) {
  const auto keys = testing::colliding_keys(65536);
  if (!keys) GTEST_SKIP() << "this library hashes text otherwise";
  std::string game = testing::json_object_with_keys(*keys);
  // Removes the closing brace so that id and title can be appended. The appended text starts with
  // a comma, which needs at least one member before it.
  game.pop_back();
  game += R"(,"id":"g","title":{"fr":"Jeu"}})";
  const auto start = std::chrono::steady_clock::now();
  std::optional<Catalog> c = parse_catalog_text(catalog_of({game}));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(c);
  EXPECT_EQ(c->game_ids, std::vector<std::string>{"g"});
  // The bound is far above the expected tens of milliseconds, so a slow machine passes while a
  // quadratic lookup does not.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Room is made for the games accepted, not for every element listed: a list of a million
// refused elements (2 MB of text) must not leave space for a million games behind.
TEST(CatalogGames, RoomGrowsWithAcceptedGamesNotWithTheListLength) {
  // The one valid game comes first, followed by a million zeros that are refused one by one.
  std::string text = R"({"schema":1,"games":[{"id":"g","title":{"fr":"Jeu"}})";
  for (int i = 0; i < 1'000'000; ++i) text += ",0";
  text += "]}";
  std::optional<Catalog> c = parse_catalog_text(text);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->game_ids, std::vector<std::string>{"g"});
  // Sizes would be 1 whether or not space was reserved for the whole list; only capacities and
  // bucket counts reveal it.
  EXPECT_LT(c->game_ids.capacity(), 64u);
  EXPECT_LT(games_of(*c).as_array().capacity(), 64u);
  EXPECT_LT(c->revoked.bucket_count(), 64u);
}

TEST(CatalogGames, FeaturedGameMustBeAnAcceptedGame) {
  // "dropped" is listed but has no title, so it is refused and cannot be featured. The featured id
  // is placed before the games in the text, so it can only be settled once the games have been
  // read.
  const std::string games = R"("games":[{"id":"kept","title":{"fr":"K"}},{"id":"dropped"}])";
  struct Case {
    std::string featured;
    std::string expected;
  } cases[] = {{R"("kept")", R"("kept")"}, {R"("dropped")", "null"}, {R"("KEPT")", "null"}, {R"("nobody")", "null"}};
  for (const Case& k : cases) {
    std::optional<Catalog> c =
        parse_catalog_text(R"({"schema":1,"featured_game_id":)" + k.featured + "," + games + "}");
    ASSERT_TRUE(c);
    EXPECT_EQ(text_of(json_get(c->document, "featured_game_id")), k.expected) << k.featured;
  }
}

TEST(CatalogGames, EachMemberFallsBackOnItsOwn) {
  struct Case {
    std::string member;  // added to a minimal valid game
    std::string key;
    std::string expected;
  };
  // Lists are filtered element by element, so [3,"4",-1,7.0,9] keeps 3 and 9, whereas "players" is
  // all or nothing: one bad bound makes it null. "trailer_url" and "revoked_revisions" are
  // expected as "<absent>" because they must not appear in the written game, even with null.
  const Case cases[] = {
      {R"("title":{"fr":"T","en":5})", "title", R"({"fr":"T","en":null})"},
      {R"("title":{"fr":"T","en":"E","de":"D"})", "title", R"({"fr":"T","en":"E"})"},
      {R"("short_description":5)", "short_description", R"({"fr":"","en":null})"},
      {R"("short_description":{"en":"x"})", "short_description", R"({"fr":"","en":null})"},
      {R"("short_description":{"fr":"court"})", "short_description", R"({"fr":"court","en":null})"},
      {R"("description":{"fr":"d","en":null})", "description", R"({"fr":"d","en":null})"},
      {R"("description":{"fr":1})", "description", "null"},
      {R"("categories":[3,"4",-1,7.0,9])", "categories", "[3,9]"},
      {R"("categories":"3")", "categories", "[]"},
      // Ids beyond 2^53 - 1 would reach the page as doubles, where two of them can be one.
      {R"("categories":[9007199254740993,9007199254740992,9007199254740991,18446744073709551615,1])", "categories",
       "[9007199254740991,1]"},
      {R"("players":{"min":1,"max":4})", "players", R"({"min":1,"max":4})"},
      {R"("players":{"min":1})", "players", "null"},
      {R"("players":{"min":-1,"max":4})", "players", "null"},
      {R"("players":{"min":1,"max":4.0})", "players", "null"},
      {R"("players":4)", "players", "null"},
      {R"("controller_support":"full")", "controller_support", R"("full")"},
      {R"("controller_support":"partial")", "controller_support", R"("partial")"},
      {R"("controller_support":"none")", "controller_support", R"("none")"},
      {R"("controller_support":"Full")", "controller_support", "null"},
      {R"("controller_support":true)", "controller_support", "null"},
      {R"("age_rating":"PEGI 12")", "age_rating", R"("PEGI 12")"},
      {R"("age_rating":12)", "age_rating", "null"},
      {R"("min_requirements":{"fr":"4 Go"})", "min_requirements", R"({"fr":"4 Go","en":null})"},
      {R"("min_requirements":"4 Go")", "min_requirements", "null"},
      {R"("release_date":"2024-05")", "release_date", R"("2024-05")"},
      {R"("release_date":2024)", "release_date", "null"},
      {R"("published_at":null)", "published_at", R"("")"},
      {R"("updated_at":"2025-02-01T00:00:00Z")", "updated_at", R"("2025-02-01T00:00:00Z")"},
      {R"("updated_at":1)", "updated_at", R"("")"},
      {R"("position":7)", "position", "7"},
      {R"("position":-2)", "position", "0"},
      {R"("position":1.5)", "position", "0"},
      {R"("trailer_url":"https://video.example/t")", "trailer_url", "<absent>"},
      {R"("revoked_revisions":[1])", "revoked_revisions", "<absent>"},
  };
  for (const Case& k : cases) {
    std::string game = R"({"id":"g","title":{"fr":"T"},)" + k.member + "}";
    // A title case replaces the default title instead of following it, since the game would
    // otherwise hold "title" twice.
    if (k.member.starts_with(R"("title")")) game = "{\"id\":\"g\"," + k.member + "}";
    std::optional<Catalog> c = parse_catalog_text(catalog_of({game}));
    ASSERT_TRUE(c) << k.member;
    ASSERT_EQ(c->game_ids.size(), 1u) << k.member;
    const JsonValue& g = games_of(*c).as_array()[0];
    EXPECT_EQ(text_of(json_get(g, k.key)), k.expected) << k.member;
    // The count stays at 18 whatever the input, which catches an input member leaking into the
    // output as well as a default left out.
    EXPECT_EQ(g.as_object().size(), 18u) << k.member;
  }
}

TEST(CatalogGames, WrittenDocumentReadsBackAsTheSameValue) {
  // The values are ones a writer can easily spoil: non-ASCII text, a line separator and a tab
  // given as JSON escapes, a fraction and a negative zero.
  std::optional<Catalog> c = parse_catalog_text(catalog_of({
      R"({"id":"a","title":{"fr":"é « A »","en":"\u2028\t"},"banner":{"focus":{"x":0.1,"y":-0.0},)"
      R"("medium":{"url":"https://svc.example/m"},"large":{"url":"https://svc.example/l"}}})",
  }));
  ASSERT_TRUE(c);
  // Reading back uses the plain JSON parser, not the catalog one, whose defaults could hide a
  // member that was written wrongly.
  JsonParseResult again = parse_json(json_to_string(c->document));
  // std::get throws when the variant holds the other alternative, so this check must come first.
  ASSERT_TRUE(std::holds_alternative<JsonValue>(again));
  EXPECT_EQ(std::get<JsonValue>(again), c->document);
}

}  // namespace
}  // namespace qm
