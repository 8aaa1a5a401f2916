#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "archive/names.h"
#include "archive/rules.h"

namespace qm {
namespace {

// The rule text, or "" when the name passes.
std::string rule_of(std::string_view name) {
  auto result = normalize_entry_name(name);
  if (const auto* rule = std::get_if<std::string_view>(&result)) return std::string(*rule);
  return "";
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(NormalizeEntryName, RulesApplyInOrder) {
  const std::string seg100 = repeat("a", 100);
  const std::string sixteen = repeat("a/", 15) + "a";
  struct Case {
    std::string name;
    std::string_view rule;  // "" = accepted
  } cases[] = {
      {"", entry_rule::kEmpty},
      {"\\", entry_rule::kEmpty},
      {"/", entry_rule::kEmpty},
      {"a//", entry_rule::kEmptySegment},
      {"//", entry_rule::kAbsolute},
      {"/x", entry_rule::kAbsolute},
      {"\\x", entry_rule::kAbsolute},
      {"C:x", entry_rule::kDriveLetter},
      {"z:", entry_rule::kDriveLetter},
      {"1:x", entry_rule::kForbiddenCharacter},
      {"../x", entry_rule::kDotSegment},
      {"a/./b", entry_rule::kDotSegment},
      {"a/..", entry_rule::kDotSegment},
      {"a//b", entry_rule::kEmptySegment},
      {sixteen, ""},
      {sixteen + "/a", entry_rule::kTooManySegments},
      // The 17th segment fails on the count even though a later rule would also refuse it.
      {sixteen + "/..", entry_rule::kTooManySegments},
      // An earlier segment's rule wins over the count.
      {"../" + sixteen, entry_rule::kDotSegment},
      {seg100, ""},
      {seg100 + "a", entry_rule::kSegmentTooLong},
      {"a\tb", entry_rule::kForbiddenCharacter},
      {std::string("a\0b", 3), entry_rule::kForbiddenCharacter},
      {"a\x7f", entry_rule::kForbiddenCharacter},
      {"a\xc2\x85", entry_rule::kForbiddenCharacter},  // U+0085, a C1 control
      {"a\"b", entry_rule::kForbiddenCharacter},
      {"a*b", entry_rule::kForbiddenCharacter},
      {"a<b", entry_rule::kForbiddenCharacter},
      {"a>b", entry_rule::kForbiddenCharacter},
      {"a?b", entry_rule::kForbiddenCharacter},
      {"a|b", entry_rule::kForbiddenCharacter},
      {"a\xe2\x80\x8e", entry_rule::kForbiddenCharacter},  // U+200E
      {"a\xe2\x80\x8f", entry_rule::kForbiddenCharacter},  // U+200F
      // U+202A; NOLINTNEXTLINE(misc-misleading-bidirectional): escaped input under test
      {"a\xe2\x80\xaa", entry_rule::kForbiddenCharacter},
      // U+202E override; NOLINTNEXTLINE(misc-misleading-bidirectional): escaped input under test
      {"evil\xe2\x80\xae"
       "exe.txt",
       entry_rule::kForbiddenCharacter},
      // U+2066; NOLINTNEXTLINE(misc-misleading-bidirectional): escaped input under test
      {"a\xe2\x81\xa6", entry_rule::kForbiddenCharacter},
      {"a\xe2\x81\xa9", entry_rule::kForbiddenCharacter},  // U+2069
      {"a\xe2\x81\xaa", ""},                               // U+206A is allowed
      {"a\xff", entry_rule::kForbiddenCharacter},          // ill-formed UTF-8
      {" a", entry_rule::kBlanksAndDots},
      {"a /b", entry_rule::kBlanksAndDots},
      {"a./b", entry_rule::kBlanksAndDots},
      {"game.exe.", entry_rule::kBlanksAndDots},
      {".config/x", ""},
      {"con.txt", entry_rule::kReservedName},
      {"Lpt1", entry_rule::kReservedName},
      {"aux .log", entry_rule::kReservedName},
      {"dir/NUL", entry_rule::kReservedName},
      {"COM\xc2\xb9", entry_rule::kReservedName},  // COM¹
      {"console", ""},
      {"com10", ""},
      {"caf\x65\xcc\x81", entry_rule::kNotNfc},  // e + U+0301
      {"caf\xc3\xa9", ""},                       // U+00E9
      {"a/b\\c/", ""},
      // The whole-name rules come before the segments, and the length before "chemin absolu".
      {"/" + seg100 + "/" + seg100, entry_rule::kTooLong},
      {"/C:x", entry_rule::kAbsolute},
      // Within a segment: length, then characters, then blanks and dots, then device names.
      {repeat("?", 101), entry_rule::kSegmentTooLong},
      {"a?.", entry_rule::kForbiddenCharacter},
      {"con ", entry_rule::kBlanksAndDots},
      {"con.", entry_rule::kBlanksAndDots},
      // NFC is checked last.
      {"e\xcc\x81?", entry_rule::kForbiddenCharacter},
      {"e\xcc\x81/../x", entry_rule::kDotSegment},
      // Bounds of the forbidden ranges.
      {"a\xc2\x80", entry_rule::kForbiddenCharacter},  // U+0080
      {"a\xc2\x9f", entry_rule::kForbiddenCharacter},  // U+009F
      {"a\xc2\xa0"
       "b",
       ""},  // U+00A0
      // U+202D; NOLINTNEXTLINE(misc-misleading-bidirectional): escaped input under test
      {"a\xe2\x80\xad", entry_rule::kForbiddenCharacter},
      {"a\xe2\x80\xaf", ""},  // U+202F
      {"a\xe2\x81\xa5", ""},  // U+2065
      {"a\xe2\x80\x8d", ""},  // U+200D
      // Device names in any segment, all of them.
      {"nul/x", entry_rule::kReservedName},
      {"a/Com0/b", entry_rule::kReservedName},
      {"CONIN$", entry_rule::kReservedName},
      {"conout$.log", entry_rule::kReservedName},
      {"prn", entry_rule::kReservedName},
      {"lpt\xc2\xb3.txt", entry_rule::kReservedName},  // LPT³
      {"COM\xc2\xb9"
       "0",
       ""},  // COM¹0
      {"lpt", ""},
      {"auxiliary.txt", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rule_of(c.name), c.rule) << "name: " << c.name;
  }
}

TEST(NormalizeEntryName, ReturnsSlashFormAndFolderFlag) {
  struct Case {
    std::string_view raw, name;
    bool is_dir;
  } cases[] = {
      {"a\\", "a", true},
      {"a/b\\c", "a/b/c", false},
      {"bin/", "bin", true},
      {"bin\\game.exe", "bin/game.exe", false},
  };
  for (const Case& c : cases) {
    auto result = normalize_entry_name(c.raw);
    ASSERT_TRUE(std::holds_alternative<NormalizedEntryName>(result)) << c.raw;
    EXPECT_EQ(std::get<NormalizedEntryName>(result).name, c.name);
    EXPECT_EQ(std::get<NormalizedEntryName>(result).is_dir, c.is_dir) << c.raw;
  }
}

TEST(NormalizeEntryName, LengthCountsUtf16Units) {
  const std::string astral = "\xf0\x9f\x8e\xae";  // U+1F3AE: two UTF-16 units
  const std::string e_acute = "\xc3\xa9";         // one unit, two bytes
  // 200 units in 11 segments of at most 100 units each.
  const std::string two_hundred = repeat(repeat("a", 17) + "/", 11) + repeat("a", 2);
  ASSERT_EQ(utf16_len(two_hundred), 200u);
  EXPECT_EQ(rule_of(two_hundred), "");
  EXPECT_EQ(rule_of(two_hundred + "a"), entry_rule::kTooLong);
  // The folder's trailing "/" is not counted.
  EXPECT_EQ(rule_of(two_hundred + "/"), "");

  EXPECT_EQ(utf16_len(astral), 2u);
  EXPECT_EQ(utf16_len(e_acute), 1u);
  EXPECT_EQ(rule_of(repeat(astral, 50)), "");
  EXPECT_EQ(rule_of(repeat(astral, 50) + "a"), entry_rule::kSegmentTooLong);
  EXPECT_EQ(rule_of(repeat(e_acute, 100)), "");  // 200 bytes, 100 units
  // A segment of 99 units plus an astral character is 101 units.
  EXPECT_EQ(rule_of(repeat("a", 99) + astral), entry_rule::kSegmentTooLong);
}

TEST(EntryDisplayName, TruncatesDecodesLossilyAndMasksControls) {
  EXPECT_EQ(entry_display_name(repeat("x", 300)), repeat("x", 80));
  EXPECT_EQ(entry_display_name(repeat("\xc3\xa9", 100)), repeat("\xc3\xa9", 80));  // code points, not bytes
  // NOLINTNEXTLINE(misc-misleading-bidirectional): escaped input under test
  EXPECT_EQ(entry_display_name("evil\xe2\x80\xaetxt.exe"), "evil?txt.exe");
  EXPECT_EQ(entry_display_name("a\nb\x7f\xc2\x9f"), "a?b??");
  // Each maximal ill-formed subpart becomes one U+FFFD.
  EXPECT_EQ(entry_display_name("a\xe2\x80z"), "a\xef\xbf\xbdz");
  EXPECT_EQ(entry_display_name("\xff\xfe"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(entry_display_name("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
  EXPECT_EQ(entry_display_name("\xf0\x9f\x8e"), "\xef\xbf\xbd");                          // truncated 4-byte form
  // A 300-byte single-byte-charset name stays within 80 characters.
  EXPECT_EQ(utf16_len(entry_display_name(repeat("\xe9", 300))), 80u);
}

TEST(IsValidExecutablePath, Table) {
  struct Case {
    std::string_view name;
    bool valid;
  } cases[] = {
      {"bin/Game.EXE", true}, {"game.exe", true}, {".exe", true},       {"bin\\game.exe", false},
      {"game.exe/", false},   {"game.ex", false}, {"game.exe.", false}, {"", false},
      {"/game.exe", false},   {"con.exe", false}, {"exe", false},       {"a/../game.exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_executable_path(c.name), c.valid) << c.name;
}

TEST(EntryNameTree, RefusesCaseClashesKindClashesAndRepeats) {
  EntryNameTree tree;
  EXPECT_TRUE(tree.register_name("Readme", EntryKind::File).ok());
  auto clash = tree.register_name("README", EntryKind::File);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error(), "« Readme » et « README » ne diffèrent que par la casse");

  EXPECT_TRUE(tree.register_name("a", EntryKind::Folder).ok());
  EXPECT_TRUE(tree.register_name("a", EntryKind::Folder).ok());
  auto kind = tree.register_name("a", EntryKind::File);
  ASSERT_FALSE(kind.ok());
  EXPECT_EQ(kind.error(), "« a » est à la fois un fichier et un dossier");

  EXPECT_TRUE(tree.register_name("x/y", EntryKind::File).ok());
  auto twice = tree.register_name("x/y", EntryKind::File);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "« x/y » apparaît deux fois");

  EntryNameTree other;
  EXPECT_TRUE(other.register_name("f", EntryKind::File).ok());
  EXPECT_EQ(other.register_name("f", EntryKind::Folder).error(), "« f » est à la fois un fichier et un dossier");
}

TEST(EntryNameTree, FoldsWithUnicodeLowerCase) {
  EXPECT_EQ(fold_entry_name("\xc4\xb0"), "i");                           // U+0130 -> i
  EXPECT_EQ(fold_entry_name("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ -> été
  EXPECT_EQ(fold_entry_name("\xce\xa3"), "\xcf\x83");                    // Σ -> σ
  EntryNameTree tree;
  EXPECT_TRUE(tree.register_name("i", EntryKind::File).ok());
  EXPECT_FALSE(tree.register_name("\xc4\xb0", EntryKind::File).ok());
}

}  // namespace
}  // namespace qm
