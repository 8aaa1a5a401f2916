// JsonValue and the small builders and getters the rest of the core uses.
#include "json/json.h"

#include <cstdio>
#include <cstdlib>

namespace qm {

namespace {

// A wrong-kind access is a bug in the caller. Stopping here, in every build type, beats
// handing back an invented value that could end up written into a state file.
[[noreturn]] void wrong_kind(const char* accessor) {
  std::fprintf(stderr, "qm::JsonValue::%s called on a value of another kind\n", accessor);
  std::abort();
}

// What the const accessors hand out for a value whose text or container was never
// allocated. Never written: the mutable accessors allocate a value's own container first.
const std::string& empty_string() {
  static const std::string kEmpty;
  return kEmpty;
}
const JsonArray& empty_array() {
  static const JsonArray kEmpty;
  return kEmpty;
}
const JsonObject& empty_object() {
  static const JsonObject kEmpty;
  return kEmpty;
}

}  // namespace

void JsonValue::destroy() noexcept {
  switch (kind_) {
    case Kind::String: delete p_.string; break;
    case Kind::Array: delete p_.array; break;
    case Kind::Object: delete p_.object; break;
    default: break;
  }
}

void JsonValue::copy_from(const JsonValue& other) {
  kind_ = other.kind_;
  switch (other.kind_) {
    case Kind::String:
      p_.string = other.p_.string ? new std::string(*other.p_.string) : nullptr;
      break;
    case Kind::Array:
      p_.array = other.p_.array ? new JsonArray(*other.p_.array) : nullptr;
      break;
    case Kind::Object:
      p_.object = other.p_.object ? new JsonObject(*other.p_.object) : nullptr;
      break;
    default:
      p_ = other.p_;
      break;
  }
}

// The moved-from value keeps its kind and becomes empty (as a moved-from string or vector).
void JsonValue::steal(JsonValue& other) noexcept {
  kind_ = other.kind_;
  p_ = other.p_;
  switch (other.kind_) {
    case Kind::String: other.p_.string = nullptr; break;
    case Kind::Array: other.p_.array = nullptr; break;
    case Kind::Object: other.p_.object = nullptr; break;
    default: break;
  }
}

JsonValue::JsonValue(const JsonValue& other) { copy_from(other); }
JsonValue::JsonValue(JsonValue&& other) noexcept { steal(other); }

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    JsonValue copy(other);  // copy first: `other` may live inside this value
    destroy();
    steal(copy);
  }
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value (v = std::move(v.as_array()[0])): take it first.
    JsonValue taken;
    taken.steal(other);
    destroy();
    steal(taken);
  }
  return *this;
}

JsonValue::~JsonValue() { destroy(); }

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.kind_ = Kind::Bool;
  v.p_.boolean = b;
  return v;
}

JsonValue JsonValue::unsigned_int(std::uint64_t n) {
  JsonValue v;
  v.kind_ = Kind::Unsigned;
  v.p_.unsigned_int = n;
  return v;
}

JsonValue JsonValue::integer(std::int64_t n) {
  if (n >= 0) return unsigned_int(static_cast<std::uint64_t>(n));
  return negative_int(n);
}

JsonValue JsonValue::negative_int(std::int64_t n) {
  JsonValue v;
  v.kind_ = Kind::Negative;
  v.p_.negative_int = n;
  return v;
}

JsonValue JsonValue::floating(double d) {
  JsonValue v;
  v.kind_ = Kind::Float;
  v.p_.floating = d;
  return v;
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.kind_ = Kind::String;
  v.p_.string = s.empty() ? nullptr : new std::string(std::move(s));
  return v;
}

// A container that holds nothing and has no room reserved needs no allocation; one the
// caller reserved room in is kept as it is.
JsonValue JsonValue::array(JsonArray items) {
  JsonValue v;
  v.kind_ = Kind::Array;
  v.p_.array = items.capacity() == 0 ? nullptr : new JsonArray(std::move(items));
  return v;
}

