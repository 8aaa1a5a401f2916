/*
 * Checks the reading and ordering of version strings. One test feeds the parser well-formed and
 * malformed texts; the other compares parsed versions pair by pair, then tries version_at_least,
 * which takes the raw strings and answers false when either cannot be read.
 */
#include <gtest/gtest.h>

#include "engine/semver.h"

namespace qm {
namespace {

TEST(SemanticVersion, ParsesOnlyWellFormedVersions) {
  // The last text holds 2^64 - 1, the largest unsigned 64-bit number; one more, in the list below,
  // must be refused and not wrap to 0.
  for (const char* good :
       {"0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x-y-z.--",
        "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+001", "18446744073709551615.0.0"}) {
    EXPECT_TRUE(parse_semantic_version(good).has_value()) << good;
  }
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.3-", "1.2.3-01",
        "1.2.3-a..b", "1.2.3+", "1.2.3+a..b", "1.2.3-é", "1.2.-3", "18446744073709551616.0.0", "1.2.3-a+b+c"}) {
    EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
  }
}

// Numeric parts compare as numbers, so beta.2 comes before beta.11. Build parts count too,
// although the Semantic Versioning standard ignores them for precedence: 1.0.0 < 1.0.0+1 <
// 1.0.0+2.
TEST(SemanticVersion, OrdersByNumbersThenPreReleaseThenBuild) {
  // Each lower than the next.
  const std::vector<std::string> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",          "1.0.0+2",    "1.0.0+10",     "1.0.0+a",
      "1.0.1",       "1.1.0",         "1.10.0",           "2.0.0",      "10.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = parse_semantic_version(ascending[i]);
    auto b = parse_semantic_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_EQ(compare_semantic_versions(*a, *b), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare_semantic_versions(*b, *a), std::strong_ordering::greater);
  }
  EXPECT_TRUE(version_at_least("1.4.0", "1.4.0"));
  EXPECT_TRUE(version_at_least("1.10.0", "1.9.9"));
  EXPECT_FALSE(version_at_least("1.4.0-rc.1", "1.4.0"));
  EXPECT_FALSE(version_at_least("1.4", "1.0.0"));  // unreadable on either side: not enough
  EXPECT_FALSE(version_at_least("2.0.0", "x"));
}

}  // namespace
}  // namespace qm
