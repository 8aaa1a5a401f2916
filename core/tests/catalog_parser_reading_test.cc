// The catalog is checked whole and then read in place, game by game: what that reading could
// get wrong that a parsed tree could not. Escapes in ids and member names, values skipped
// without being read (deep nesting, brackets and quotes inside strings), kinds known from
// their first byte, and number forms whose kind only the reader decides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog_parser.h"
#include "catalog_parse.h"
#include "json/json.h"

namespace qm {
namespace {

using testing::parse_catalog_text;

std::string member_text(const JsonValue& object, std::string_view key) {
  const JsonValue* value = json_get(object, key);
  return value ? json_to_string(*value) : "<absent>";
}

std::string catalog_of(const std::string& games, const std::string& extra = "") {
  return R"({"schema":1,)" + extra + R"("games":[)" + games + "]}";
}

TEST(CatalogReading, EscapedIdsAndNamesMeanTheirDecodedText) {
  // "\u0067\u0031" is "g1" and "\u0069d" is "id": the second game repeats the first one's id.
  std::optional<Catalog> c = parse_catalog_text(
      catalog_of(R"({"\u0069d":"\u0067\u0031","t\u0069tle":{"fr":"premier"}},{"id":"g1","title":{"fr":"second"}},)"
                 R"({"id":"g2","title":{"fr":"\"guillemets\" \\ et \u00e9"}})",
                 R"("featured_game_id":"g\u0031",)"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->game_ids, (std::vector<std::string>{"g1", "g2"}));
  const JsonArray& games = json_get(c->document, "games")->as_array();
  EXPECT_EQ(member_text(games[0], "title"), R"({"fr":"premier","en":null})");
  EXPECT_EQ(member_text(games[1], "title"), R"({"fr":"\"guillemets\" \\ et é","en":null})");
  EXPECT_EQ(member_text(c->document, "featured_game_id"), R"("g1")");
}

TEST(CatalogReading, DuplicateAfterRefusedElementsOfTheSameId) {
  // Refused elements with the id do not count; the first accepted one keeps its data.
  std::optional<Catalog> c = parse_catalog_text(
      catalog_of(R"({"id":"g1"},{"id":"g1","title":"x"},{"id":"g1","title":{"fr":"gardé"},"position":4},)"
                 R"({"id":"g1","title":{"fr":"tard"},"position":9})"));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->game_ids, std::vector<std::string>{"g1"});
  const JsonValue& game = json_get(c->document, "games")->as_array()[0];
  EXPECT_EQ(member_text(game, "title"), R"({"fr":"gardé","en":null})");
  EXPECT_EQ(member_text(game, "position"), "4");
}

TEST(CatalogReading, SkippedValuesDoNotConfuseTheWalk) {
  const std::string deep = std::string(60, '[') + R"("]}\"[{")" + std::string(60, ']');
  // Unknown members (deep, or strings holding brackets, quotes and backslashes) before and
  // after the ones read; a known member nested deeper than it should be reads as absent.
  std::optional<Catalog> c =
      parse_catalog_text(catalog_of(R"({"x":)" + deep +
                                    R"(,"id":"g1","y":{"a":"}\\","b":[{"}":"]"}]},"title":{"fr":"a]}"},)"
                                    R"("screenshots":)" +
                                    deep + R"(,"z":"\\\\"},{"id":"g2","title":{"fr":"b"}})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->game_ids, (std::vector<std::string>{"g1", "g2"}));
  const JsonValue& first = json_get(c->document, "games")->as_array()[0];
  EXPECT_EQ(member_text(first, "title"), R"({"fr":"a]}","en":null})");
  EXPECT_EQ(member_text(first, "screenshots"), "[]");
}

TEST(CatalogReading, BlanksAnywhereGiveTheSameCatalog) {
  const std::string compact =
      R"({"schema":1,"new_badge_days":3,"games":[{"id":"g1","title":{"fr":"a","en":"b"},"categories":[1,2]},0]})";
  const std::string spaced =
      " \r\n{ \"schema\" :\t1 ,\n \"new_badge_days\" : 3 , \"games\" : [ { \"id\" : \"g1\" , \"title\" : "
      "{ \"fr\" : \"a\" , \"en\" : \"b\" } , \"categories\" : [ 1 , 2 ] } , 0 ] }\n\t";
  std::optional<Catalog> a = parse_catalog_text(compact);
  std::optional<Catalog> b = parse_catalog_text(spaced);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->document, b->document);
  EXPECT_EQ(a->game_ids, b->game_ids);
}

TEST(CatalogReading, TheShapeOfTheDocumentAndItsList) {
  struct Case {
    std::string text;
    bool accepted;
    std::size_t games;
  } cases[] = {
      {R"([{"schema":1}])", false, 0},
      {R"("schema")", false, 0},
      {"1", false, 0},
      {R"({"schema":1,"games":{"id":"g1","title":{"fr":"a"}}})", true, 0},
      {R"({"schema":1,"games":"[{\"id\":\"g1\",\"title\":{\"fr\":\"a\"}}]"})", true, 0},
      {R"({"schema":1,"games":[[{"id":"g1","title":{"fr":"a"}}],null,"g1",{"id":"g1","title":{"fr":"a"}}]})", true, 1},
      // Faults anywhere refuse the document, even past the last game read.
      {R"({"schema":1,"games":[{"id":"g1","title":{"fr":"a"}}],"x":[1,]})", false, 0},
      {R"({"schema":1,"games":[{"id":"g1","title":{"fr":"a"}}]} x)", false, 0},
      {R"({"schema":1,"games":[],"schema":1})", false, 0},
  };
  for (const Case& k : cases) {
    std::optional<Catalog> c = parse_catalog_text(k.text);
    ASSERT_EQ(c.has_value(), k.accepted) << k.text;
    if (c) {
      EXPECT_EQ(c->game_ids.size(), k.games) << k.text;
    }
  }
}

TEST(CatalogReading, NumberFormsAreReadAsTheReaderReadsThem) {
  // "new_badge_days" keeps an unsigned integer and falls back to 30 for anything else.
  struct Case {
    std::string number;
    std::string expected;
  } cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "30"},
      {"1.0", "30"},
      {"1e1", "30"},
      {"-1", "30"},
      {"12345678901234567890", "12345678901234567890"},
  };
  for (const Case& k : cases) {
    std::optional<Catalog> c = parse_catalog_text(R"({"schema":1,"new_badge_days":)" + k.number + "}");
    ASSERT_TRUE(c) << k.number;
    EXPECT_EQ(member_text(c->document, "new_badge_days"), k.expected) << k.number;
  }
  // The schema too: only the unsigned integer 1 is accepted, whatever its spelling.
  for (std::string_view schema : {"1.0", "1e0", "10e-1", "01"}) {
    EXPECT_FALSE(parse_catalog_text(R"({"schema":)" + std::string(schema) + "}")) << schema;
  }
}

}  // namespace
}  // namespace qm
