#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "fsutil/fsutil.h"
#include "fsutil/tree_walker.h"
#include "ids/ids.h"
#include "support/child_process.h"
#include "support/fault_platform.h"
#include "support/test_support.h"

namespace qm {
namespace {

using testing::errno_error;
using testing::error_kind;
using testing::FaultInjectingPlatform;
using testing::in_child_process;
using testing::in_private_mount_namespace;
using testing::Op;
using testing::read_file;
using testing::ScopedPlatform;
using testing::TempDir;
using testing::write_file;

using testing::present;
std::uint32_t mode_of(const Path& p) { return platform::posix().symlink_metadata(p).value().mode; }

void make_dirs(const Path& p) { ASSERT_TRUE(platform::posix().create_dir_all(p).ok()); }

// A small tree: files at two levels, an executable, a link to a file outside, a link to a
// folder outside, and on request a FIFO (which no copy can reproduce).
struct Tree {
  Tree(const Path& root, const Path& outside, bool with_fifo = false) {
    make_dirs(root / "bin");
    make_dirs(root / "data" / "deep");
    write_file(root / "readme.txt", "hello");
    write_file(root / "bin" / "game", std::string(5000, 'x'));
    ::chmod((root / "bin" / "game").c_str(), 0755);
    write_file(root / "data" / "deep" / "level.dat", std::string(100, 'd'));
    make_dirs(outside);
    write_file(outside / "big.bin", std::string(1 << 20, 'B'));
    ::symlink((outside / "big.bin").c_str(), (root / "data" / "big-link").c_str());
    ::symlink(outside.c_str(), (root / "outside-link").c_str());
    if (with_fifo) ::mkfifo((root / "data" / "pipe").c_str(), 0644);
  }
  static constexpr std::uint64_t kBytes = 5 + 5000 + 100;
};

// Mounts a small tmpfs at `at` for the scope, when this machine allows it.
struct ScopedTmpfs {
  explicit ScopedTmpfs(const Path& at) : path(at) {
    std::filesystem::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~ScopedTmpfs() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  Path path;
  bool mounted = false;
};

TEST(FsutilTrees, PlainFileAndFolder) {
  TempDir dir;
  Tree tree(dir / "t", dir / "out", /*with_fifo=*/true);
  EXPECT_TRUE(is_plain_dir(dir / "t"));
  EXPECT_FALSE(is_plain_dir(dir / "t" / "outside-link"));  // a link to a folder
  EXPECT_FALSE(is_plain_dir(dir / "t" / "readme.txt"));
  EXPECT_TRUE(is_plain_file(dir / "t" / "readme.txt"));
  EXPECT_FALSE(is_plain_file(dir / "t" / "data" / "big-link"));
  EXPECT_FALSE(is_plain_file(dir / "t" / "data" / "pipe"));
  EXPECT_FALSE(is_plain_file(dir / "t"));
  EXPECT_FALSE(is_plain_file(dir / "missing"));
  EXPECT_FALSE(is_plain_dir(dir / "missing"));
}

TEST(FsutilTrees, RemoveTreeRemovesLinksNeverTheirTargets) {
  TempDir dir;
  Tree tree(dir / "t", dir / "out", /*with_fifo=*/true);
  ASSERT_TRUE(remove_tree(dir / "t").ok());
  EXPECT_FALSE(present(dir / "t"));
  EXPECT_EQ(read_file(dir / "out" / "big.bin").size(), std::size_t{1} << 20);

  EXPECT_TRUE(remove_tree(dir / "t").ok());  // missing: nothing to do

  // A link given as the top is removed alone, however its name is spelt: a trailing "/" or
  // "/." must not lead the walk into the folder it points at.
  for (const char* tail : {"", "/", "/."}) {
    ::symlink((dir / "out").c_str(), (dir / "link").c_str());
    const Path top = (dir / "link").native() + tail;
    EXPECT_FALSE(is_plain_dir(top)) << tail;
    EXPECT_EQ(dir_size(top), 0u) << tail;
    ASSERT_TRUE(remove_tree(top).ok()) << tail;
    EXPECT_FALSE(present(dir / "link")) << tail;
    EXPECT_TRUE(present(dir / "out" / "big.bin")) << tail;
  }
  ::symlink((dir / "out").c_str(), (dir / "link").c_str());
  EXPECT_EQ(error_kind(copy_dir_recursive((dir / "link").native() + "/", dir / "copy")), IoErrorKind::FilesystemLoop);

  write_file(dir / "single", "x");
  ASSERT_TRUE(remove_tree(dir / "single").ok());
  EXPECT_FALSE(present(dir / "single"));
}

TEST(FsutilTrees, RemoveTreeRetriesARefusedRemovalAfterMakingTheFolderWritable) {
  TempDir dir;
  make_dirs(dir / "t" / "ro");
  write_file(dir / "t" / "ro" / "file", "x");
  ::chmod((dir / "t" / "ro" / "file").c_str(), 0444);
  ::chmod((dir / "t" / "ro").c_str(), 0555);
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  // Root ignores modes: the refusal an ordinary user would meet is injected.
  faults.fail_first(Op::RemoveFile, dir / "t" / "ro" / "file", 1, errno_error(EACCES));
  ASSERT_TRUE(remove_tree(dir / "t").ok());
  EXPECT_FALSE(present(dir / "t"));
  EXPECT_EQ(faults.calls(Op::SetMode, dir / "t" / "ro"), 1);  // owner write and search added
  EXPECT_EQ(faults.calls(Op::RemoveFile, dir / "t" / "ro" / "file"), 2);
}

TEST(FsutilTrees, RemoveTreeStopsAtTheFirstFailure) {
  TempDir dir;
  Tree tree(dir / "t", dir / "out");
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  faults.fail_always(Op::RemoveFile, dir / "t" / "bin" / "game", errno_error(EBUSY));
  IoStatus removed = remove_tree(dir / "t");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(error_kind(removed), IoErrorKind::ResourceBusy);
  EXPECT_TRUE(present(dir / "t" / "bin" / "game"));
  EXPECT_EQ(faults.calls(Op::RemoveFile, dir / "t" / "bin" / "game"), 1);  // not a refusal: no retry

  faults.clear_rules();
  faults.fail_always(Op::ListDir, dir / "t" / "bin", errno_error(EIO));  // still there
  IoStatus unlisted = remove_tree(dir / "t");
  ASSERT_FALSE(unlisted.ok());
  EXPECT_EQ(error_kind(unlisted), IoErrorKind::InputOutputError);
}

TEST(FsutilTrees, ClearReadonlyAttribute) {
  TempDir dir;
  write_file(dir / "f", "x");
  ::chmod((dir / "f").c_str(), 0444);
  ASSERT_TRUE(clear_readonly_attribute(dir / "f").ok());
  EXPECT_EQ(mode_of(dir / "f"), 0644u);
  make_dirs(dir / "d");
  ::chmod((dir / "d").c_str(), 0555);
  ASSERT_TRUE(clear_readonly_attribute(dir / "d").ok());
  EXPECT_EQ(mode_of(dir / "d"), 0755u);
  ::symlink((dir / "f").c_str(), (dir / "l").c_str());
  ::chmod((dir / "f").c_str(), 0444);
  ASSERT_TRUE(clear_readonly_attribute(dir / "l").ok());
  EXPECT_EQ(mode_of(dir / "f"), 0444u);  // a link is not followed
  EXPECT_EQ(error_kind(clear_readonly_attribute(dir / "missing")), IoErrorKind::NotFound);
}

TEST(FsutilTrees, DirSizeCountsOnlyTheTreesOwnBytes) {
  TempDir dir;
  Tree tree(dir / "t", dir / "out", /*with_fifo=*/true);
  EXPECT_EQ(dir_size(dir / "t"), Tree::kBytes);
  EXPECT_EQ(dir_size(dir / "t" / "readme.txt"), 5u);
  EXPECT_EQ(dir_size(dir / "t" / "outside-link"), 0u);
  EXPECT_EQ(dir_size(dir / "missing"), 0u);

  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  faults.fail_always(Op::SymlinkMetadata, dir / "t" / "bin" / "game", errno_error(EIO));
  EXPECT_EQ(dir_size(dir / "t"), Tree::kBytes - 5000);  // an unreadable entry is skipped
}

std::string link_text(const Path& p) {
  auto text = platform::posix().read_link(p);
  return text.ok() ? text.value() : "(" + std::string(io_error_kind_name(text.error().kind)) + ")";
}

TEST(FsutilTrees, CopyKeepsModesAndLinksAsLinks) {
  TempDir dir;
  Tree tree(dir / "t", dir / "out");
  ::symlink("../readme.txt", (dir / "t" / "data" / "relative").c_str());
  ::symlink("nowhere/at/all", (dir / "t" / "dangling").c_str());
  ::chmod((dir / "t" / "data" / "deep").c_str(), 0555);
  ASSERT_TRUE(copy_dir_recursive(dir / "t", dir / "copy").ok());
  EXPECT_EQ(read_file(dir / "copy" / "readme.txt"), "hello");
  EXPECT_EQ(read_file(dir / "copy" / "bin" / "game"), std::string(5000, 'x'));
  EXPECT_EQ(mode_of(dir / "copy" / "bin" / "game"), 0755u);
  EXPECT_EQ(mode_of(dir / "copy" / "data" / "deep"), 0555u);
  EXPECT_EQ(read_file(dir / "copy" / "data" / "deep" / "level.dat"), std::string(100, 'd'));
  // Links keep their text as it is, relative, absolute or dangling, and are never followed.
  for (const char* link : {"data/big-link", "outside-link", "data/relative", "dangling"}) {
    EXPECT_EQ(link_text(dir / "copy" / link), link_text(dir / "t" / link)) << link;
  }
  EXPECT_EQ(dir_size(dir / "copy"), Tree::kBytes);
  EXPECT_TRUE(trees_match(dir / "t", dir / "copy"));

  // An existing target is refused at once, whatever it holds.
  IoStatus again = copy_dir_recursive(dir / "t", dir / "copy");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(error_kind(again), IoErrorKind::AlreadyExists);
  EXPECT_EQ(error_kind(copy_dir_recursive(dir / "t", dir / "no" / "parent")), IoErrorKind::NotFound);
}

// A FIFO (or socket, or device) cannot be made again by a copy: leaving it out would lose it
// once the source is removed, so the copy stops and says which entry.
TEST(FsutilTrees, CopyRefusesWhatItCannotReproduce) {
  TempDir dir;
  Tree tree(dir / "t", dir / "out", /*with_fifo=*/true);
  IoStatus copied = copy_dir_recursive(dir / "t", dir / "copy");
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().kind, IoErrorKind::Unsupported);
  EXPECT_EQ(copied.error().text, std::optional<std::string>(
                                     "fichier spécial (tube, socket ou périphérique) impossible à copier : « pipe »"));
  EXPECT_FALSE(trees_match(dir / "t", dir / "t"));  // never counted as copied
}

// The check a move makes before removing the source: every difference a copy could have.
TEST(FsutilTrees, TreesMatchEntryByEntry) {
  TempDir dir;
  Tree tree(dir / "t", dir / "out");
  ::symlink("../readme.txt", (dir / "t" / "data" / "relative").c_str());
  write_file(dir / "t" / "data" / "empty", "");
  struct Case {
    const char* what;
    std::function<void(const Path& copy)> change;
  } const cases[] = {
      {"identical", [](const Path&) {}},
      {"a link left out", [](const Path& c) { std::filesystem::remove(c / "data" / "relative"); }},
      {"an empty file left out", [](const Path& c) { std::filesystem::remove(c / "data" / "empty"); }},
      {"a folder left out", [](const Path& c) { std::filesystem::remove_all(c / "data" / "deep"); }},
      {"a file cut short", [](const Path& c) { write_file(c / "bin" / "game", std::string(4999, 'x')); }},
      {"a link with another text",
       [](const Path& c) {
         std::filesystem::remove(c / "data" / "relative");
         ::symlink("../README.txt", (c / "data" / "relative").c_str());
       }},
      {"a link made a file",
       [](const Path& c) {
         std::filesystem::remove(c / "data" / "relative");
         write_file(c / "data" / "relative", "../readme.txt");
       }},
      {"an extra entry", [](const Path& c) { write_file(c / "data" / "deep" / "stray", ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Path copy = dir / "copy";
    ASSERT_TRUE(copy_dir_recursive(dir / "t", copy).ok());
    ::chmod(copy.c_str(), 0755);
    c.change(copy);
    EXPECT_EQ(trees_match(dir / "t", copy), std::string(c.what) == "identical");
    ASSERT_TRUE(remove_tree(copy).ok());
  }
  EXPECT_FALSE(trees_match(dir / "t", dir / "missing"));
}

TEST(FsutilTrees, CopyStopsAtTheFirstFailure) {
  TempDir dir;
  Tree tree(dir / "t", dir / "out");
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  faults.fail_always(Op::CopyFile, dir / "t" / "bin" / "game", errno_error(ENOSPC));
  IoStatus copied = copy_dir_recursive(dir / "t", dir / "copy");
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(error_kind(copied), IoErrorKind::StorageFull);
  EXPECT_TRUE(present(dir / "copy"));  // what was copied stays
}

// The caller may delete the source as soon as the copy returns (a library move does): the
// copy must be on disk by then, in one flush of the target's file system.
TEST(FsutilTrees, CopyIsOnDiskWhenItSucceeds) {
  TempDir dir;
  Tree tree(dir / "t", dir / "out");
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  ASSERT_TRUE(copy_dir_recursive(dir / "t", dir / "copy").ok());
  EXPECT_EQ(faults.calls(Op::SyncFilesystem), 1);
  EXPECT_EQ(faults.calls(Op::SyncFilesystem, dir / "copy"), 1);

  faults.fail_always(Op::SyncFilesystem, std::nullopt, errno_error(EIO));
  EXPECT_EQ(error_kind(copy_dir_recursive(dir / "t", dir / "copy2")), IoErrorKind::InputOutputError);
}

TEST(FsutilTrees, WalksNeverEnterAnotherMount) {
  TempDir dir;
  Tree tree(dir / "t", dir / "out");
  ScopedTmpfs volume(dir / "t" / "mnt");
  if (!volume.mounted) GTEST_SKIP() << "mount not permitted here (errno " << errno << ")";
  write_file(dir / "t" / "mnt" / "precious", "keep me");

  EXPECT_EQ(dir_size(dir / "t"), Tree::kBytes);  // skipped

  IoStatus copied = copy_dir_recursive(dir / "t", dir / "copy");
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(error_kind(copied), IoErrorKind::CrossesDevices);

  IoStatus removed = remove_tree(dir / "t");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(error_kind(removed), IoErrorKind::CrossesDevices);
  EXPECT_EQ(read_file(dir / "t" / "mnt" / "precious"), "keep me");
  // The mount point itself is refused before anything in it is touched, however it is spelt.
  for (const char* tail : {"", "/", "/."}) {
    EXPECT_EQ(error_kind(remove_tree((dir / "t" / "mnt").native() + tail)), IoErrorKind::CrossesDevices) << tail;
    EXPECT_EQ(read_file(dir / "t" / "mnt" / "precious"), "keep me") << tail;
  }
}

// A bind mount of a folder of the same file system shares its device number with the tree:
// only the mount itself tells it apart. The saves behind it must come through every walk.
TEST(FsutilTrees, WalksNeverEnterABindMountOfTheSameVolume) {
  TempDir dir;
  Tree tree(dir / "t", dir / "out");
  make_dirs(dir / "saves");
  write_file(dir / "saves" / "precious", "keep me");
  make_dirs(dir / "t" / "saves");

  auto outcome = in_private_mount_namespace([&]() -> std::string {
    std::string failures;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) failures += what + "; ";
    };
    auto kept = [&] {
      auto f = platform::posix().open_for_read(dir / "saves" / "precious");
      char text[16] = {};
      return f.ok() && f.value()->read(text, sizeof text).ok() && std::string(text) == "keep me";
    };
    if (::mount((dir / "saves").c_str(), (dir / "t" / "saves").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return "bind mount failed: errno " + std::to_string(errno);
    }
    check(dir_size(dir / "t") == Tree::kBytes, "dir_size counted the mounted folder");

    check(error_kind(copy_dir_recursive(dir / "t", dir / "copy")) == IoErrorKind::CrossesDevices, "copy not refused");
    check(!present(dir / "copy" / "saves" / "precious"), "copy went through the mount");

    for (const char* tail : {"", "/", "/."}) {
      const Path top = (dir / "t" / "saves").native() + tail;
      check(error_kind(remove_tree(top)) == IoErrorKind::CrossesDevices,
            std::string("mount point as the top not refused: \"") + tail + "\"");
      check(kept(), std::string("saves lost through the top \"") + tail + "\"");
    }
    check(error_kind(remove_tree(dir / "t")) == IoErrorKind::CrossesDevices, "removal not refused");
    check(kept(), "saves lost through remove_tree");
    return failures;
  });
  if (!outcome) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(*outcome, "");
  EXPECT_EQ(read_file(dir / "saves" / "precious"), "keep me");
}

// The same through the fault platform, on any machine: folders reported on another mount of
// the tree's own device, by mount id or by the mount-root flag alone.
TEST(FsutilTrees, AFolderOnAnotherMountOfTheSameDeviceIsAMountPoint) {
  const auto real = platform::posix().symlink_metadata(".");
  ASSERT_TRUE(real.ok());
  if (real.value().mount_id == 0) GTEST_SKIP() << "this system reports no mount ids";
  const std::uint64_t other = real.value().mount_id + 1;
  struct Case {
    const char* what;
    std::uint64_t mount_id;
    bool mount_root;
  } const cases[] = {{"another mount id", other, false}, {"mount root, id unknown", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Tree tree(dir / "t", dir / "out");
    FaultInjectingPlatform faults(platform::posix());
    ScopedPlatform installed(faults);
    faults.set_mount(dir / "t" / "data" / "deep", c.mount_id, c.mount_root);

    EXPECT_EQ(dir_size(dir / "t"), Tree::kBytes - 100);  // level.dat lies behind the mount
    EXPECT_EQ(error_kind(copy_dir_recursive(dir / "t", dir / "copy")), IoErrorKind::CrossesDevices);
    EXPECT_FALSE(present(dir / "copy" / "data" / "deep" / "level.dat"));
    EXPECT_EQ(error_kind(remove_tree(dir / "t")), IoErrorKind::CrossesDevices);
    EXPECT_TRUE(present(dir / "t" / "data" / "deep" / "level.dat"));
    EXPECT_EQ(error_kind(remove_tree(dir / "t" / "data" / "deep")), IoErrorKind::CrossesDevices);
    EXPECT_EQ(faults.calls(Op::RemoveFile, dir / "t" / "data" / "deep" / "level.dat"), 0);
  }
  // A top whose folder above lies on another mount of the same device, the flag unknown.
  TempDir dir;
  Tree tree(dir / "t", dir / "out");
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  faults.set_mount(dir / "t" / "..", other, false);
  EXPECT_EQ(error_kind(remove_tree(dir / "t")), IoErrorKind::CrossesDevices);
  EXPECT_EQ(faults.calls(Op::ListDir), 0);  // refused before the walk began
}

// A game can make a folder chain thousands deep in its own folder. Every walk must go through
// it with a handful of descriptors and without a call per level on the stack: they run in a
// child allowed 64 open files, on a 256 KiB stack, through 10,000 levels (on a tmpfs where the
// machine allows one: a busy disk makes 20,000 folder creations and removals slow).
TEST(FsutilTrees, WalksGoThroughChainsDeeperThanTheDescriptorLimitAndTheStack) {
  constexpr std::size_t kDepth = 10000;
  TempDir dir;
  make_dirs(dir / "vol");
  const std::string leaf = "at the bottom";
  const std::uint64_t bytes = 3 + leaf.size();
  auto outcome = in_child_process(
      [] { return testing::limit_open_files(64); },
      [&]() -> std::string {
        (void)testing::private_tmpfs_at(dir / "vol");
        const Path top = dir / "vol" / "t";
        const Path copy = dir / "vol" / "copy";
        make_dirs(top);
        write_file(top / "top.txt", "top");
        if (std::string made = testing::make_folder_chain(top, kDepth, leaf); !made.empty()) return made;
        return testing::on_small_stack(256 * 1024, [&]() -> std::string {
          std::string failures;
          auto check = [&](bool ok, const std::string& what) {
            if (!ok) failures += what + "; ";
          };
          auto kind = [](const IoStatus& s) { return s.ok() ? "ok" : std::string(io_error_kind_name(s.error().kind)); };
          check(dir_size(top) == bytes, "dir_size " + std::to_string(dir_size(top)));
          const IoStatus copied = copy_dir_recursive(top, copy);
          check(copied.ok(), "copy: " + kind(copied));
          check(dir_size(copy) == bytes, "dir_size of the copy " + std::to_string(dir_size(copy)));
          for (const Path& tree : {copy, top}) {
            const IoStatus removed = remove_tree(tree);
            check(removed.ok() && !present(tree), "remove_tree " + tree.filename().string() + ": " + kind(removed));
          }
          return failures;
        });
      });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "");
}

// Folders closed on the way down are opened again through ".." on the way up: a folder of
// the tree moved elsewhere meanwhile must stop the walk, not lead it into the folder that
// now holds it.
TEST(FsutilTrees, AWalkStopsWhenAFolderItClosedWasMovedAway) {
  constexpr std::size_t kDepth = 3 * FolderChain::kOpenFolders;
  TempDir dir;
  make_dirs(dir / "t");
  make_dirs(dir / "elsewhere");
  write_file(dir / "elsewhere" / "precious", "keep me");
  ASSERT_EQ(testing::make_folder_chain(dir / "t", kDepth, "leaf"), "");
  auto walk = TreeWalker::open(dir / "t");
  ASSERT_TRUE(walk.ok());
  while (walk.value().depth() < kDepth) {
    auto step = walk.value().next();
    ASSERT_TRUE(step.ok() && step.value());
    ASSERT_TRUE(walk.value().enter(*step.value()).ok());
  }
  // The second level, closed long ago, goes to another folder with all it holds.
  ASSERT_EQ(::rename((dir / "t" / "d" / "d").c_str(), (dir / "elsewhere" / "d").c_str()), 0);
  std::optional<IoError> stopped;
  for (int steps = 0; steps < 1000 && !stopped; ++steps) {
    auto step = walk.value().next();
    if (!step.ok()) {
      stopped = step.error();
    } else {
      ASSERT_TRUE(step.value()) << "the walk finished as if nothing had moved";
      ASSERT_NE(step.value()->name, "precious");
    }
  }
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->text, "un dossier a été déplacé pendant le parcours");
  EXPECT_EQ(read_file(dir / "elsewhere" / "precious"), "keep me");
}

TEST(FsutilTrees, CrossDeviceIsJudgedByKindOnly) {
  EXPECT_TRUE(is_cross_device(platform::io_error_from_errno(EXDEV)));
  EXPECT_TRUE(is_cross_device(IoError::from_kind(IoErrorKind::CrossesDevices)));
  EXPECT_FALSE(is_cross_device(platform::io_error_from_errno(17)));  // EEXIST here
  EXPECT_FALSE(is_cross_device(platform::io_error_from_errno(ENOENT)));
}

// --- hashing ---

std::variant<Sha256Digest, HashCancelled, IoError> hash(const Path& p, JobControlValue control) {
  ControlByte byte{static_cast<std::uint8_t>(control)};
  return sha256_file(p, byte);
}

TEST(FsutilHash, DigestsAcrossChunkBoundaries) {
  TempDir dir;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{3}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1, std::size_t{3} << 20}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + i / 4096);
    write_file(dir / "f", bytes);
    auto got = hash(dir / "f", JobControlValue::Pause);  // a pause does not stop the hash
    ASSERT_TRUE(std::holds_alternative<Sha256Digest>(got)) << size;
    EXPECT_EQ(std::get<Sha256Digest>(got), sha256(bytes)) << size;
  }
  write_file(dir / "abc", "abc");
  EXPECT_EQ(hex_lower(std::get<Sha256Digest>(hash(dir / "abc", JobControlValue::Run))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FsutilHash, CancelIsSeenAfterOneRead) {
  TempDir dir;
  write_file(dir / "empty", "");
  auto empty = hash(dir / "empty", JobControlValue::Cancel);
  ASSERT_TRUE(std::holds_alternative<Sha256Digest>(empty));
  EXPECT_EQ(hex_lower(std::get<Sha256Digest>(empty)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  write_file(dir / "big", std::string(3 << 20, 'z'));
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  EXPECT_TRUE(std::holds_alternative<HashCancelled>(hash(dir / "big", JobControlValue::Cancel)));
  EXPECT_EQ(faults.calls(Op::Read, dir / "big"), 1);
}

TEST(FsutilHash, ErrorsAndFilesThatAreNotRegular) {
  TempDir dir;
  EXPECT_EQ(std::get<IoError>(hash(dir / "missing", JobControlValue::Run)).kind, IoErrorKind::NotFound);
  EXPECT_EQ(std::get<IoError>(hash(dir.path(), JobControlValue::Run)).kind, IoErrorKind::IsADirectory);

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  auto fifo = std::async(std::launch::async, [&] { return hash(dir / "fifo", JobControlValue::Run); });
  ASSERT_EQ(fifo.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "hashing a FIFO hangs";
  EXPECT_EQ(std::get<IoError>(fifo.get()).kind, IoErrorKind::InvalidInput);

  write_file(dir / "f", std::string(2 << 20, 'r'));
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  faults.fail_nth(Op::Read, dir / "f", 2, errno_error(EIO));
  EXPECT_EQ(std::get<IoError>(hash(dir / "f", JobControlValue::Run)).kind, IoErrorKind::InputOutputError);
}

}  // namespace
}  // namespace qm
