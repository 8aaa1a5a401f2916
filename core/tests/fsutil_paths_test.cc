#include <gtest/gtest.h>

#include <cerrno>

#include "fsutil/fsutil.h"
#include "support/fault_platform.h"
#include "support/test_support.h"

namespace qm {
namespace {

using Components = std::optional<std::vector<std::string>>;
using V = std::vector<std::string>;

TEST(FsutilPaths, Components) {
  struct Case {
    std::string path;
    Components expected;
  };
  const Case cases[] = {
      {"/home/u/Games", V{"/", "home", "u", "Games"}},
      {"/home//u///Games/", V{"/", "home", "u", "Games"}},
      {"//home", V{"/", "home"}},
      {"/", V{"/"}},
      {"", V{}},
      {"Games/x", V{"Games", "x"}},
      {"/a/./b/.", V{"/", "a", "b"}},  // "." after the first component adds nothing
      {"a/./b", V{"a", "b"}},
      {"./a", std::nullopt},  // "." at the start
      {".", std::nullopt},
      {"/a/../b", std::nullopt},  // ".." anywhere
      {"..", std::nullopt},
      {"/a/..", std::nullopt},
      {"/a/...", V{"/", "a", "..."}},  // only exactly "." and ".." are special
      {"/a/.hidden", V{"/", "a", ".hidden"}},
      {"/A/b\\c", V{"/", "A", "b\\c"}},  // a backslash is part of the name here
      {"/caf\xC3\xA9", V{"/", "caf\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_components(c.path), c.expected) << '"' << c.path << '"';
  }
}

TEST(FsutilPaths, EqualityAndContainment) {
  struct Case {
    std::string a, b;
    bool equal, a_inside_b, a_within_b;
  };
  const Case cases[] = {
      {"/lib", "/lib/", true, false, true},
      {"/lib", "/lib/.", true, false, true},
      {"/lib", "/Lib", false, false, false},         // byte-exact: case matters here
      {"/lib", "/lib/../lib", false, false, false},  // ".." refuses comparison
      {"", "", false, false, false},                 // empty compares equal to nothing
      {"/lib/games/x", "/lib", false, true, true},
      {"/lib/games/x", "/lib/", false, true, true},
      {"/lib", "/lib", true, false, true},  // never inside itself
      {"/lib2", "/lib", false, false, false},
      {"/lib/x", "/lib/../other", false, false, false},
      {"/lib/x", "", false, false, false},     // nothing is inside the empty path
      {"lib/x", "/lib", false, false, false},  // relative and absolute differ
      {"/x", "/", false, true, true},
      {"/", "/", true, false, true},
      {"caf\xC3\xA9", "cafe\xCC\x81", false, false, false},  // no Unicode normalisation
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " = " << c.b;
    EXPECT_EQ(paths_equal(c.b, c.a), c.equal) << c.b << " = " << c.a;
    EXPECT_EQ(path_is_inside(c.a, c.b), c.a_inside_b) << c.a << " in " << c.b;
    EXPECT_EQ(path_is_within(c.a, c.b), c.a_within_b) << c.a << " within " << c.b;
  }
}

TEST(FsutilPaths, NearestExistingAncestorAndFreeSpace) {
  testing::TempDir dir;
  EXPECT_EQ(nearest_existing_ancestor(dir / "New" / "Deeper"), dir.path());
  EXPECT_EQ(nearest_existing_ancestor(dir.path()), dir.path());
  EXPECT_EQ(nearest_existing_ancestor("/no-such-top/x/y"), Path("/"));
  EXPECT_EQ(nearest_existing_ancestor("no-such-relative/x"), std::nullopt);
  EXPECT_EQ(nearest_existing_ancestor(""), std::nullopt);

  // Counted on the nearest existing folder (fixed here so the figure cannot move between calls).
  testing::FaultInjectingPlatform faults(platform::posix());
  testing::ScopedPlatform installed(faults);
  auto direct = platform::posix().free_space(dir.path());
  ASSERT_TRUE(direct.ok());
  auto deep = free_space(dir / "New" / "Deeper");
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(faults.calls(testing::Op::FreeSpace, dir.path()), 1);
  EXPECT_NEAR(static_cast<double>(*deep), static_cast<double>(direct.value()), 64.0 * 1024 * 1024);

  EXPECT_EQ(free_space(Path(std::string("/tmp\0/x", 7))), std::nullopt);  // a NUL in the path
  EXPECT_EQ(free_space("no-such-relative/x"), std::nullopt);
  faults.fail_always(testing::Op::FreeSpace, std::nullopt, testing::errno_error(EIO));
  EXPECT_EQ(free_space(dir.path()), std::nullopt);
}

TEST(FsutilPaths, FixedFoldersAndNames) {
  EXPECT_EQ(journal_dir("/data"), Path("/data/Config/journal"));
  EXPECT_EQ(installs_dir("/data"), Path("/data/Config/installs"));
  EXPECT_EQ(join_name("/lib/Games", "my-game"), Path("/lib/Games/my-game"));
  EXPECT_EQ(join_name("/lib/Games/", "my-game"), Path("/lib/Games/my-game"));
  // A name never replaces the folder, as "/" joining would for a name starting with "/".
  EXPECT_TRUE(path_is_inside(join_name("/lib/Games", "/etc"), "/lib/Games"));
}

}  // namespace
}  // namespace qm
