// Reading a validated text in place: the walk finds every member and element whatever the
// strings and nesting hold, and each value it converts is the one parse_json gives.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "json/json.h"
#include "json/json_cursor.h"

namespace qm {
namespace {

// On a refusal this records a test failure but still returns a null value, so the caller runs on
// and its own comparisons fail too.
JsonValue parsed(std::string_view text) {
  JsonParseResult result = parse_json(text);
  EXPECT_TRUE(std::holds_alternative<JsonValue>(result)) << text;
  return std::holds_alternative<JsonValue>(result) ? std::get<JsonValue>(result) : JsonValue();
}

TEST(JsonCursor, MembersAndElementsMatchTheParsedValue) {
  const std::string text =
      " {\"a\" : [1, \"]\", {\"}\": \"\\\\\"}, [[[]]], -0.5e3 ] ,\n\"b\\u0031\":\"x\\\"y\",\"\":{},"
      "\"c\":\t\"\\\\\\\"\" , \"d\":true,\"e\":null } ";
  ASSERT_FALSE(validate_json_bytes(text));
  const JsonValue whole = parsed(text);
  JsonMembers members(JsonSpan::document(text));
  std::size_t count = 0;
  while (members.next()) {
    // Stops before the index below runs past the parsed members when the walk yields too many; the
    // count check after the loop catches a walk that ends early.
    ASSERT_LT(count, whole.as_object().size());
    const auto& [key, value] = whole.as_object()[count++];
    EXPECT_EQ(members.key(), key);
    EXPECT_EQ(members.value().materialize(), value) << key;
  }
  EXPECT_EQ(count, whole.as_object().size());

  JsonElements elements(json_span_get(JsonSpan::document(text), "a"));
  JsonArray items;
  while (elements.next()) items.push_back(elements.value().materialize());
  EXPECT_EQ(JsonValue::array(items), *json_get(whole, "a"));
}

TEST(JsonCursor, StringsAndNumbersConvertAsTheReaderDoes) {
  for (std::string_view text :
       {R"("plain")", R"("")", R"("tab\tand \u00e9 \ud83d\ude00")", R"("\\")", "0", "-0", "7", "18446744073709551615",
        "18446744073709551616", "1.0", "1e2", "-3", "true", "null", "[1]", "{}"}) {
    const JsonSpan span(text);
    JsonParseResult result = parse_json(text);
    const JsonValue* value = std::get_if<JsonValue>(&result);
    // Declared outside the call because the returned view may point into it, so it has to live as
    // long as the view is read.
    std::string scratch;
    const std::optional<std::string_view> string = span.string_view(scratch);
    EXPECT_EQ(string.has_value(), value != nullptr && value->is_string()) << text;
    if (string && value) {
      EXPECT_EQ(*string, value->as_string()) << text;
    }
    // By the reader's rules -0 is the unsigned 0, while 18446744073709551616, one past the 64-bit
    // maximum, and the whole-valued 1.0 and 1e2 are doubles and must give no number here.
    const std::optional<std::uint64_t> number = span.unsigned_value();
    const bool is_unsigned = value != nullptr && value->is_unsigned();
    EXPECT_EQ(number.has_value(), is_unsigned) << text;
    if (number && is_unsigned) {
      EXPECT_EQ(*number, value->as_unsigned()) << text;
    }
  }
}

TEST(JsonCursor, FindMembersInOnePassAndNothingOnOtherKinds) {
  const std::string text = R"({"z":1,"y":[2],"x":"3"})";
  // The order differs from the text's: each result lands at the index of its key, so found[0] is x
  // although x comes last in the object.
  const std::string_view keys[] = {"x", "w", "z"};
  JsonSpan found[3];
  json_find_members(JsonSpan(text), keys, found);
  EXPECT_EQ(found[0].text(), R"("3")");
  EXPECT_FALSE(found[1].present());
  EXPECT_EQ(found[2].text(), "1");
  for (std::string_view other : {"[1,2]", R"("{}")", "3", ""}) {
    // The array still holds the spans of the previous call, so absence afterwards shows that the
    // call clears the slots it cannot fill.
    json_find_members(JsonSpan(other), keys, found);
    EXPECT_FALSE(found[0].present() || found[1].present() || found[2].present()) << other;
    EXPECT_FALSE(JsonMembers(JsonSpan(other)).next()) << other;
  }
  EXPECT_FALSE(JsonElements(JsonSpan(R"({"a":1})")).next());
  EXPECT_EQ(json_span_u64_list(JsonSpan(R"([3,"4",-1,7.0,9,-0])")), (std::vector<std::uint64_t>{3, 9, 0}));
}

}  // namespace
}  // namespace qm
