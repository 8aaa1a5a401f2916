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

}  // namespace

JsonValue::JsonValue(const JsonValue& other) = default;
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) = default;
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.v_ = b;
  return v;
}

JsonValue JsonValue::unsigned_int(std::uint64_t n) {
  JsonValue v;
  v.v_ = n;
  return v;
}

JsonValue JsonValue::integer(std::int64_t n) {
  if (n >= 0) return unsigned_int(static_cast<std::uint64_t>(n));
  return negative_int(n);
}

JsonValue JsonValue::negative_int(std::int64_t n) {
  JsonValue v;
  v.v_ = n;
  return v;
}

JsonValue JsonValue::floating(double d) {
  JsonValue v;
  v.v_ = d;
  return v;
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.v_ = std::move(s);
  return v;
}

JsonValue JsonValue::array(JsonArray items) {
  JsonValue v;
  v.v_ = std::move(items);
  return v;
}

JsonValue JsonValue::object(JsonObject members) {
  JsonValue v;
  v.v_ = std::move(members);
  return v;
}

JsonValue::Kind JsonValue::kind() const { return static_cast<Kind>(v_.index()); }

bool JsonValue::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  wrong_kind("as_bool");
}

std::uint64_t JsonValue::as_unsigned() const {
  if (const std::uint64_t* n = std::get_if<std::uint64_t>(&v_)) return *n;
  wrong_kind("as_unsigned");
}

std::int64_t JsonValue::as_negative() const {
  if (const std::int64_t* n = std::get_if<std::int64_t>(&v_)) return *n;
  wrong_kind("as_negative");
}

double JsonValue::as_float() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  wrong_kind("as_float");
}

const std::string& JsonValue::as_string() const {
  if (const std::string* s = std::get_if<std::string>(&v_)) return *s;
  wrong_kind("as_string");
}

const JsonArray& JsonValue::as_array() const {
  if (const JsonArray* a = std::get_if<JsonArray>(&v_)) return *a;
  wrong_kind("as_array");
}

JsonArray& JsonValue::as_array() {
  if (JsonArray* a = std::get_if<JsonArray>(&v_)) return *a;
  wrong_kind("as_array");
}

const JsonObject& JsonValue::as_object() const {
  if (const JsonObject* o = std::get_if<JsonObject>(&v_)) return *o;
  wrong_kind("as_object");
}

JsonObject& JsonValue::as_object() {
  if (JsonObject* o = std::get_if<JsonObject>(&v_)) return *o;
  wrong_kind("as_object");
}

void JsonValue::push_member(std::string key, JsonValue value) {
  JsonObject* o = std::get_if<JsonObject>(&v_);
  if (o == nullptr) wrong_kind("push_member");
  o->emplace_back(std::move(key), std::move(value));
}

void JsonValue::push_element(JsonValue value) {
  JsonArray* a = std::get_if<JsonArray>(&v_);
  if (a == nullptr) wrong_kind("push_element");
  a->push_back(std::move(value));
}

bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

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
