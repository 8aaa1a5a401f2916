/*
 * Reads typed values out of HTTP headers, with a null pointer or nullopt as the single answer for
 * a missing header, an unsafe byte or a malformed number. The functions taking a whole header list
 * find their entry through find_header, then apply a rule to its value alone. No state is kept
 * between calls.
 */
#include "net/net_headers.h"

#include <algorithm>
#include <limits>

namespace qm {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The four-iterator std::equal also compares lengths, so "etag" does not match "etags".
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// An optional single "+", then one or more digits and nothing else, without overflow.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, digit 5 gives exactly the 64-bit maximum and passes; digit 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::string> etag_from_value(std::string_view value) {
  if (!is_safe_header_value(value)) return std::nullopt;
  return std::string(value);
}

// The result points into `headers`, so it is valid only while that vector lives unchanged.
const HttpHeader* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (equals_ignoring_ascii_case(header.name, name)) return &header;
  }
  return nullptr;
}

std::optional<std::string> etag_header(const HttpHeaders& headers) {
  const HttpHeader* header = find_header(headers, "etag");
  if (header == nullptr) return std::nullopt;
  return etag_from_value(header->value);
}

std::optional<std::uint64_t> content_range_start(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (value.empty() || !is_safe_header_value(value)) return std::nullopt;
  if (value.size() < kUnit.size() || value.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  std::string_view candidate = value.substr(kUnit.size());
  // Without a "-", find gives npos and the whole text stays: "bytes 7" yields 7.
  candidate = candidate.substr(0, candidate.find('-'));
  return parse_unsigned_decimal(candidate);
}

std::optional<std::uint64_t> range_start_header(const HttpHeaders& headers) {
  const HttpHeader* header = find_header(headers, "content-range");
  if (header == nullptr) return std::nullopt;
  return content_range_start(header->value);
}

std::optional<std::uint64_t> content_length_header(const HttpHeaders& headers) {
  const HttpHeader* header = find_header(headers, "content-length");
  // The parser accepts a leading "+", so it is refused here; the empty test must precede front().
  if (header == nullptr || header->value.empty() || header->value.front() == '+') return std::nullopt;
  return parse_unsigned_decimal(header->value);
}

}  // namespace qm
