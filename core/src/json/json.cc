// JsonValue and the small builders and getters the rest of the core uses.
#include "json/json.h"

#include <cstdio>
#include <cstdlib>

namespace qm {

// A wrong-kind access is a bug in the caller. Stopping here, in every build type, beats
// handing back an invented value that could end up written into a state file.
void JsonValue::wrong_kind(const char* accessor) {
  std::fprintf(stderr, "qm::JsonValue::%s called on a value of another kind\n", accessor);
  std::abort();
}

// Expects a value that owns nothing yet, since whatever pointer the representation held is
// overwritten without being freed. Fourteen bytes still fit in place, fifteen go to the heap, and
// an in-place size (0 to 14) can never be mistaken for kOutOfLine.
void JsonValue::init_text(std::string_view text) {
  rep_.box.kind = Kind::String;
  if (text.size() <= kInlineText) {
    rep_.in.size = static_cast<std::uint8_t>(text.size());
    if (!text.empty()) std::memcpy(rep_.in.bytes, text.data(), text.size());
    return;
  }
  // No text held in memory comes near 2^48 bytes; the check keeps the length field honest.
  if (text.size() >> 48 != 0) throw std::bad_alloc();
  // Allocated before the size becomes kOutOfLine: if this throws, the value is still a string of
  // size 0, and destroying it frees nothing.
  auto* bytes = static_cast<char*>(::operator new(text.size()));
  std::memcpy(bytes, text.data(), text.size());
  rep_.box.size = kOutOfLine;
  // The length is split over two fields that long_size() joins again: 2^32 + 5 bytes give high 1
  // and low 5.
  rep_.box.long_size_high = static_cast<std::uint16_t>(text.size() >> 32);
  rep_.box.long_size_low = static_cast<std::uint32_t>(text.size());
  rep_.box.p.text = bytes;
}

JsonValue JsonValue::from_text(std::string_view text) {
  JsonValue v;
  v.init_text(text);
  return v;
}

// Only what owns memory is duplicated, so the copy never shares a pointer with `other`. Arrays and
// objects copy their elements through this same constructor, one level of recursion per level of
// nesting.
JsonValue::JsonValue(const JsonValue& other) {
  switch (other.kind()) {
    case Kind::String:
      if (other.rep_.in.size == kOutOfLine) {
        init_text(other.as_string());
        return;
      }
      break;
    case Kind::Array:
      rep_.box.kind = Kind::Array;
      ::new (&rep_.box.p.array) JsonArray(other.rep_.box.p.array);
      return;
    case Kind::Object:
      rep_.box.kind = Kind::Object;
      ::new (&rep_.box.p.object) JsonObject(other.rep_.box.p.object);
      return;
    default: break;
  }
  // Scalars and strings held in place own nothing: their bytes are the whole value.
  std::memcpy(static_cast<void*>(&rep_), static_cast<const void*>(&other.rep_), sizeof rep_);
}

// Frees the content but leaves the kind and the pointer as they were, so the caller must overwrite
// the representation or end the value's life right after. Destroying a list destroys its elements,
// which come back here for nested values.
void JsonValue::release() noexcept {
  switch (kind()) {
    case Kind::String:
      if (rep_.in.size == kOutOfLine) ::operator delete(rep_.box.p.text);
      break;
    case Kind::Array: rep_.box.p.array.~JsonArray(); break;
    case Kind::Object: rep_.box.p.object.~JsonObject(); break;
    default: break;
  }
}

// Zero and above must take the unsigned kind because operator== compares kinds first: a 5 stored
// as Negative would differ from a parsed 5.
JsonValue JsonValue::integer(std::int64_t n) {
  if (n >= 0) return unsigned_int(static_cast<std::uint64_t>(n));
  return negative_int(n);
}

JsonValue JsonValue::array(JsonArray items) {
  JsonValue v;
  v.rep_.box.kind = Kind::Array;
  ::new (&v.rep_.box.p.array) JsonArray(std::move(items));
  return v;
}

JsonValue JsonValue::object(JsonObject members) {
  JsonValue v;
  v.rep_.box.kind = Kind::Object;
  ::new (&v.rep_.box.p.object) JsonObject(std::move(members));
  return v;
}

bool JsonValue::as_bool() const {
  if (kind() != Kind::Bool) wrong_kind("as_bool");
  return rep_.box.p.word != 0;
}

std::uint64_t JsonValue::as_unsigned() const {
  if (kind() != Kind::Unsigned) wrong_kind("as_unsigned");
  return rep_.box.p.word;
}

std::int64_t JsonValue::as_negative() const {
  if (kind() != Kind::Negative) wrong_kind("as_negative");
  return static_cast<std::int64_t>(rep_.box.p.word);
}

double JsonValue::as_float() const {
  if (kind() != Kind::Float) wrong_kind("as_float");
  return std::bit_cast<double>(rep_.box.p.word);
}

// Both arguments are built before the list can grow, so `value` may be a copy of something inside
// this object. Growth moves the members, which invalidates pointers obtained earlier from
// json_get.
void JsonValue::push_member(std::string key, JsonValue value) {
  if (kind() != Kind::Object) wrong_kind("push_member");
  rep_.box.p.object.emplace_back(std::move(key), std::move(value));
}

void JsonValue::push_element(JsonValue value) {
  if (kind() != Kind::Array) wrong_kind("push_element");
  rep_.box.p.array.push_back(std::move(value));
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  // No numeric conversion between kinds: unsigned 1 and float 1.0 are different.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonValue::Kind::Null: return true;
    case JsonValue::Kind::Bool: return a.as_bool() == b.as_bool();
    case JsonValue::Kind::Unsigned: return a.as_unsigned() == b.as_unsigned();
    case JsonValue::Kind::Negative: return a.as_negative() == b.as_negative();
    // Compared as doubles, not by bits: 0.0 equals -0.0, and a NaN makes its value unequal even to
    // its own copy.
    case JsonValue::Kind::Float: return a.as_float() == b.as_float();
    case JsonValue::Kind::String: return a.as_string() == b.as_string();
    case JsonValue::Kind::Array: return a.as_array() == b.as_array();
    // Member order counts: {"a":1,"b":2} differs from {"b":2,"a":1}.
    case JsonValue::Kind::Object: return a.as_object() == b.as_object();
  }
  return false;
}

JsonValue json_object(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  JsonObject out;
  out.reserve(members.size());
  // Elements of an initializer list are const, so each value is copied, nested content included.
  for (const auto& [key, value] : members) out.emplace_back(std::string(key), value);
  return JsonValue::object(std::move(out));
}

JsonValue json_string(std::string_view text) { return JsonValue::from_text(text); }

const JsonValue* json_get(const JsonValue& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  for (const JsonMember& member : value.as_object()) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

// The view points into the member itself, and for a short string into the JsonValue's own bytes,
// so even moving that value invalidates it.
std::optional<std::string_view> json_get_str(const JsonValue& value, std::string_view key) {
  const JsonValue* member = json_get(value, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

std::optional<std::string> json_get_opt_string(const JsonValue& value, std::string_view key) {
  std::optional<std::string_view> text = json_get_str(value, key);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::vector<std::uint64_t> json_u64_list(const JsonArray& items) {
  std::vector<std::uint64_t> out;
  for (const JsonValue& item : items) {
    // Positions are not kept: [1, -2, 3.0, 4] gives 1 and 4.
    if (item.is_unsigned()) out.push_back(item.as_unsigned());
  }
  return out;
}

JsonValue json_clone(const JsonValue& value) { return value; }

}  // namespace qm
