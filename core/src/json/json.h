// The core's own JSON value, reader and writer.
//
// Every JSON document the core reads or writes (state files, catalog, manifests, request
// bodies, payloads) goes through this module. The reader is strict and reports the first
// fault as a fixed French message with its byte offset; it never returns a partial value.
// Objects keep their members in insertion order, which is also the order of writing.
//
// Thread-safety: a JsonValue is plain data (no sharing between copies); the free functions
// keep no state, so any number of threads may read, write and parse different values at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;
using JsonObject = std::vector<JsonMember>;

class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

  JsonValue() = default;  // null
  // Out of line on purpose: inlined, GCC 12 reports false "may be used uninitialized"
  // warnings on every move of a variant-holding temporary in the callers.
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();
  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b);
  static JsonValue unsigned_int(std::uint64_t v);
  // Any signed value: non-negative values become unsigned integers.
  static JsonValue integer(std::int64_t v);
  static JsonValue negative_int(std::int64_t v);  // kept as the negative kind, v < 0
  static JsonValue floating(double v);
  static JsonValue string(std::string s);
  static JsonValue array(JsonArray items = {});
  static JsonValue object(JsonObject members = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_unsigned() const { return kind() == Kind::Unsigned; }
  bool is_negative() const { return kind() == Kind::Negative; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors; calling one on the wrong kind is a programming error: it aborts the process
  // with a message on stderr, in every build type, rather than hand back a made-up value.
  bool as_bool() const;
  std::uint64_t as_unsigned() const;
  std::int64_t as_negative() const;
  double as_float() const;
  const std::string& as_string() const;
  const JsonArray& as_array() const;
  JsonArray& as_array();
  const JsonObject& as_object() const;
  JsonObject& as_object();

  // Appends a member to an object value (no uniqueness check). Aborts on any other kind.
  void push_member(std::string key, JsonValue value);
  // Appends an element to an array value. Aborts on any other kind.
  void push_element(JsonValue value);

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  // Sixteen bytes a value: a kind and one word. Strings, arrays and objects live behind an
  // owned pointer, null while empty (no allocation for "", [] or {}; a mutable accessor
  // allocates on first use). Documents of many small values then cost a fraction of what an
  // inline string or vector in every value would.
  void destroy() noexcept;
  void copy_from(const JsonValue& other);
  void steal(JsonValue& other) noexcept;

  Kind kind_ = Kind::Null;
  union Payload {
    bool boolean;
    std::uint64_t unsigned_int;
    std::int64_t negative_int;
    double floating;
    std::string* string;
    JsonArray* array;
    JsonObject* object;
  } p_{.unsigned_int = 0};

};

struct JsonParseError {
  std::string message;  // one of the fixed French texts
  std::size_t offset = 0;
  friend bool operator==(const JsonParseError&, const JsonParseError&) = default;
};

// Either a value or the first fault found.
using JsonParseResult = std::variant<JsonValue, JsonParseError>;

// Reads exactly one JSON value, with blanks (space, tab, line feed, carriage return) around
// it. Strict: no comments, no trailing commas, no byte-order mark, no repeated key in one
// object, at most 64 levels of nesting below the top value. Integers without fraction or
// exponent are exact (unsigned when >= 0, -0 included; negative below 0); everything else,
// and integers outside 64 bits, become the nearest double. String bytes are copied as they
// are (the text is assumed to be UTF-8; see parse_json_bytes). On failure returns the first
// fault: one of the fixed French messages and the byte offset where it was found.
JsonParseResult parse_json(std::string_view text);
// Checks UTF-8 first ("UTF-8 invalide" at the length of the longest valid prefix: overlong
// forms, surrogates and code points above U+10FFFF are invalid), then parse_json.
JsonParseResult parse_json_bytes(std::string_view bytes);
// The same checks as parse_json_bytes (the same first fault, message and offset; repeated
// keys refused too) without building a value: for a caller that checks a whole document
// before reading it piece by piece. Memory follows the keys of the objects open at once.
std::optional<JsonParseError> validate_json_bytes(std::string_view bytes);

// Appends the JSON text of `value` to `out`. `depth` is the starting level of indentation
// for the pretty form (0 for a whole document; two spaces per level, no final line feed).
// Never fails: non-finite floats are null. Recursion follows the value's nesting (values
// from the reader are at most 65 levels deep). Floats are written without exponent: integral
// values below 1e15 in magnitude with one decimal ("2.0", "-0.0"), others as the shortest
// digits that read back to the same double ("0.1", "1000000000000000").
void json_write(const JsonValue& value, std::string& out, bool pretty, std::size_t depth = 0);
// Convenience: the compact or pretty text of a value.
std::string json_to_string(const JsonValue& value, bool pretty = false);

JsonValue json_object(std::initializer_list<std::pair<std::string_view, JsonValue>> members);
JsonValue json_string(std::string_view text);
// First member whose key has exactly the same bytes; nullptr when absent or not an object.
const JsonValue* json_get(const JsonValue& value, std::string_view key);
// The member's text when it exists and is a string.
std::optional<std::string_view> json_get_str(const JsonValue& value, std::string_view key);
std::optional<std::string> json_get_opt_string(const JsonValue& value, std::string_view key);
// Unsigned-integer elements in order; every other element is dropped.
std::vector<std::uint64_t> json_u64_list(const JsonArray& items);
JsonValue json_clone(const JsonValue& value);

}  // namespace qm
