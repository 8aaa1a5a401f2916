#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "release/base64.h"
#include "support/signing.h"

namespace qm {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct DecodeCase {
  const char* text;
  std::optional<std::string> expected;  // nothing: the text is refused
};

TEST(Base64Decode, AcceptsOnlyCanonicalPaddedStandardText) {
  const DecodeCase cases[] = {
      // Accepted forms: full groups, one and two "=".
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"AAAA", std::string(3, '\0')},
      // Length: empty, not a multiple of 4, padding left out.
      {"", std::nullopt},
      {"Q", std::nullopt},
      {"QQ", std::nullopt},
      {"QQ=", std::nullopt},
      {"QUJDR", std::nullopt},
      // Leftover bits of a shortened group must be zero.
      {"QR==", std::nullopt},
      {"QUJ=", std::nullopt},
      {"QUL=", std::nullopt},
      // "=" only at the end of the last group, and only in its third and fourth positions.
      {"Q===", std::nullopt},
      {"====", std::nullopt},
      {"=QQQ", std::nullopt},
      {"Q=Q=", std::nullopt},
      {"QQ=Q", std::nullopt},
      {"QQ==QUJD", std::nullopt},
      {"QUI=QQ==", std::nullopt},
      // Characters outside the alphabet: URL-safe letters, blanks, line ends, NUL, high bytes.
      {"QUJ-", std::nullopt},
      {"QUJ_", std::nullopt},
      {"QU D", std::nullopt},
      {"QUJD\n", std::nullopt},
      {"QUJD\r\nQQ==", std::nullopt},
      {" QQ=", std::nullopt},
      {"QQ\t=", std::nullopt},
      {"QU\xc3\xa9", std::nullopt},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    const auto got = base64_decode(c.text);
    if (c.expected) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, bytes_of(*c.expected));
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(Base64Decode, NulInsideTheTextIsRefused) {
  EXPECT_FALSE(base64_decode(std::string_view("QU\0D", 4)).has_value());
  EXPECT_FALSE(base64_decode(std::string_view("QQ=\0", 4)).has_value());
}

// Every byte string round-trips, whatever its length modulo 3 and whatever its bytes.
TEST(Base64Decode, RoundTripsEveryByteValueAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t len = 1; len <= all.size(); ++len) {
    const std::string bytes = all.substr(all.size() - len);
    const std::string text = testing::base64_encode(bytes);
    const auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    ASSERT_EQ(*decoded, bytes_of(bytes)) << text;
  }
}

}  // namespace
}  // namespace qm
