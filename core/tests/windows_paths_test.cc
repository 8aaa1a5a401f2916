#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/windows_rules.h"

namespace qm::windows {
namespace {

using Components = std::optional<std::vector<std::string>>;

TEST(WindowsPaths, StripVerbatimPrefix) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(\\?\C:\Games\Foo)", R"(C:\Games\Foo)"},
      {R"(\\?\c:\a\\b\)", R"(c:\a\b)"},  // separators collapse, the letter stays as written
      {R"(\\?\C:)", R"(C:\)"},
      {R"(\\?\C:\a/b)", R"(C:\a/b)"},    // `/` is part of a verbatim name
      {R"(\\?\C:foo)", R"(\\?\C:foo)"},  // not a drive prefix
      {R"(\\?\UNC\server\share\x)", R"(\\?\UNC\server\share\x)"},
      {R"(\\.\COM1)", R"(\\.\COM1)"},
      {R"(C:\x)", R"(C:\x)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_verbatim_prefix(c.in), c.out) << c.in;
}

TEST(WindowsPaths, ComponentsLower) {
  using V = std::vector<std::string>;
  const V games = {"c:", "/", "games", "foo"};
  struct Case {
    std::string in;
    Components out;
  } cases[] = {
      {R"(C:\Games\Foo)", games},
      {"c:/games/foo/", games},
      {R"(\\?\C:\GAMES\foo)", games},
      {R"(C:\\Games\/\Foo\\)", games},
      {R"(C:\Games\.\Foo\.)", games},
      {R"(\\?\C:\Games\.\Foo)", games},  // a drive path is an ordinary path once stripped
      {"C:Games", V{"c:", "games"}},
      {R"(\Games)", V{"/", "games"}},
      {"games/foo", V{"games", "foo"}},
      {"", V{}},
      {R"(\\Server\Share\Dir)", V{R"(\\server\share)", "/", "dir"}},
      {R"(\\Server\Share)", V{R"(\\server\share)", "/"}},  // a share is a root by itself
      {"//server/share/x", V{"//server/share", "/", "x"}},
      {R"(\\server)", V{"/", "server"}},  // no share: just a rooted path
      {R"(\\?\UNC\Srv\Share\x)", V{R"(\\?\unc\srv\share)", "/", "x"}},
      {R"(\\?\UNC\Srv\Share\a/b)", V{R"(\\?\unc\srv\share)", "/", "a/b"}},
      {R"(\\.\COM1)", V{R"(\\.\com1)", "/"}},
      // Lower case per code point; İ has the one expanding mapping; Σ never becomes ς.
      {"ÉTÉ\\ΣΑΣ", V{"été", "σασ"}},
      {"\xC4\xB0", V{"i\xCC\x87"}},
      // Bytes that are not UTF-8 and lone surrogates compare as U+FFFD.
      {"a\xFF", V{"a\xEF\xBF\xBD"}},
      {"\xED\xA0\x80", V{"\xEF\xBF\xBD"}},
      // Paths that name a folder only once resolved.
      {".", std::nullopt},
      {R"(.\x)", std::nullopt},
      {"./x", std::nullopt},
      {R"(C:.\x)", std::nullopt},
      {"..", std::nullopt},
      {R"(x\..\y)", std::nullopt},
      {R"(C:\a\..)", std::nullopt},
      {R"(\\?\C:\a\..\b)", std::nullopt},
      {R"(\\?\UNC\s\sh\.\x)", std::nullopt},  // `.` is a literal name after `\\?\`
  };
  for (const Case& c : cases) EXPECT_EQ(path_components_lower(c.in), c.out) << c.in;

  // Names that merely start with dots are names.
  EXPECT_EQ(path_components_lower(R"(C:\.staging\..x)"), (V{"c:", "/", ".staging", "..x"}));
}

// Names as the system compares them without letter case: upper-cased one character for one.
TEST(WindowsPaths, UpperCaseName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Saves", "SAVES"},
      {"Kayıt", "KAYIT"},            // dotless i
      {"İstanbul", "İSTANBUL"},      // dotted capital I stays
      {"ſ", "S"},                    // long s
      {"κόσμος", "ΚΌΣΜΟΣ"},          // final sigma
      {"\u212A", "\u212A"},          // the Kelvin sign is no K
      {"straße", "STRAßE"},          // no expansion
      {"\U00010428", "\U00010428"},  // beyond the first plane: as it is
      {"a\xFF"
       "b",
       "A\uFFFDB"},  // an invalid byte
  };
  for (const auto& [name, upper] : cases) EXPECT_EQ(upper_case_name(name), upper) << name;
}

TEST(WindowsPaths, EqualInsideWithin) {
  struct Case {
    std::string a, b;
    bool equal, inside, within;  // a compared with b; a inside / within folder b
  } cases[] = {
      {R"(D:\Lib)", R"(d:\lib\)", true, false, true},
      {R"(D:\Lib)", R"(\\?\D:\LIB)", true, false, true},
      {R"(D:\Lib\..\Lib)", R"(D:\Lib)", false, false, false},
      {"", "", false, false, false},
      {R"(D:\Lib)", R"(D:\Lib2)", false, false, false},
      {R"(D:\Lib)", "D:Lib", false, false, false},  // rooted and drive-relative differ
      {R"(D:\Lib\Games\x)", R"(D:\Lib)", false, true, true},
      {R"(d:/lib/games)", R"(\\?\D:\LIB\)", false, true, true},
      {R"(C:\Games2)", R"(C:\Games)", false, false, false},
      {R"(D:\Other\x)", R"(D:\Lib\..\Other)", false, false, false},
      {R"(D:\Lib\..\Other)", R"(D:\)", false, false, false},
      {"x", "", false, false, false},  // an empty folder contains nothing
      {R"(E:\Lib\x)", R"(D:\Lib)", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " == " << c.b;
    EXPECT_EQ(paths_equal(c.b, c.a), c.equal) << c.b << " == " << c.a;
    EXPECT_EQ(path_is_inside(c.a, c.b), c.inside) << c.a << " in " << c.b;
    EXPECT_EQ(path_is_within(c.a, c.b), c.within) << c.a << " within " << c.b;
  }
}

TEST(WindowsPaths, ToWideNul) {
  EXPECT_EQ(to_wide_nul(""), std::u16string(1, u'\0'));
  EXPECT_EQ(to_wide_nul("C:\\été"), std::u16string(u"C:\\été", 6) + u'\0');
  EXPECT_EQ(to_wide_nul("\xF0\x9F\x98\x80"),  // U+1F600 becomes a surrogate pair
            (std::u16string{char16_t(0xD83D), char16_t(0xDE00), u'\0'}));
  EXPECT_EQ(to_wide_nul("a\xED\xA0\x80"),  // a lone surrogate passes through
            (std::u16string{u'a', char16_t(0xD800), u'\0'}));

  // U+0000 would cut the path short; anything that is not UTF-8 is refused rather than
  // guessed at, the two-byte form of NUL first of all.
  for (const std::string& bad :
       {std::string("a\0b", 3), std::string("\0", 1), std::string("\xC0\x80"), std::string("\xFF"),
        std::string("\xE2\x82"), std::string("\xF4\x90\x80\x80"), std::string("\xE0\x80\xAF")}) {
    EXPECT_EQ(to_wide_nul(bad), std::nullopt) << ::testing::PrintToString(bad);
  }
}

TEST(WindowsPaths, DriveAbsolutePath) {
  for (const char* good : {R"(C:\Jeux)", R"(d:\)", "C:/Jeux", R"(z:\a\b)"})
    EXPECT_TRUE(is_drive_absolute_path(good)) << good;
  for (const char* bad : {"", "C:", "C:Jeux", R"(\\server\share\games)", "//server/share", R"(\\?\D:\Jeux)",
                          R"(\\.\C:\x)", "Jeux", R"(\Jeux)", "/Jeux", R"(1:\x)", "\xC3\xA9:\\x", R"(CC:\x)"})
    EXPECT_FALSE(is_drive_absolute_path(bad)) << bad;
}

}  // namespace
}  // namespace qm::windows