JsonValue JsonValue::object(JsonObject members) {
  JsonValue v;
  v.kind_ = Kind::Object;
  v.p_.object = members.capacity() == 0 ? nullptr : new JsonObject(std::move(members));
  return v;
}

bool JsonValue::as_bool() const {
  if (kind_ != Kind::Bool) wrong_kind("as_bool");
  return p_.boolean;
}

std::uint64_t JsonValue::as_unsigned() const {
  if (kind_ != Kind::Unsigned) wrong_kind("as_unsigned");
  return p_.unsigned_int;
}

std::int64_t JsonValue::as_negative() const {
  if (kind_ != Kind::Negative) wrong_kind("as_negative");
  return p_.negative_int;
}

double JsonValue::as_float() const {
  if (kind_ != Kind::Float) wrong_kind("as_float");
  return p_.floating;
}

const std::string& JsonValue::as_string() const {
  if (kind_ != Kind::String) wrong_kind("as_string");
  return p_.string != nullptr ? *p_.string : empty_string();
}

const JsonArray& JsonValue::as_array() const {
  if (kind_ != Kind::Array) wrong_kind("as_array");
  return p_.array != nullptr ? *p_.array : empty_array();
}

JsonArray& JsonValue::as_array() {
  if (kind_ != Kind::Array) wrong_kind("as_array");
  if (p_.array == nullptr) p_.array = new JsonArray();
  return *p_.array;
}

const JsonObject& JsonValue::as_object() const {
  if (kind_ != Kind::Object) wrong_kind("as_object");
  return p_.object != nullptr ? *p_.object : empty_object();
}

JsonObject& JsonValue::as_object() {
  if (kind_ != Kind::Object) wrong_kind("as_object");
  if (p_.object == nullptr) p_.object = new JsonObject();
  return *p_.object;
}

void JsonValue::push_member(std::string key, JsonValue value) {
  if (kind_ != Kind::Object) wrong_kind("push_member");
  as_object().emplace_back(std::move(key), std::move(value));
}

void JsonValue::push_element(JsonValue value) {
  if (kind_ != Kind::Array) wrong_kind("push_element");
  as_array().push_back(std::move(value));
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonValue::Kind::Null: return true;
    case JsonValue::Kind::Bool: return a.p_.boolean == b.p_.boolean;
    case JsonValue::Kind::Unsigned: return a.p_.unsigned_int == b.p_.unsigned_int;
    case JsonValue::Kind::Negative: return a.p_.negative_int == b.p_.negative_int;
    case JsonValue::Kind::Float: return a.p_.floating == b.p_.floating;
    case JsonValue::Kind::String: return a.as_string() == b.as_string();
    case JsonValue::Kind::Array: return a.as_array() == b.as_array();
    case JsonValue::Kind::Object: return a.as_object() == b.as_object();
  }
  return false;
}

JsonValue json_object(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  JsonObject out;
  out.reserve(members.size());
  for (const auto& [key, value] : members) out.emplace_back(std::string(key), value);
  return JsonValue::object(std::move(out));
}

JsonValue json_string(std::string_view text) { return JsonValue::string(std::string(text)); }

const JsonValue* json_get(const JsonValue& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  for (const JsonMember& member : value.as_object()) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

std::optional<std::string_view> json_get_str(const JsonValue& value, std::string_view key) {
  const JsonValue* member = json_get(value, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->as_string());
}

std::optional<std::string> json_get_opt_string(const JsonValue& value, std::string_view key) {
  std::optional<std::string_view> text = json_get_str(value, key);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::vector<std::uint64_t> json_u64_list(const JsonArray& items) {
  std::vector<std::uint64_t> out;
  for (const JsonValue& item : items) {
    if (item.is_unsigned()) out.push_back(item.as_unsigned());
  }
  return out;
}

JsonValue json_clone(const JsonValue& value) { return value; }

}  // namespace qm
