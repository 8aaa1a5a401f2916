/*
 * Checks the text validators for slugs, versions, archive names, reserved Windows names and UTC
 * timestamps, plus the lower-case hex formatter. Each validator has a table of inputs with the
 * expected verdict, run through one loop; valid and invalid rows often sit one step either side of
 * a limit. The functions are called directly, with no state shared between tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "ids/ids.h"

namespace qm {
namespace {

// The text is a std::string so that a row can hold a NUL byte: built with an explicit length,
// "a\0b" keeps its 3 bytes instead of ending at the first.
struct Case {
  std::string text;
  bool ok;
};

// Accepted slugs have 1 to 48 characters from a-z, 0-9 and hyphen, with no hyphen at either end.
// Device names are refused only as a whole, so "con" fails while "con-1" passes.
TEST(Ids, Slug) {
  const Case cases[] = {
      {"a", true},
      {"x-1", true},
      {"a--b", true},
      {"0", true},
      {"9lives", true},
      {"con-1", true},
      {std::string(48, 'a'), true},
      {"", false},
      {std::string(49, 'a'), false},
      {"-a", false},
      {"a-", false},
      {"-", false},
      {"A", false},
      {"aB", false},
      {"éa", false},
      {"a_b", false},
      {"a.b", false},
      {"a b", false},
      {std::string("a\0b", 3), false},
      // Device names, however spelt within the alphabet.
      {"con", false},
      {"nul", false},
      {"com1", false},
      {"lpt9", false},
      {"com0", false},
      {"aux", false},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the quotes make empty text or stray
  // spaces visible in the output.
  for (const Case& c : cases) EXPECT_EQ(is_valid_slug(c.text), c.ok) << '"' << c.text << '"';
}

// Three dot-separated numbers without leading zeros, then optionally a hyphen and 1 to 32 letters,
// digits, dots or hyphens. The first hyphen ends the numbers, so "rc-2" is one suffix, and
// "1.0.x-1" fails on its third number.
TEST(Ids, Version) {
  const Case cases[] = {
      {"1.0.0", true},
      {"0.10.2", true},
      {"0.0.0", true},
      {"1.2.3-beta.1", true},
      {"1.2.3-rc-2", true},
      {"10.200.3000", true},
      {"99999999999999999999.0.0", true},  // no bound on a part's value
      {"1.2.3-" + std::string(32, 'a'), true},
      {"1.2.3-A.Z-9", true},
      {"1.0", false},
      {"1.0.0.0", false},
      {"01.0.0", false},
      {"1.00.0", false},
      {"1.0.0-", false},
      {"1.0.0+x", false},
      {"1..0", false},
      {"1.2.3-" + std::string(33, 'a'), false},
      {"", false},
      {"-1.0.0", false},
      {"1.0.0-a_b", false},
      {"1.0.0-é", false},
      {"a.b.c", false},
      {".1.0", false},
      {"1.0.", false},
      {" 1.0.0", false},
      {"1.0.0 ", false},
      {"1.0.x-1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_version(c.text), c.ok) << '"' << c.text << '"';
}

// The limit of 125 bytes includes the extension: 121 + 4 passes, 122 + 4 does not. The first
// character must be a lower-case letter or digit, and ".zip" must be in lower case.
TEST(Ids, ArchiveFilename) {
  const Case cases[] = {
      {"a.zip", true},
      {"game-1.2.3.zip", true},
      {"a..zip", true},
      {"a.zip.zip", true},
      {"0.zip", true},
      {std::string(121, 'a') + ".zip", true},   // 125 bytes
      {std::string(122, 'a') + ".zip", false},  // 126 bytes
      {"game.ZIP", false},
      {".a.zip", false},
      {"-a.zip", false},
      {".zip", false},
      {"A.zip", false},
      {"a_b.zip", false},
      {"a/b.zip", false},
      {"a\\b.zip", false},
      {"a.zi", false},
      {"a zip", false},
      {"é.zip", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_archive_filename(c.text), c.ok) << '"' << c.text << '"';
}

// The name is judged on what precedes the first dot, with trailing spaces dropped and case
// ignored: "aux .tar.gz" becomes "aux " and then "aux". Tabs, no-break spaces and leading spaces
// are not dropped, so those rows are false.
TEST(Ids, ReservedWindowsName) {
  const Case cases[] = {
      {"con", true},
      {"CON", true},
      {"Con", true},
      {"prn", true},
      {"aux", true},
      {"nul", true},
      {"conin$", true},
      {"CONOUT$", true},
      {"com0", true},
      {"LPT9", true},
      {"Lpt\u00B9", true},
      {"com\u00B2", true},
      {"COM\u00B3", true},
      {"nul.txt", true},
      {"aux .tar.gz", true},
      {"con  ", true},
      {"com1.", true},
      {"COM\u00B9.txt", true},
      {"con\u0131n$", true},  // dotless ı upper-cases to I
      {"com10", false},
      {"con1", false},
      {"xcon", false},
      {".con", false},
      {" con", false},
      {"con\t", false},
      {"con\u00A0", false},
      {"com", false},
      {"lpt", false},
      {"", false},
      {"com\u2074", false},  // superscript four is not listed
      {"com\u00B9\u00B9", false},
      {"\uFF43\uFF4F\uFF4E", false},  // fullwidth letters stay fullwidth
      {"co\u0301n", false},
      {"comx", false},
      {"com-1", false},
      {"con\xFF", false},
      {std::string("con\0", 4), false},
      {"\xC3\x9F", false},  // ß: no device name holds an S
  };
  for (const Case& c : cases) EXPECT_EQ(is_reserved_windows_name(c.text), c.ok) << '"' << c.text << '"';
}

// The form has a fixed width of 20 characters. Some bad rows keep that length, such as
// "2024-1-01T00:00:00Z0", so a length check alone would let them in. February 29 follows the
// Gregorian rule: 2000 divides by 400 and passes, 2100 does not. Second 60 is refused.
TEST(Ids, UtcTimestamp) {
  const Case cases[] = {
      {"2024-02-29T23:59:59Z", true},  {"2000-02-29T00:00:00Z", true},   {"0000-02-29T00:00:00Z", true},
      {"1970-01-01T00:00:00Z", true},  {"9999-12-31T23:59:59Z", true},   {"2024-04-30T00:00:00Z", true},
      {"2023-02-29T00:00:00Z", false}, {"2100-02-29T00:00:00Z", false},  {"2024-04-31T00:00:00Z", false},
      {"2024-01-01T24:00:00Z", false}, {"2024-01-01t00:00:00z", false},  {"2024-01-01T00:60:00Z", false},
      {"2024-01-01T00:00:60Z", false}, {"2024-00-01T00:00:00Z", false},  {"2024-13-01T00:00:00Z", false},
      {"2024-01-00T00:00:00Z", false}, {"2024-01-32T00:00:00Z", false},  {"2024-01-01 00:00:00Z", false},
      {"2024-01-01T00:00:00", false},  {"2024-01-01T00:00:00ZZ", false}, {"2024-1-01T00:00:00Z0", false},
      {"+024-01-01T00:00:00Z", false}, {"2024-01-01T00:00:00+", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utc_timestamp(c.text), c.ok) << '"' << c.text << '"';
}

TEST(Ids, HexLower) {
  std::array<std::uint8_t, 32> digest{};
  // Bytes run from 0 * 8 + 7 = 7 to 31 * 8 + 7 = 255, covering the lowest two-digit case "07",
  // which needs its leading zero, and the top value "ff".
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8 + 7);
  EXPECT_EQ(hex_lower(digest), "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
  EXPECT_EQ(hex_lower({}), std::string(64, '0'));
}

}  // namespace
}  // namespace qm
