#include "json/json_cursor.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <variant>

#include "json/json_blank.h"

namespace qm {

namespace {

const char* skip_blanks(const char* p, const char* end) {
  while (p < end && is_json_blank(*p)) ++p;
  return p;
}

// `p` is at an opening quote; returns the position just past the closing one (or `end`).
// A quote closes the string unless an odd run of backslashes stands right before it; the run
// cannot reach back past the opening quote, so each byte is looked at a bounded number of
// times. memchr carries the long runs of plain text.
const char* skip_string(const char* p, const char* end) {
  const char* const open = p;
  ++p;
  // Most strings (keys, short values) end within a few bytes, where a call of memchr costs
  // more than looking at them; an escape here takes its next byte with it.
  constexpr std::ptrdiff_t kShort = 24;
  for (const char* stop = end - p > kShort ? p + kShort : end; p < stop; ++p) {
    if (*p == '"') return p + 1;
    if (*p == '\\' && p + 1 < stop) ++p;
  }
  while (p < end) {
    const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (quote == nullptr) return end;
    const char* back = quote;
    while (back > open + 1 && back[-1] == '\\') --back;
    if ((quote - back) % 2 == 0) return quote + 1;
    p = quote + 1;
  }
  return end;
}

// `p` is at the first byte of a value; returns the position just past it. Containers are
// skipped by counting brackets outside strings, which is enough on validated text.
const char* skip_value(const char* p, const char* end) {
  if (p >= end) return end;
  const char c = *p;
  if (c == '"') return skip_string(p, end);
  if (c == '[' || c == '{') {
    std::size_t depth = 0;
    while (p < end) {
      const char b = *p;
      if (b == '"') {
        p = skip_string(p, end);
        continue;
      }
      if (b == '[' || b == '{') {
        ++depth;
      } else if (b == ']' || b == '}') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return end;
  }
  // A number or a literal: it runs to the next delimiter.
  while (p < end && *p != ',' && *p != '}' && *p != ']' && !is_json_blank(*p)) ++p;
  return p;
}

// Decodes a string value (quotes included) that holds escapes: the reader's own decoding.
bool decode_string(std::string_view quoted, std::string& out) {
  JsonParseResult parsed = parse_json(quoted);
  const JsonValue* value = std::get_if<JsonValue>(&parsed);
  if (value == nullptr || !value->is_string()) return false;
  out.assign(value->as_string());
  return true;
}

}  // namespace

JsonSpan JsonSpan::document(std::string_view validated_text) {
  const char* begin = validated_text.data();
  const char* end = begin + validated_text.size();
  begin = skip_blanks(begin, end);
  while (end > begin && is_json_blank(end[-1])) --end;
  return JsonSpan(std::string_view(begin, static_cast<std::size_t>(end - begin)));
}

std::optional<std::string_view> JsonSpan::string_view(std::string& scratch) const {
  if (!is_string() || text_.size() < 2) return std::nullopt;
  const std::string_view inner = text_.substr(1, text_.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner;
  if (!decode_string(text_, scratch)) return std::nullopt;
  return std::string_view(scratch);
}

std::optional<std::string> JsonSpan::string_copy() const {
  std::string scratch;
  std::optional<std::string_view> view = string_view(scratch);
  if (!view) return std::nullopt;
  if (view->data() == scratch.data()) return scratch;
  return std::string(*view);
}

std::optional<std::uint64_t> JsonSpan::unsigned_value() const {
  if (!is_number()) return std::nullopt;
  // Up to 19 digits always fits in 64 bits; the grammar already refused leading zeros.
  constexpr std::size_t kAlwaysFits = 19;
  if (text_.size() <= kAlwaysFits &&
      std::all_of(text_.begin(), text_.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
    if (ec == std::errc() && end == text_.data() + text_.size()) return v;
  }
  // "-0", twenty digits, fractions and exponents: whatever the reader makes of them.
  const JsonValue value = materialize();
  if (!value.is_unsigned()) return std::nullopt;
  return value.as_unsigned();
}

JsonValue JsonSpan::materialize() const {
  if (!present()) return JsonValue::null();
  JsonParseResult parsed = parse_json(text_);
  if (JsonValue* value = std::get_if<JsonValue>(&parsed)) return std::move(*value);
  return JsonValue::null();
}

JsonMembers::JsonMembers(JsonSpan object) {
  if (!object.is_object() || object.text().size() < 2) return;
  at_ = object.text().data() + 1;
  end_ = object.text().data() + object.text().size() - 1;  // the closing brace
}

bool JsonMembers::next() {
  while (at_ < end_ && (is_json_blank(*at_) || *at_ == ',')) ++at_;
  if (at_ >= end_ || *at_ != '"') {
    at_ = end_;
    return false;
  }
  const char* key_end = skip_string(at_, end_);
  const std::string_view quoted(at_, static_cast<std::size_t>(key_end - at_));
  if (quoted.size() < 2) {
    at_ = end_;
    return false;
  }
  key_ = quoted.substr(1, quoted.size() - 2);
  if (key_.find('\\') != std::string_view::npos) {
    if (!decode_string(quoted, decoded_key_)) decoded_key_.clear();
    key_ = decoded_key_;
  }
  at_ = skip_blanks(key_end, end_);
  if (at_ < end_ && *at_ == ':') ++at_;
  at_ = skip_blanks(at_, end_);
  const char* value_end = skip_value(at_, end_);
  value_ = JsonSpan(std::string_view(at_, static_cast<std::size_t>(value_end - at_)));
  at_ = value_end;
  return true;
}

JsonElements::JsonElements(JsonSpan array) {
  if (!array.is_array() || array.text().size() < 2) return;
  at_ = array.text().data() + 1;
  end_ = array.text().data() + array.text().size() - 1;  // the closing bracket
}

bool JsonElements::next() {
  while (at_ < end_ && (is_json_blank(*at_) || *at_ == ',')) ++at_;
  if (at_ >= end_) return false;
  const char* value_end = skip_value(at_, end_);
  value_ = JsonSpan(std::string_view(at_, static_cast<std::size_t>(value_end - at_)));
  at_ = value_end;
  return true;
}

void json_find_members(JsonSpan object, std::span<const std::string_view> keys, std::span<JsonSpan> found) {
  std::fill(found.begin(), found.end(), JsonSpan());
  JsonMembers members(object);
  while (members.next()) {
    const std::string_view key = members.key();
    for (std::size_t i = 0; i < keys.size() && i < found.size(); ++i) {
      if (key == keys[i]) {
        found[i] = members.value();
        break;
      }
    }
  }
}

JsonSpan json_span_get(JsonSpan object, std::string_view key) {
  JsonMembers members(object);
  while (members.next()) {
    if (members.key() == key) return members.value();
  }
  return JsonSpan();
}

std::vector<std::uint64_t> json_span_u64_list(JsonSpan array) {
  std::vector<std::uint64_t> out;
  JsonElements elements(array);
  while (elements.next()) {
    if (std::optional<std::uint64_t> v = elements.value().unsigned_value()) out.push_back(*v);
  }
  return out;
}

}  // namespace qm
