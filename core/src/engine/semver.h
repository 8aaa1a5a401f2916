// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their order, for the
// minimum launcher version a release manifest may ask for.
//
// Parsing is strict: three numeric parts without leading zeros that fit 64 bits, pre-release
// identifiers of [0-9A-Za-z-] (numeric ones without leading zeros), build identifiers of the
// same characters (leading zeros allowed). Nothing is trimmed and no "v" prefix is accepted:
// a version the launcher cannot read is refused, never guessed at.
//
// Order: major, minor, patch; then pre-release by precedence (a version without pre-release
// ranks above the same version with one; identifiers compared left to right, numeric ones by
// value and below alphanumeric ones, alphanumeric ones by ASCII bytes, a shorter list that is
// a prefix of the other ranks first); then build metadata (none ranks first, then
// identifiers as for pre-release, numeric ones by value, ties by length). Pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers, empty when none
  std::vector<std::string> build;        // identifiers, empty when none
};

std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

std::strong_ordering compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b);

// True when both texts parse and `version` is not lower than `minimum`.
bool version_at_least(std::string_view version, std::string_view minimum);

}  // namespace qm
