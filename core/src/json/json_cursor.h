// Reading parts of a JSON text in place, without building it.
//
// A reader of a large document that needs only some of its members (the catalog parser takes
// a few members of each of thousands of games) first checks the whole text with
// validate_json_bytes, then walks it here: a JsonSpan is the text of one value, objects yield
// their members and arrays their elements as further spans, and only the values actually
// read are converted. Nothing is allocated except the decoded copy of a string that holds
// escapes.
//
// Contract: every span handed in must be the text of one value of a validated document (or
// come from one by these functions). The walk trusts that text: it matches brackets and
// quotes without checking the grammar again, and where it converts a value it gives exactly
// what parse_json gives for the same text. On text that was not validated the results mean
// nothing, but no function reads outside the span.
//
// Thread-safety: spans are views; any number of threads may walk the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace qm {

// The text of one JSON value, or nothing (an absent member). Views the document: it must
// outlive the span.
class JsonSpan {
 public:
  JsonSpan() = default;  // absent
  explicit JsonSpan(std::string_view text) : text_(text) {}
  // The span of a whole validated document: the value with the blanks around it removed.
  static JsonSpan document(std::string_view validated_text);

  bool present() const { return !text_.empty(); }
  std::string_view text() const { return text_; }

  // The kind, from the first byte (absent spans are none of these).
  bool is_null() const { return first() == 'n'; }
  bool is_string() const { return first() == '"'; }
  bool is_array() const { return first() == '['; }
  bool is_object() const { return first() == '{'; }
  bool is_number() const { return first() == '-' || (first() >= '0' && first() <= '9'); }

  // The string's content when this is a string: a view into the document when it holds no
  // escape, else its decoded copy kept in `scratch`. Nothing for any other kind.
  std::optional<std::string_view> string_view(std::string& scratch) const;
  // The decoded string, when this is a string.
  std::optional<std::string> string_copy() const;
  // The number when parse_json would read this value as an unsigned integer.
  std::optional<std::uint64_t> unsigned_value() const;
  // The value as parse_json reads it (a null value for an absent span).
  JsonValue materialize() const;

 private:
  char first() const { return text_.empty() ? '\0' : text_.front(); }
  std::string_view text_;
};

// The members of an object, in order. On any other kind (or an absent span) there are none.
class JsonMembers {
 public:
  explicit JsonMembers(JsonSpan object);
  // Moves to the next member; false once there is none left.
  bool next();
  // The current member's key: a view into the document when it holds no escape, else its
  // decoded copy (valid until the next call of next()).
  std::string_view key() const { return key_; }
  JsonSpan value() const { return value_; }

 private:
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  std::string_view key_;
  std::string decoded_key_;
  JsonSpan value_;
};

// The elements of an array, in order. On any other kind (or an absent span) there are none.
class JsonElements {
 public:
  explicit JsonElements(JsonSpan array);
  bool next();
  JsonSpan value() const { return value_; }

 private:
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  JsonSpan value_;
};

// One pass over `object`: found[i] becomes the value of the member named keys[i] (compared
// on decoded bytes), absent when there is none or `object` is not an object. `found` must be
// as long as `keys`. A validated object never repeats a key, so each name matches once.
void json_find_members(JsonSpan object, std::span<const std::string_view> keys, std::span<JsonSpan> found);
// The value of the member `key`, absent when there is none or `object` is not an object.
JsonSpan json_span_get(JsonSpan object, std::string_view key);
// The unsigned-integer elements of an array in order (every other element dropped); empty
// when `array` is not an array. The same rule as json_u64_list.
std::vector<std::uint64_t> json_span_u64_list(JsonSpan array);

}  // namespace qm
