/*
 * Exercises a platform wrapper that hands calls on to the real POSIX one unless a rule makes them
 * fail, and counts them either way. Rules pick calls by operation, path, turn or predicate, and
 * the clock, process id and environment can be fixed too. The tests that touch files use real ones
 * in a temporary folder, so they check both the error returned and what is left on disk.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/platform.h"
#include "support/fault_platform.h"
#include "support/test_support.h"

namespace qm::testing {
namespace {

using platform::Path;

TEST(FaultPlatform, FailsTheChosenCallsAndCountsAll) {
  TempDir dir;
  FaultInjectingPlatform faults(platform::posix());
  faults.fail_first(Op::RenameReplace, dir / "b", 2, errno_error(EACCES));
  faults.fail_nth(Op::Write, std::nullopt, 2, errno_error(ENOSPC));

  // This write does not go through the wrapper, so it uses up no turn of the write rule: further
  // down, "1" is the first write counted and "2" the second, the one that fails.
  write_file(dir / "a", "A");
  // The rule names the target; the call matches through either of its paths.
  EXPECT_EQ(error_kind(faults.rename_replace(dir / "a", dir / "b")), IoErrorKind::PermissionDenied);
  EXPECT_EQ(faults.rename_replace(dir / "a", dir / "b").error().os_code, EACCES);
  // The two injected failures left the disk alone, so "a" is still there to move when the rule
  // runs out on the third call.
  EXPECT_TRUE(faults.rename_replace(dir / "a", dir / "b").ok());
  EXPECT_EQ(faults.calls(Op::RenameReplace), 3);
  EXPECT_EQ(faults.calls(Op::RenameReplace, dir / "b"), 3);
  EXPECT_EQ(read_file(dir / "b"), "A");

  auto file = faults.open_for_write(dir / "c");
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file.value()->write("1").ok());
  EXPECT_EQ(error_kind(file.value()->write("2")), IoErrorKind::StorageFull);
  EXPECT_TRUE(file.value()->write("3").ok());
  EXPECT_TRUE(file.value()->close().ok());
  EXPECT_EQ(read_file(dir / "c"), "13");
  EXPECT_EQ(faults.calls(Op::Write, dir / "c"), 3);

  // The predicate chooses by path: "c" passes, while "c.bak" gets EIO although no such file
  // exists. Once the rules are cleared, the same call gives the real answer, NotFound.
  faults.add_rule(FaultRule{Op::Metadata, std::nullopt, errno_error(EIO), 0, -1,
                            [](const Path& p) { return p.extension() == ".bak"; }});
  EXPECT_TRUE(faults.metadata(dir / "c").ok());
  EXPECT_EQ(error_kind(faults.metadata(dir / "c.bak")), IoErrorKind::InputOutputError);
  faults.clear_rules();
  EXPECT_EQ(error_kind(faults.metadata(dir / "c.bak")), IoErrorKind::NotFound);
}

TEST(FaultPlatform, InstalledAsCurrentAndFixesClockPidAndEnvironment) {
  FaultInjectingPlatform faults(platform::posix());
  faults.set_now_unix_nanos(static_cast<unsigned __int128>(1'718'000'000) * 1'000'000'000u);
  faults.set_pid(42);
  faults.set_env("HOME", std::nullopt);
  faults.set_env("QM_X", "y");
  {
    // The wrapper is current only inside this block; leaving it puts posix() back while faults
    // still exists.
    ScopedPlatform installed(faults);
    EXPECT_EQ(&platform::current(), &faults);
    EXPECT_EQ(platform::current().now_unix_nanos() / 1'000'000'000u, 1'718'000'000u);
    EXPECT_EQ(platform::current().current_pid(), 42u);
    EXPECT_EQ(platform::current().getenv("HOME"), std::nullopt);
    EXPECT_EQ(platform::current().getenv("QM_X"), "y");
  }
  EXPECT_EQ(&platform::current(), &platform::posix());
}

TEST(FaultPlatform, TreeWalksGoThroughThePathMethods) {
  TempDir dir;
  ASSERT_TRUE(platform::posix().create_dir_all(dir / "t" / "u").ok());
  write_file(dir / "t" / "u" / "f", "x");
  FaultInjectingPlatform faults(platform::posix());
  faults.fail_always(Op::RemoveFile, dir / "t" / "u" / "f", errno_error(EBUSY));
  auto folder = faults.open_dir(dir / "t");
  ASSERT_TRUE(folder.ok());
  auto sub = folder.value()->open_subdir("u");
  ASSERT_TRUE(sub.ok());
  // Only the name "f" is passed, yet the rule set on the full path applies, because folders opened
  // through the wrapper still lead to its rules.
  EXPECT_EQ(error_kind(sub.value()->remove_file("f")), IoErrorKind::ResourceBusy);
  EXPECT_EQ(faults.calls(Op::SymlinkMetadata, dir / "t" / "u"), 1);
}

// A file system that refuses "rename without replacing" (FUSE NTFS and exFAT answer EINVAL):
// the stand-in moves folders and files to a free name, refuses a taken one with both left as
// they were, and moves a file whose drive refuses hard links as well.
TEST(FaultPlatform, RenameWithoutReplacingWhereTheDriveRefusesTheFlag) {
  struct Case {
    const char* what;
    bool folder;
    bool target_taken;
    bool links_refused;
  };
  const Case cases[] = {
      {"a folder to a free name", true, false, false},
      {"a folder onto a taken name", true, true, false},
      {"a file to a free name", false, false, false},
      {"a file onto a taken name", false, true, false},
      {"a file, links refused (exFAT)", false, false, true},
      {"a file onto a taken name, links refused", false, true, true},
  };
  for (int refused : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", errno " + std::to_string(refused));
      TempDir dir;
      const Path from = dir / "from";
      const Path to = dir / "to";
      if (c.folder) {
        std::filesystem::create_directories(from / "inner");
        write_file(from / "inner" / "save.dat", "partie");
      } else {
        write_file(from, "partie");
      }
      // The taken name is a file even when a folder is being moved.
      if (c.target_taken) write_file(to, "déjà là");
      FaultInjectingPlatform faults(platform::posix());
      faults.refuse_noreplace_flag(refused);
      if (c.links_refused) faults.fail_always(Op::HardLink, std::nullopt, errno_error(EPERM));
      IoStatus moved = faults.rename_noreplace(from, to);
      if (c.target_taken) {
        EXPECT_EQ(error_kind(moved), IoErrorKind::AlreadyExists);
        EXPECT_EQ(read_file(to), "déjà là");
        EXPECT_TRUE(std::filesystem::exists(from));
        // A plain rename would silently overwrite the target, so a taken name must be refused
        // before that call is tried.
        EXPECT_EQ(faults.calls(Op::RenameReplace), 0);
      } else {
        ASSERT_TRUE(moved.ok()) << io_error_kind_name(moved.error().kind);
        // symlink_status looks at the name itself, so even a dangling link left at "from" would be
        // noticed.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(from)));
        EXPECT_EQ(read_file(c.folder ? to / "inner" / "save.dat" : to), "partie");
      }
    }
  }
}

}  // namespace
}  // namespace qm::testing
