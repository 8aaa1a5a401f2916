/*
 * Builds JSON values by hand, without parsing any text, and checks what they hold through
 * equality, accessors and json_to_string. The first tests cover the builders and the lookups by
 * key, which answer a missing key or a wrong kind with an empty result. The middle ones copy, move
 * and self-assign values, since empty, short and long contents are stored differently and that
 * must not show. The last ones exercise the list type under arrays and objects, then the accessors
 * that end the process on a wrong kind. Each test makes its own values, so none depends on another
 * having run.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.h"

namespace qm {
namespace {

using namespace std::string_literals;

TEST(JsonValue, KindsAndSignedBuilder) {
  EXPECT_EQ(JsonValue().kind(), JsonValue::Kind::Null);
  // The builder picks the kind by sign: 0 and 7 become Unsigned, -7 becomes Negative. Zero has to
  // land on the unsigned side, because equality compares kinds as well as numbers.
  EXPECT_EQ(JsonValue::integer(0).kind(), JsonValue::Kind::Unsigned);
  EXPECT_EQ(JsonValue::integer(7).as_unsigned(), 7u);
  EXPECT_EQ(JsonValue::integer(-7).kind(), JsonValue::Kind::Negative);
  EXPECT_EQ(JsonValue::integer(-7).as_negative(), -7);
  // Same number, different kinds: not equal.
  EXPECT_NE(JsonValue::unsigned_int(1), JsonValue::floating(1.0));
  EXPECT_NE(JsonValue::string("1"), JsonValue::unsigned_int(1));
  EXPECT_EQ(json_string("x"), JsonValue::string("x"));
}

TEST(JsonValue, BuildersKeepOrderAndAllowRepeatedKeys) {
  JsonValue v = json_object({{"b", JsonValue::unsigned_int(1)}, {"a", JsonValue()}});
  // Appends without looking for an existing b, which leaves three members in the order b, a, b.
  v.push_member("b", JsonValue::boolean(true));
  ASSERT_EQ(v.as_object().size(), 3u);
  EXPECT_EQ(v.as_object()[0].first, "b");
  EXPECT_EQ(v.as_object()[2].first, "b");
  // The first member with that key wins.
  EXPECT_EQ(*json_get(v, "b"), JsonValue::unsigned_int(1));

  JsonValue list = JsonValue::array();
  list.push_element(JsonValue::unsigned_int(3));
  // Goes through the mutable reference rather than push_element; both must reach the same list.
  list.as_array().push_back(JsonValue());
  EXPECT_EQ(json_to_string(list), "[3,null]");
}

TEST(JsonValue, Getters) {
  const JsonValue v = json_object({
      {"name", json_string("Jeu")},
      {"count", JsonValue::unsigned_int(2)},
  });
  EXPECT_EQ(json_get(v, "missing"), nullptr);
  EXPECT_EQ(json_get(v, "Name"), nullptr);  // bytes, not case-insensitive
  EXPECT_EQ(json_get(JsonValue::array(), "name"), nullptr);
  // The text equals the key, yet a string has no members, so the lookup gives nullptr just as for
  // the array.
  EXPECT_EQ(json_get(json_string("name"), "name"), nullptr);

  EXPECT_EQ(json_get_str(v, "name"), std::optional<std::string_view>("Jeu"));
  // A member of the wrong kind and a missing one give the same answer, so a caller that must tell
  // them apart needs json_get.
  EXPECT_EQ(json_get_str(v, "count"), std::nullopt);
  EXPECT_EQ(json_get_str(v, "missing"), std::nullopt);
  EXPECT_EQ(json_get_opt_string(v, "name"), std::optional<std::string>("Jeu"));
  EXPECT_EQ(json_get_opt_string(v, "count"), std::nullopt);
}

TEST(JsonValue, U64ListKeepsOnlyUnsignedElements) {
  const JsonArray items = {JsonValue::unsigned_int(5),
                           JsonValue::negative_int(-1),
                           JsonValue::floating(2.0),
                           json_string("3"),
                           JsonValue(),
                           JsonValue::unsigned_int(0),
                           JsonValue::array(),
                           JsonValue::unsigned_int(18446744073709551615ull)};
  // Selection is by kind, not by numeric value: 2.0 is dropped though it is whole, and so is the
  // text 3, while 0 stays. The kept elements retain their order.
  EXPECT_EQ(json_u64_list(items), (std::vector<std::uint64_t>{5, 0, 18446744073709551615ull}));
  EXPECT_TRUE(json_u64_list({}).empty());
}

TEST(JsonValue, CloneIsDeep) {
  JsonValue original = json_object({{"list", JsonValue::array({json_string("a")})}});
  JsonValue copy = json_clone(original);
  EXPECT_EQ(copy, original);
  // Changes the copy at two depths, the inner list and the key beside it, so a share left at
  // either level would show in the original.
  copy.as_object()[0].second.push_element(json_string("b"));
  copy.as_object()[0].first = "other";
  EXPECT_EQ(json_to_string(original), R"({"list":["a"]})");
  EXPECT_EQ(json_to_string(copy), R"({"other":["a","b"]})");
}

TEST(JsonValue, EmptyTextsAndContainersBehaveAsAnyOther) {
  // Empty ones are stored without an allocation; nothing of that may show.
  JsonValue list = JsonValue::array();
  EXPECT_TRUE(list.as_array().empty());
  EXPECT_EQ(list, JsonValue::array(JsonArray{}));
  // An empty array has no storage yet, so this push must create some and attach it to this very
  // value, not to anything shared between empty ones.
  list.as_array().push_back(JsonValue::unsigned_int(1));
  EXPECT_EQ(json_to_string(list), "[1]");
  JsonValue members = JsonValue::object();
  members.as_object().emplace_back("k", JsonValue::string(""));
  EXPECT_EQ(json_to_string(members), R"({"k":""})");
  EXPECT_EQ(JsonValue::string(""), json_string(""));
  EXPECT_NE(JsonValue::string(""), JsonValue::array());
  const JsonValue copy = members;
  EXPECT_EQ(copy, members);
}

TEST(JsonValue, AssigningFromOwnMemberAndMovingAway) {
  JsonValue v = json_object({{"inner", JsonValue::array({json_string("a"), json_string("b")})}});
  // The source lives inside the value being overwritten, so the assignment has to secure it before
  // releasing the old contents. Here the object gives way to its own inner array.
  v = v.as_object()[0].second;  // a copy of a part of itself
  EXPECT_EQ(json_to_string(v), R"(["a","b"])");
  v = std::move(v.as_array()[1]);  // a move of a part of itself
  EXPECT_EQ(v, json_string("b"));
  const JsonValue& same = v;  // through a reference, which compilers do not take for a slip
  v = same;                   // self-assignment keeps the value
  EXPECT_EQ(v, json_string("b"));

  JsonValue from = JsonValue::array({JsonValue::unsigned_int(1)});
  JsonValue to = std::move(from);
  EXPECT_EQ(json_to_string(to), "[1]");
  // A moved-from value keeps its kind, empty, and stays usable.
  EXPECT_TRUE(from.is_array());  // NOLINT(bugprone-use-after-move)
  // The old element must not come back: the result is [2], not [1,2].
  from.push_element(JsonValue::unsigned_int(2));
  EXPECT_EQ(json_to_string(from), "[2]");
}

// Texts up to fourteen bytes live inside the value, longer ones behind it: around that
// border, and with bytes a C string would cut, a text reads back, copies and moves whole.
TEST(JsonValue, TextsOfAnyLengthReadBackCopyAndMove) {
  // The s suffix keeps embedded NULs, so the sixth text is 5 bytes long. The seventh is 14 NULs
  // and a visible byte, 15 in all, which puts it just past the inline limit.
  for (const std::string& text : {""s, "a"s, std::string(13, 'x'), std::string(14, 'y'), std::string(15, 'z'),
                                  "\0nul\0"s, std::string(14, '\0') + "!", std::string(100000, 'w')}) {
    SCOPED_TRACE(text.size());
    JsonValue v = JsonValue::string(text);
    EXPECT_EQ(v.as_string(), text);
    EXPECT_EQ(json_string(text), v);
    JsonValue copy = v;
    JsonValue moved = std::move(v);
    EXPECT_EQ(copy.as_string(), text);
    EXPECT_EQ(moved.as_string(), text);
    // Different addresses show that copy and moved each own their bytes, whether the text is
    // inline or behind the value.
    EXPECT_NE(copy.as_string().data(), moved.as_string().data());
    EXPECT_TRUE(v.is_string());  // NOLINT(bugprone-use-after-move): moved-from is ""
    EXPECT_EQ(v.as_string(), "");
    copy = moved;
    // Replaces the source of the assignment just made; copy must keep its text.
    moved = json_string("other");
    EXPECT_EQ(copy.as_string(), text);
  }
  EXPECT_NE(json_string(std::string(15, 'a')), json_string(std::string(14, 'a')));
}

// The list behind arrays and objects, used the ways the core uses std::vector.
TEST(JsonValue, ListsBehaveAsVectors) {
  JsonArray list;
  EXPECT_EQ(list.capacity(), 0u);
  list.reserve(3);
  EXPECT_EQ(list.capacity(), 3u);
  // Runs past the reserved 3, so the list has to grow and carry its elements over.
  for (unsigned i = 0; i < 10; ++i) list.push_back(JsonValue::unsigned_int(i));
  // The argument refers into the list's own storage, so a push that reallocates must not free the
  // old block before it has copied the element.
  list.push_back(list[0]);  // an element of its own, while the list grows
  list.emplace_back(list.back());
  EXPECT_EQ(json_to_string(JsonValue::array(list)), "[0,1,2,3,4,5,6,7,8,9,0,0]");
  // Removes indices 1 to 8, leaving [0,9,0,0]; the next line drops the first element.
  list.erase(list.begin() + 1, list.begin() + 9);
  list.erase(list.begin());
  EXPECT_EQ(json_to_string(JsonValue::array(list)), "[9,0,0]");
  // The predicate may call as_unsigned only because every element left is unsigned; on another
  // kind that accessor ends the process.
  EXPECT_EQ(erase_if(list, [](const JsonValue& v) { return v.as_unsigned() == 0; }), 2u);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.at(0), JsonValue::unsigned_int(9));
  EXPECT_THROW((void)list.at(1), std::out_of_range);
  const std::vector<JsonValue> as_vector = list;
  EXPECT_EQ(as_vector, std::vector<JsonValue>{JsonValue::unsigned_int(9)});
  JsonArray copy = list;
  const JsonArray& same_list = list;
  list = same_list;  // self-assignment keeps the list
  copy.front() = json_string("changed");
  EXPECT_EQ(list.front(), JsonValue::unsigned_int(9));
  list.clear();
  EXPECT_TRUE(list.empty());

  JsonObject members;
  members.emplace_back("k", json_string(std::string(40, 'v')));
  members.push_back({"j", JsonValue::array({JsonValue()})});
  const JsonObject members_copy = members;
  // The copy was taken before this, so it keeps both members while the source is left with k
  // alone.
  members.pop_back();
  EXPECT_EQ(members_copy.size(), 2u);
  EXPECT_EQ(members_copy.back().first, "j");
  EXPECT_EQ(members, JsonObject({{"k", json_string(std::string(40, 'v'))}}));
}

TEST(JsonValueDeathTest, WrongKindAccessStopsTheProcess) {
  // In this style the child process starts the test program afresh instead of continuing from a
  // fork, which keeps it independent of threads already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second argument is a pattern for the child's error output, so the message must name the
  // accessor that was misused.
  EXPECT_DEATH((void)json_string("x").as_unsigned(), "as_unsigned");
  EXPECT_DEATH(JsonValue::array().push_member("k", JsonValue()), "push_member");
}

}  // namespace
}  // namespace qm
