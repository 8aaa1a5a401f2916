/*
 * Checks the JSON writer in two ways: against exact expected texts, and by feeding its output back
 * through parse_json. Hand-built values become text through json_to_string, or are appended to an
 * existing string by json_write, in compact or pretty form. The table cases pin the spelling of
 * numbers and escapes, while the round-trip tests compare the values read back. The tests share no
 * state, and sample() builds a new object at each call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>

#include "json/json.h"
#include "json_print.h"

namespace qm {

namespace {

using namespace std::string_literals;

// The text serves as both expected output and trace label. It is a std::string so that long
// results can be computed: 5e-324 is "0." plus 323 zeros and a 5, which puts the 5 at decimal
// place 324.
struct WriteCase {
  JsonValue value;
  std::string text;
};

TEST(JsonWriter, ScalarsAndStrings) {
  const double inf = std::numeric_limits<double>::infinity();
  // The largest double has 17 significant digits but 309 digits before the point, hence the 292
  // added zeros. The s suffix on "a\0b" keeps its length of 3, where a conversion from a plain
  // pointer would stop at the NUL.
  const WriteCase cases[] = {
      {JsonValue(), "null"},
      {JsonValue::boolean(true), "true"},
      {JsonValue::boolean(false), "false"},
      {JsonValue::unsigned_int(0), "0"},
      {JsonValue::unsigned_int(18446744073709551615ull), "18446744073709551615"},
      {JsonValue::integer(-5), "-5"},
      {JsonValue::negative_int(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      // Floats: integral values below 1e15 keep one decimal.
      {JsonValue::floating(2), "2.0"},
      {JsonValue::floating(-3), "-3.0"},
      {JsonValue::floating(0.0), "0.0"},
      {JsonValue::floating(-0.0), "-0.0"},
      {JsonValue::floating(999999999999999.0), "999999999999999.0"},
      // Everything else: shortest round-trip digits, positional, never an exponent.
      {JsonValue::floating(1e15), "1000000000000000"},
      {JsonValue::floating(-2.5e15), "-2500000000000000"},
      {JsonValue::floating(1e23), "100000000000000000000000"},
      {JsonValue::floating(1000000000000000.5), "1000000000000000.5"},
      {JsonValue::floating(0.1), "0.1"},
      {JsonValue::floating(1e-7), "0.0000001"},
      {JsonValue::floating(123.456), "123.456"},
      {JsonValue::floating(-0.000025), "-0.000025"},
      {JsonValue::floating(1.5), "1.5"},
      {JsonValue::floating(5e-324), "0." + std::string(323, '0') + "5"},
      {JsonValue::floating(1.7976931348623157e308), "17976931348623157" + std::string(292, '0')},
      {JsonValue::floating(inf), "null"},
      {JsonValue::floating(-inf), "null"},
      {JsonValue::floating(std::nan("")), "null"},
      // Strings.
      {json_string("\t\x01\xE2\x80\xA8"), R"("\t\u0001\u2028")"},
      {json_string("\xC3\xA9/"), "\"\xC3\xA9/\""},
      {json_string("\"\\\n\r"), R"("\"\\\n\r")"},
      {json_string("\b\f\x7F\x1F"), R"("\u0008\u000c\u007f\u001f")"},
      {json_string("a\0b"s), R"("a\u0000b")"},
      {json_string("\xE2\x80\xA9x"), R"("\u2029x")"},
      // Other sequences led by E2 stay raw, including a cut one at the very end.
      // NOLINTNEXTLINE(misc-misleading-bidirectional): escaped input under test
      {json_string("\xE2\x82\xAC\xE2\x80\xAA\xE2\x80"), "\"\xE2\x82\xAC\xE2\x80\xAA\xE2\x80\""},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_to_string(c.value), c.text);
    EXPECT_EQ(json_to_string(c.value, true), c.text);  // scalars look the same in pretty form
  }
}

JsonValue sample() {
  return json_object({
      {"a", JsonValue::array({JsonValue::unsigned_int(1), JsonValue::unsigned_int(2)})},
      {"b", JsonValue::object()},
  });
}

TEST(JsonWriter, ContainersCompactAndPretty) {
  EXPECT_EQ(json_to_string(JsonValue::array()), "[]");
  EXPECT_EQ(json_to_string(JsonValue::object(), true), "{}");
  EXPECT_EQ(json_to_string(sample()), R"({"a":[1,2],"b":{}})");
  // Indentation is two spaces per level, so the array's items, two levels down, get four. The
  // empty object stays on one line.
  EXPECT_EQ(json_to_string(sample(), true),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"b\": {}\n"
            "}");
  // Members come out in stored order; keys are escaped like strings.
  EXPECT_EQ(json_to_string(json_object({{"z\n", JsonValue()}, {"a", JsonValue()}})), R"({"z\n":null,"a":null})");

  // A starting depth indents the inner lines as if the value sat that deep, and appends.
  std::string out = "x";
  // Depth 1 indents the item by (1 + 1) * 2 = 4 spaces and the closing bracket by 2. The opening
  // bracket gets no indent, because it continues a line the caller has already begun.
  json_write(JsonValue::array({JsonValue::boolean(true)}), out, true, 1);
  EXPECT_EQ(out, "x[\n    true\n  ]");
  // json_write appends, so the earlier text has to go first. In compact form the depth of 3 then
  // has no effect.
  out.clear();
  json_write(sample(), out, false, 3);
  EXPECT_EQ(out, R"({"a":[1,2],"b":{}})");
}

// Every finite double written and read back is the same number (integral ones of 1e15 and
// above come back as exact integers of the same value).
TEST(JsonWriter, FloatsReadBackToTheSameNumber) {
  std::mt19937_64 rng(20240601);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same values every run
  // A literal may not be a double itself: 9007199254740993.0 lies halfway between two doubles and
  // is stored as 9007199254740992, which is the value that must survive.
  std::vector<double> values = {
      0.1,  1.0 / 3, 2.0 / 3, 1e-300, 4.9e-324, 2.2250738585072014e-308, 9007199254740993.0, 1e16, 123456789012345678.0,
      1e308};
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns spread over the whole exponent range, from subnormal to huge. memcpy
    // reinterprets them without breaking the aliasing rules.
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaNs, about one pattern in 2048, are written as null and so have no number to
    // read back.
    if (std::isfinite(d)) values.push_back(d);
  }
  for (double d : values) {
    const std::string text = json_to_string(JsonValue::floating(d));
    SCOPED_TRACE(text);
    // The parser reads exponents too, so comparing values would not reveal one in the text.
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos);
    JsonParseResult r = parse_json(text);
    ASSERT_TRUE(std::holds_alternative<JsonValue>(r));
    const JsonValue& back = std::get<JsonValue>(r);
    double read;
    // The kind depends on the text: "0.1" reads as a float, 1e16 as unsigned, -2.5e15 as negative.
    // A whole number beyond 64 bits, such as 1e308, must come back as a float, or no branch fits
    // it.
    if (back.is_float()) {
      read = back.as_float();
    } else if (back.is_unsigned()) {
      read = static_cast<double>(back.as_unsigned());
    } else {
      ASSERT_TRUE(back.is_negative());
      read = static_cast<double>(back.as_negative());
    }
    ASSERT_EQ(read, d);
    // -0.0 == 0.0 holds, so the comparison above cannot notice a lost sign on zero.
    ASSERT_EQ(std::signbit(read), std::signbit(d));
  }
}

TEST(JsonWriter, ParsedDocumentsWriteBackTheSameText) {
  const char* documents[] = {
      R"({"games":[{"id":"g1","size":123456789,"ratio":0.25,"tags":[],"meta":{}}],"n":-7})",
      R"(["\u00e9\"\\\n",true,false,null,1.5,-0.0,18446744073709551615])",
  };
  for (const char* doc : documents) {
    SCOPED_TRACE(doc);
    JsonParseResult r = parse_json(doc);
    ASSERT_TRUE(std::holds_alternative<JsonValue>(r));
    const std::string compact = json_to_string(std::get<JsonValue>(r));
    const std::string pretty = json_to_string(std::get<JsonValue>(r), true);
    for (const std::string& text : {compact, pretty}) {
      JsonParseResult again = parse_json(text);
      ASSERT_TRUE(std::holds_alternative<JsonValue>(again));
      EXPECT_EQ(std::get<JsonValue>(again), std::get<JsonValue>(r));
    }
  }
}

}  // namespace
}  // namespace qm
