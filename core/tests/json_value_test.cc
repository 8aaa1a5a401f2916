#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace qm {
namespace {

TEST(JsonValue, KindsAndSignedBuilder) {
  EXPECT_EQ(JsonValue().kind(), JsonValue::Kind::Null);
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
  v.push_member("b", JsonValue::boolean(true));
  ASSERT_EQ(v.as_object().size(), 3u);
  EXPECT_EQ(v.as_object()[0].first, "b");
  EXPECT_EQ(v.as_object()[2].first, "b");
  // The first member with that key wins.
  EXPECT_EQ(*json_get(v, "b"), JsonValue::unsigned_int(1));

  JsonValue list = JsonValue::array();
  list.push_element(JsonValue::unsigned_int(3));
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
  EXPECT_EQ(json_get(json_string("name"), "name"), nullptr);

  EXPECT_EQ(json_get_str(v, "name"), std::optional<std::string_view>("Jeu"));
  EXPECT_EQ(json_get_str(v, "count"), std::nullopt);
  EXPECT_EQ(json_get_str(v, "missing"), std::nullopt);
  EXPECT_EQ(json_get_opt_string(v, "name"), std::optional<std::string>("Jeu"));
  EXPECT_EQ(json_get_opt_string(v, "count"), std::nullopt);
}

TEST(JsonValue, U64ListKeepsOnlyUnsignedElements) {
  const JsonArray items = {JsonValue::unsigned_int(5),  JsonValue::negative_int(-1),
                           JsonValue::floating(2.0),    json_string("3"),
                           JsonValue(),                 JsonValue::unsigned_int(0),
                           JsonValue::array(),          JsonValue::unsigned_int(18446744073709551615ull)};
  EXPECT_EQ(json_u64_list(items), (std::vector<std::uint64_t>{5, 0, 18446744073709551615ull}));
  EXPECT_TRUE(json_u64_list({}).empty());
}

TEST(JsonValue, CloneIsDeep) {
  JsonValue original = json_object({{"list", JsonValue::array({json_string("a")})}});
  JsonValue copy = json_clone(original);
  EXPECT_EQ(copy, original);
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
  v = v.as_object()[0].second;  // a copy of a part of itself
  EXPECT_EQ(json_to_string(v), R"(["a","b"])");
  v = std::move(v.as_array()[1]);  // a move of a part of itself
  EXPECT_EQ(v, json_string("b"));
  v = v;  // NOLINT: self-assignment keeps the value
  EXPECT_EQ(v, json_string("b"));

  JsonValue from = JsonValue::array({JsonValue::unsigned_int(1)});
  JsonValue to = std::move(from);
  EXPECT_EQ(json_to_string(to), "[1]");
  // A moved-from value keeps its kind, empty, and stays usable.
  EXPECT_TRUE(from.is_array());  // NOLINT(bugprone-use-after-move)
  from.push_element(JsonValue::unsigned_int(2));
  EXPECT_EQ(json_to_string(from), "[2]");
}

TEST(JsonValueDeathTest, WrongKindAccessStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)json_string("x").as_unsigned(), "as_unsigned");
  EXPECT_DEATH(JsonValue::array().push_member("k", JsonValue()), "push_member");
}

}  // namespace
}  // namespace qm
