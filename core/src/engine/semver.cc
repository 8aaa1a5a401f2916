/*
 * Parses version text into numbers and identifier lists, and orders the results. Parsing cuts the
 * text from the right, build metadata first, then the pre-release, and leaves the three core
 * numbers; any malformed part makes the whole text unreadable. Comparison goes the other way, from
 * the major number down to the build metadata, and stops at the first difference.
 */
#include "engine/semver.h"

#include <algorithm>

namespace qm {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// A decimal number without leading zeros that fits 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which could wrap. With 1844674407370955161 read so far, a
    // last digit 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated non-empty identifiers; `strict_numbers` refuses numeric ones with leading
// zeros (pre-release), build metadata allows them.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool strict_numbers) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty identifier comes from an empty list, a leading or trailing dot, or two dots in a
    // row.
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
    if (strict_numbers && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Numeric identifiers by value (for build metadata they may carry leading zeros: fewer digits
// after the zeros is lower, equal values order by length), below alphanumeric ones, which
// order by ASCII bytes.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    // For all zeros the search gives npos, which min turns into the size, so the view is empty.
    const std::string_view as = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view bs = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
    // Without leading zeros, more digits means a larger number, and at equal length byte order is
    // numeric order. Nothing is converted, so no length overflows: "007" is below "12" because "7"
    // is shorter.
    if (auto c = as.size() <=> bs.size(); c != 0) return c;
    if (auto c = as <=> bs; c != 0) return c;
    return a.size() <=> b.size();
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

std::strong_ordering compare_identifier_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When the shared identifiers are equal, the shorter list is lower: "alpha" is below "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The build part goes first since it may hold hyphens: "1.0.0+a-b" has no pre-release.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(core.substr(plus + 1), /*strict_numbers=*/false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    core = core.substr(0, plus);
  }
  // Only the first hyphen splits, so "1.0.0-a-b" has the single identifier "a-b".
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(core.substr(dash + 1), /*strict_numbers=*/true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;  // exactly two dots
    auto number = parse_number(core.substr(start, i < 2 ? dot - start : std::string_view::npos));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    start = dot + 1;
  }
  return v;
}

std::strong_ordering compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    // Decided apart because the list comparison would put the empty list lowest.
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifier_lists(a.pre_release, b.pre_release); c != 0) return c;
  // Build metadata breaks the remaining ties, so "1.0.0" is below "1.0.0+1".
  return compare_identifier_lists(a.build, b.build);
}

bool version_at_least(std::string_view version, std::string_view minimum) {
  const auto v = parse_semantic_version(version);
  const auto m = parse_semantic_version(minimum);
  // An unreadable text on either side gives false.
  return v && m && compare_semantic_versions(*v, *m) != std::strong_ordering::less;
}

}  // namespace qm
