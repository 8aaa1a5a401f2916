#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "json/json.h"
#include "json/utf8.h"
#include "json_colliding_keys.h"
#include "json_print.h"

namespace qm {

namespace {

using namespace std::string_literals;

// Every text the tests read is also checked without building a value: the check must find
// the same fault, or none, as reading does.
void expect_check_agrees(std::string_view text, const JsonParseResult& read) {
  if (!utf8::is_valid(text)) return;  // judged on its encoding first: see the bytes tests
  const std::optional<JsonParseError> checked = validate_json_bytes(text);
  if (const auto* e = std::get_if<JsonParseError>(&read)) {
    EXPECT_EQ(checked, *e) << "check and read differ on: " << text;
  } else {
    EXPECT_EQ(checked, std::nullopt) << "check refuses what reading accepts: " << text;
  }
}

JsonParseError parse_error(std::string_view text) {
  JsonParseResult r = parse_json(text);
  expect_check_agrees(text, r);
  if (const auto* e = std::get_if<JsonParseError>(&r)) return *e;
  ADD_FAILURE() << "accepted: " << text;
  return {};
}

JsonValue parse_ok(std::string_view text) {
  JsonParseResult r = parse_json(text);
  expect_check_agrees(text, r);
  if (const auto* e = std::get_if<JsonParseError>(&r)) {
    ADD_FAILURE() << "refused: " << text << " -> " << e->message << " at " << e->offset;
    return {};
  }
  return std::get<JsonValue>(std::move(r));
}

std::string nested(std::size_t levels, std::string_view inner) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

struct ErrorCase {
  std::string input;
  std::string message;
  std::size_t offset;
};

TEST(JsonReader, FaultsCarryTheirMessageAndOffset) {
  const ErrorCase cases[] = {
      // Document level.
      {"", "fin inattendue", 0},
      {" \t\r\n ", "fin inattendue", 5},
      {"\xEF\xBB\xBFnull", "caractère inattendu", 0},
      {"\fnull", "caractère inattendu", 0},
      {"truex", "contenu après la valeur", 4},
      {"null null", "contenu après la valeur", 5},
      {"{} x", "contenu après la valeur", 3},
      {"/* c */ 1", "caractère inattendu", 0},
      {"'a'", "caractère inattendu", 0},
      {"NaN", "caractère inattendu", 0},
      {"+1", "caractère inattendu", 0},
      {".5", "caractère inattendu", 0},
      // Literals.
      {"tru", "littéral inconnu", 0},
      {"fals", "littéral inconnu", 0},
      {"[nul]", "littéral inconnu", 1},
      {"True", "caractère inattendu", 0},
      {"nulL", "littéral inconnu", 0},
      // Arrays.
      {"[", "fin inattendue", 1},
      {"[1,", "fin inattendue", 3},
      {"[1,]", "caractère inattendu", 3},
      {"[1", "« , » ou « ] » attendu", 2},
      {"[1 2]", "« , » ou « ] » attendu", 3},
      {"[1}", "« , » ou « ] » attendu", 2},
      {"[,1]", "caractère inattendu", 1},
      // Objects.
      {"{", "clé attendue", 1},
      {"{1:2}", "clé attendue", 1},
      {"{\"a\":1,}", "clé attendue", 7},
      {"{\"a\":1, 'b':2}", "clé attendue", 8},
      {"{\"a\" 1}", "« : » attendu", 5},
      {"{\"a\"", "« : » attendu", 4},
      {"{\"a\":", "fin inattendue", 5},
      {"{\"a\":}", "caractère inattendu", 5},
      {"{\"a\":1", "« , » ou « } » attendu", 6},
      {"{\"a\":1]", "« , » ou « } » attendu", 6},
      {"{\"a\":1,\"a\":2}", "clé dupliquée", 7},
      {"{\"\":1,\"\":2}", "clé dupliquée", 6},
      {"{\"a\":1, \"\\u0061\":2}", "clé dupliquée", 8},
      {"{\"a\":{\"a\":1},\"b\":{\"a\":2,\"a\":3}}", "clé dupliquée", 24},
      {"{\"a\\u0000\":1,\"a\":2,\"a\\u0000\":3}", "clé dupliquée", 19},
      // Numbers.
      {"01", "zéro initial interdit", 1},
      {"-01", "zéro initial interdit", 2},
      {"00", "zéro initial interdit", 1},
      {"-", "nombre invalide", 1},
      {"-a", "nombre invalide", 1},
      {"-Infinity", "nombre invalide", 1},
      {"[-]", "nombre invalide", 2},
      {"1.", "fraction invalide", 2},
      {"1.e5", "fraction invalide", 2},
      {"1e", "exposant invalide", 2},
      {"1e+", "exposant invalide", 3},
      {"1E-x", "exposant invalide", 3},
      {"1e400", "nombre hors de portée", 0},
      {"[0, -1e400]", "nombre hors de portée", 4},
      {"1.7976931348623159e308", "nombre hors de portée", 0},
      {"0.00000000001e320", "nombre hors de portée", 0},
      {"1e99999999999999999999999", "nombre hors de portée", 0},
      {"1.5x", "contenu après la valeur", 3},
      // Strings.
      {"\"abc", "chaîne non terminée", 4},
      {"\"", "chaîne non terminée", 1},
      {"\"a\x01\"", "caractère de contrôle dans une chaîne", 2},
      {"\"a\nb\"", "caractère de contrôle dans une chaîne", 2},
      {"\"\t\"", "caractère de contrôle dans une chaîne", 1},
      {"\"a\0\""s, "caractère de contrôle dans une chaîne", 2},
      {"\"\\", "échappement incomplet", 2},
      {"\"\\x\"", "échappement inconnu", 3},
      {"\"ab\\U0041\"", "échappement inconnu", 5},
      {"\"\\\xC3\xA9\"", "échappement inconnu", 3},
      {"\"\\u12\"", "échappement \\u incomplet", 3},
      {"\"\\u", "échappement \\u incomplet", 3},
      {"\"\\u12G4\"", "échappement \\u invalide", 3},
      {"\"\\u 123\"", "échappement \\u invalide", 3},
      // Surrogates.
      {"\"\\ud83d\"", "substitut UTF-16 isolé", 7},
      {"\"\\ud83d", "substitut UTF-16 isolé", 7},
      {"\"\\ude00\"", "substitut UTF-16 isolé", 7},
      {"\"\\ud83dx\"", "substitut UTF-16 isolé", 7},
      {"\"\\ud83d\\n\"", "substitut UTF-16 isolé", 7},
      {"\"\\ud83d\\u0041\"", "substitut UTF-16 invalide", 13},
      {"\"\\uDBFF\\uD800\"", "substitut UTF-16 invalide", 13},
      {"\"\\ud83d\\u00\"", "échappement \\u incomplet", 9},
      {"\"\\ud83d\\uzzzz\"", "échappement \\u invalide", 9},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_error(c.input), (JsonParseError{c.message, c.offset}));
  }
}

TEST(JsonReader, NestingStopsBelowSixtyFiveLevels) {
  // 64 arrays around a number: the number sits at depth 64.
  EXPECT_EQ(json_to_string(parse_ok(nested(64, "1"))), nested(64, "1"));
  // 65 arrays: the number sits at depth 65 and is refused at its own byte.
  EXPECT_EQ(parse_error(nested(65, "1")), (JsonParseError{"imbrication trop profonde", 65}));
  // An empty container at depth 64 is fine, anything inside it is not.
  EXPECT_EQ(json_to_string(parse_ok(nested(65, ""))), nested(65, ""));
  EXPECT_EQ(parse_error(nested(65, "{}")), (JsonParseError{"imbrication trop profonde", 65}));
  EXPECT_EQ(parse_error(nested(66, "")), (JsonParseError{"imbrication trop profonde", 65}));

  std::string objects;
  for (int i = 0; i < 65; ++i) objects += "{\"k\": ";
  const std::size_t deepest = objects.size();
  EXPECT_EQ(parse_error(objects + "null"), (JsonParseError{"imbrication trop profonde", deepest}));
  EXPECT_EQ(parse_error(objects + "{}"), (JsonParseError{"imbrication trop profonde", deepest}));

  // Far beyond the limit: refused at once, with no deep recursion.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), (JsonParseError{"imbrication trop profonde", 65}));
}

TEST(JsonReader, BlanksAroundTheValueAreSkipped) {
  EXPECT_TRUE(parse_ok(" \r\n\tnull \r\n").is_null());
  EXPECT_EQ(parse_ok(" [ 1 , { \"a\" : true } ] "),
            JsonValue::array({JsonValue::unsigned_int(1), json_object({{"a", JsonValue::boolean(true)}})}));
}

TEST(JsonReader, IntegersAreExactAndOthersAreDoubles) {
  struct Case {
    const char* input;
    JsonValue expected;
  };
  const Case cases[] = {
      {"0", JsonValue::unsigned_int(0)},
      {"-0", JsonValue::unsigned_int(0)},
      {"42", JsonValue::unsigned_int(42)},
      {"18446744073709551615", JsonValue::unsigned_int(18446744073709551615ull)},
      {"18446744073709551616", JsonValue::floating(18446744073709551616.0)},
      {"-1", JsonValue::negative_int(-1)},
      {"-9223372036854775808", JsonValue::negative_int(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", JsonValue::floating(-9223372036854775808.0)},
      {"1.0", JsonValue::floating(1.0)},
      {"1e2", JsonValue::floating(100.0)},
      {"1E+2", JsonValue::floating(100.0)},
      {"25e-1", JsonValue::floating(2.5)},
      {"0.1", JsonValue::floating(0.1)},
      {"-2.5e-3", JsonValue::floating(-0.0025)},
      // Correct rounding: halfway between two doubles goes to the even one.
      {"9007199254740993.0", JsonValue::floating(9007199254740992.0)},
      {"2.2250738585072011e-308", JsonValue::floating(2.2250738585072011e-308)},
      {"4.9e-324", JsonValue::floating(4.9e-324)},
      {"1.7976931348623157e308", JsonValue::floating(1.7976931348623157e308)},
      // Underflow reads as zero; a zero mantissa never overflows.
      {"1e-400", JsonValue::floating(0.0)},
      {"0e99999999999999999999", JsonValue::floating(0.0)},
      {"100000000000000000000e-420", JsonValue::floating(0.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_ok(c.input), c.expected);
  }
  // Signs of zero survive.
  EXPECT_TRUE(std::signbit(parse_ok("-0.0").as_float()));
  EXPECT_TRUE(std::signbit(parse_ok("-1e-400").as_float()));
  EXPECT_FALSE(std::signbit(parse_ok("1e-400").as_float()));
}

TEST(JsonReader, StringEscapesAndRawBytes) {
  struct Case {
    const char* input;
    std::string expected;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00C9\u20AC")", "A\xC3\xA9\xC3\x89\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("a\u0000b")", "a\0b"s},
      // DEL, U+2028 and raw non-ASCII pass as they are.
      {"\"\x7F\xE2\x80\xA8\xC3\xA9\"", "\x7F\xE2\x80\xA8\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_ok(c.input), JsonValue::string(c.expected));
  }
  // parse_json takes text as given; only parse_json_bytes judges the encoding.
  EXPECT_EQ(parse_ok("\"\xFF\""), JsonValue::string("\xFF"));
}

TEST(JsonReader, ObjectsKeepOrderAndCatchDuplicatesAtAnySize) {
  const JsonValue v = parse_ok(R"({"b":1,"a":2,"c":{"b":3}})");
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.as_object().size(), 3u);
  EXPECT_EQ(v.as_object()[0].first, "b");
  EXPECT_EQ(v.as_object()[1].first, "a");
  EXPECT_EQ(v.as_object()[2].first, "c");

  // Many keys (the hash set takes over from direct comparison): distinct keys read, and a
  // repeat of an early or a late key is caught at its opening quote.
  std::string many = "{";
  for (int i = 0; i < 200; ++i) many += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":0");
  EXPECT_EQ(parse_ok(many + "}").as_object().size(), 200u);
  for (const char* repeated : {"k0", "k7", "k8", "k9", "k15", "k16", "k17", "k199"}) {
    SCOPED_TRACE(repeated);
    const std::string text = many + ",\"" + repeated + "\":1}";
    EXPECT_EQ(parse_error(text), (JsonParseError{"clé dupliquée", many.size() + 1}));
  }
  // Keys differing only after a NUL byte are different keys.
  std::string nul_keys = "{";
  for (int i = 0; i < 20; ++i) nul_keys += (i ? "," : "") + ("\"\\u0000" + std::to_string(i) + "\":0");
  EXPECT_EQ(parse_ok(nul_keys + "}").as_object().size(), 20u);
}

// Keys written to share one unkeyed hash must not make the duplicate check quadratic. 65,536
// of them read in tens of milliseconds; the bound is far above that, and far below what
// they cost a table hashing with std::hash (a minute for an object of this kind).
TEST(JsonReader, KeysSharingOneUnkeyedHashReadInLinearTime) {
  const auto keys = testing::colliding_keys(65536);
  if (!keys) GTEST_SKIP() << "this library hashes text otherwise";
  const std::string text = testing::json_object_with_keys(*keys);
  const auto start = std::chrono::steady_clock::now();
  const JsonParseResult parsed = parse_json_bytes(text);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(std::holds_alternative<JsonValue>(parsed));
  EXPECT_EQ(std::get<JsonValue>(parsed).as_object().size(), keys->size());
  EXPECT_LT(took, std::chrono::seconds(5));

  // Among them a repeat is still caught.
  std::string repeated = text;
  repeated.pop_back();
  repeated += ',';
  testing::append_json_string(repeated, (*keys)[777]);
  repeated += ":1}";
  EXPECT_EQ(parse_error(repeated), (JsonParseError{"clé dupliquée", text.size()}));
}

// The check keeps the keys of every object still open, and only those: a key may come back
// in a sibling or a parent once an inner object closes, never within one object at any depth.
TEST(JsonReader, CheckTracksKeysPerOpenObject) {
  std::string large = "{";
  for (int i = 0; i < 100; ++i) large += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":{\"k0\":[{\"k1\":1}]}");
  for (const std::string& ok : {R"({"a":{"a":{"a":1}},"b":{"a":2},"c":[{"a":3},{"a":4}]})"s,
                                R"([{"x":1,"y":{"x":2}},{"y":3,"x":4}])"s, large + "}"}) {
    SCOPED_TRACE(ok);
    EXPECT_EQ(validate_json_bytes(ok), std::nullopt);
  }
  EXPECT_EQ(validate_json_bytes(large + ",\"k50\":0}"), (JsonParseError{"clé dupliquée", large.size() + 1}));
  EXPECT_EQ(validate_json_bytes(R"({"a":{"b":1},"c":{"b":2},"a":3})"), (JsonParseError{"clé dupliquée", 25}));
}

TEST(JsonReaderBytes, RefusesInvalidUtf8AtTheEndOfTheValidPrefix) {
  const ErrorCase cases[] = {
      {"\"\xC3\"", "UTF-8 invalide", 1},              // lead byte without continuation
      {"\"\xC3\xA9\xC3", "UTF-8 invalide", 3},        // truncated at the end
      {"\"ab\xC0\xAF\"", "UTF-8 invalide", 3},        // overlong "/"
      {"\xC1\xBF", "UTF-8 invalide", 0},              // overlong two-byte form
      {"\xE0\x80\x80", "UTF-8 invalide", 0},          // overlong three-byte form
      {"\xF0\x80\x80\x80", "UTF-8 invalide", 0},      // overlong four-byte form
      {"\"\xED\xA0\x80\"", "UTF-8 invalide", 1},      // U+D800
      {"\"\xED\xBF\xBF\"", "UTF-8 invalide", 1},      // U+DFFF
      {"\"\xF4\x90\x80\x80\"", "UTF-8 invalide", 1},  // above U+10FFFF
      {"\"\xF5\x80\x80\x80\"", "UTF-8 invalide", 1},
      {"\"\xF0\x9F\x98\"", "UTF-8 invalide", 1},  // three of four bytes
      {"\"\x80\"", "UTF-8 invalide", 1},          // lone continuation
      {"\xFF", "UTF-8 invalide", 0},
      {"[1,\xFE", "UTF-8 invalide", 3},  // encoding is judged first
      // Valid UTF-8, then the JSON rules apply.
      {"\xEF\xBB\xBF{}", "caractère inattendu", 0},
      {"\"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "chaîne non terminée", 11},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.input);
    JsonParseResult r = parse_json_bytes(c.input);
    ASSERT_TRUE(std::holds_alternative<JsonParseError>(r));
    EXPECT_EQ(std::get<JsonParseError>(r), (JsonParseError{c.message, c.offset}));
    EXPECT_EQ(validate_json_bytes(c.input), (JsonParseError{c.message, c.offset}));
  }
  JsonParseResult ok = parse_json_bytes("[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"]");
  ASSERT_TRUE(std::holds_alternative<JsonValue>(ok));
  EXPECT_EQ(std::get<JsonValue>(ok).as_array()[0].as_string(), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F");
}

}  // namespace
}  // namespace qm
