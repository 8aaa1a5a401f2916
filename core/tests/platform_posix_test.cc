#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/platform.h"
#include "platform/posix_fd.h"
#include "platform/posix_volume.h"
#include "support/fault_platform.h"
#include "support/test_support.h"

namespace qm::platform {
namespace {

using qm::testing::error_kind;
using qm::testing::read_file;
using qm::testing::TempDir;
using qm::testing::write_file;

Platform& os() { return posix(); }

std::string slurp(ReadableFile& file) {
  std::string out;
  char buf[7];  // small on purpose: many reads
  for (;;) {
    auto n = file.read(buf, sizeof buf);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || n.value() == 0) return out;
    out.append(buf, n.value());
  }
}

TEST(PosixFiles, WriteReadAndTruncate) {
  TempDir dir;
  const Path p = dir / "a.txt";
  write_file(p, "old content that is longer");
  auto w = os().open_for_write(p);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w.value()->write("new").ok());
  ASSERT_TRUE(w.value()->sync().ok());
  ASSERT_TRUE(w.value()->close().ok());
  EXPECT_EQ(error_kind(w.value()->write("x")), IoErrorKind::Uncategorized);  // EBADF after close
  auto r = os().open_for_read(p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(slurp(*r.value()), "new");

  auto again = os().create_new(p);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(error_kind(again), IoErrorKind::AlreadyExists);
  EXPECT_EQ(again.error().os_code, EEXIST);
}

TEST(PosixFiles, ResumeKeepsTheBytesAskedForAndWritesAfterThem) {
  TempDir dir;
  const Path p = dir / "a.part";
  {  // created when missing
    auto w = os().open_for_resume(p);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w.value()->write("0123456789").ok());
    ASSERT_TRUE(w.value()->close().ok());
  }
  auto w = os().open_for_resume(p);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(read_file(p), "0123456789");  // opening truncates nothing
  ASSERT_TRUE(w.value()->resize(4).ok());
  ASSERT_TRUE(w.value()->write("ab").ok());
  EXPECT_EQ(read_file(p), "0123ab");
  ASSERT_TRUE(w.value()->resize(0).ok());
  ASSERT_TRUE(w.value()->write("z").ok());
  ASSERT_TRUE(w.value()->close().ok());
  EXPECT_EQ(read_file(p), "z");

  ASSERT_EQ(::symlink("a.part", (dir / "link").c_str()), 0);
  EXPECT_EQ(error_kind(os().open_for_resume(dir / "link")), IoErrorKind::FilesystemLoop);
  EXPECT_EQ(read_file(p), "z");
}

TEST(PosixFiles, NeverFollowsOrBlocksOnWhatIsNotARegularFile) {
  TempDir dir;
  write_file(dir / "target", "secret");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);

  // A FIFO with no writer would block a plain open forever: run with a deadline.
  auto fifo = std::async(std::launch::async, [&] { return os().open_for_read(dir / "fifo"); });
  ASSERT_EQ(fifo.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto fifo_result = fifo.get();
  auto fifo_write = std::async(std::launch::async, [&] { return os().open_for_write(dir / "fifo"); });
  ASSERT_EQ(fifo_write.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(error_kind(fifo_write.get()), IoErrorKind::InvalidInput);
  ASSERT_FALSE(fifo_result.ok());
  EXPECT_EQ(error_kind(fifo_result), IoErrorKind::InvalidInput);
  EXPECT_EQ(fifo_result.error().text, "pas un fichier ordinaire");

  EXPECT_EQ(error_kind(os().open_for_read(dir / "link")), IoErrorKind::FilesystemLoop);
  EXPECT_EQ(error_kind(os().open_for_read(dir / "sub")), IoErrorKind::IsADirectory);
  EXPECT_EQ(error_kind(os().open_for_read(dir / "missing")), IoErrorKind::NotFound);
  EXPECT_EQ(error_kind(os().open_for_write(dir / "link")), IoErrorKind::FilesystemLoop);
  EXPECT_EQ(error_kind(os().set_mode(dir / "link", 0600)), IoErrorKind::FilesystemLoop);
  EXPECT_EQ(error_kind(os().list_dir(dir / "link")), IoErrorKind::FilesystemLoop);
  EXPECT_EQ(read_file(dir / "target"), "secret");

  // A trailing "/" or "/." would make the kernel resolve the link on the way: still the link.
  ASSERT_EQ(::symlink((dir / "sub").c_str(), (dir / "dirlink").c_str()), 0);
  ASSERT_EQ(::chmod((dir / "sub").c_str(), 0755), 0);
  for (const char* tail : {"/", "//", "/.", "/./"}) {
    const Path spelt = (dir / "dirlink").native() + tail;
    EXPECT_EQ(os().symlink_metadata(spelt).value().type, FileType::Symlink) << tail;
    EXPECT_EQ(error_kind(os().open_dir(spelt)), IoErrorKind::FilesystemLoop) << tail;
    EXPECT_EQ(error_kind(os().list_dir(spelt)), IoErrorKind::FilesystemLoop) << tail;
    EXPECT_EQ(error_kind(os().set_mode(spelt, 0700)), IoErrorKind::FilesystemLoop) << tail;
    EXPECT_EQ(os().metadata(spelt).value().type, FileType::Directory) << tail;  // follows by name
  }
  EXPECT_EQ(os().metadata(dir / "sub").value().mode, 0755u);
  ASSERT_TRUE(os().remove_file((dir / "dirlink").native() + "/").ok());
  EXPECT_TRUE(os().symlink_metadata(dir / "sub").ok());
  EXPECT_EQ(os().symlink_metadata((dir / "sub").native() + "/.").value().type, FileType::Directory);

  EXPECT_EQ(os().symlink_metadata(dir / "link").value().type, FileType::Symlink);
  EXPECT_EQ(os().metadata(dir / "link").value().type, FileType::File);
  EXPECT_EQ(os().symlink_metadata(dir / "fifo").value().type, FileType::Other);
  EXPECT_EQ(os().metadata(dir / "target").value().size, 6u);
  ASSERT_TRUE(os().remove_file(dir / "link").ok());  // the link goes, its target stays
  EXPECT_EQ(read_file(dir / "target"), "secret");
}

// A link swapped in between a check and the change must not pass the change on to the file
// it points at. A thread keeps exchanging a file and a link to a "victim" under one name;
// the victim, never named by the caller, keeps its mode.
TEST(PosixFiles, SetModeNeverReachesThroughALinkSwappedIn) {
  TempDir dir;
  const Path victim = dir / "victim";
  write_file(victim, "v");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  write_file(dir / "name", "f");
  ASSERT_EQ(::symlink(victim.c_str(), (dir / "other").c_str()), 0);

  auto exchange = [&] {
    return ::renameat2(AT_FDCWD, (dir / "name").c_str(), AT_FDCWD, (dir / "other").c_str(), RENAME_EXCHANGE) == 0;
  };
  // NOLINTNEXTLINE(misc-redundant-expression): two exchanges on purpose, the second restores the names
  if (!exchange() || !exchange()) GTEST_SKIP() << "this file system cannot exchange two names";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) exchange();
  });
  auto victim_mode = [&] {
    struct stat st {};
    ::stat(victim.c_str(), &st);
    return st.st_mode & 07777;
  };
  int changed = 0;
  int refused = 0;
  for (int i = 0; i < 5000 && victim_mode() == 0600; ++i) {
    IoStatus set = os().set_mode(dir / "name", (i % 2) != 0 ? 0644 : 0640);
    if (set.ok()) ++changed;
    if (!set.ok() && set.error().kind == IoErrorKind::FilesystemLoop) ++refused;
  }
  stop.store(true);
  swapper.join();
  EXPECT_EQ(victim_mode(), 0600u);
  EXPECT_GT(changed, 0);  // the swap let both through to the check: the race was run
  EXPECT_GT(refused, 0);
}

TEST(PosixFiles, NoFollowNameDropsTrailingSeparatorsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a/b//", "/a/b"},
      {"/a/b/.", "/a/b"},
      {"/a/b/./", "/a/b"},
      {"/a/b/./.", "/a/b"},
      {"/a/b/..", "/a/b/.."},
      {"/a/.b", "/a/.b"},
      {"/a/b.", "/a/b."},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {".", "."},
      {"./", "."},
      {"b/", "b"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(no_follow_name(in), out) << in;
}

TEST(PosixFiles, APathHoldingNulIsRefusedNotShortened) {
  TempDir dir;
  testing::write_file(dir / "victim", "x");
  // Handed to the kernel as a C string, this would name dir/victim itself.
  const Path with_nul = Path((dir / "victim").native() + std::string("\0/child", 7));
  Platform& p = posix();
  EXPECT_EQ(p.remove_file(with_nul).error().kind, IoErrorKind::InvalidInput);
  EXPECT_FALSE(p.symlink_metadata(with_nul).ok());
  EXPECT_FALSE(p.open_for_write(with_nul).ok());
  EXPECT_FALSE(p.rename_replace(dir / "victim", with_nul).ok());
  EXPECT_EQ(testing::read_file(dir / "victim"), "x");
}

TEST(PosixFiles, RenameNoreplaceKeepsBothFiles) {
  TempDir dir;
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");
  IoStatus s = os().rename_noreplace(dir / "a", dir / "b");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(error_kind(s), IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(dir / "a"), "A");
  EXPECT_EQ(read_file(dir / "b"), "B");

  ASSERT_TRUE(os().rename_noreplace(dir / "a", dir / "c").ok());
  EXPECT_EQ(read_file(dir / "c"), "A");
  ASSERT_TRUE(os().rename_replace(dir / "c", dir / "b").ok());
  EXPECT_EQ(read_file(dir / "b"), "A");
  EXPECT_FALSE(os().symlink_metadata(dir / "c").ok());
}

TEST(PosixFiles, CopyKeepsModeBitsAndReplaces) {
  TempDir dir;
  write_file(dir / "game", std::string(300000, 'g'));
  ASSERT_EQ(::chmod((dir / "game").c_str(), 0751), 0);
  write_file(dir / "copy", "previous, longer than nothing");
  ASSERT_EQ(::chmod((dir / "copy").c_str(), 0600), 0);
  ASSERT_TRUE(os().copy_file(dir / "game", dir / "copy").ok());
  EXPECT_EQ(read_file(dir / "copy"), std::string(300000, 'g'));
  EXPECT_EQ(os().metadata(dir / "copy").value().mode, 0751u);
}

// A file with holes keeps them, copied by path or through a folder: a game's large sparse
// file (a disk image, a save made at its full length) written out in full could need more room
// than the drive has.
TEST(PosixFiles, CopyKeepsHolesAsHoles) {
  TempDir dir;
  const Path from = dir / "disk.img";
  constexpr off_t kLength = off_t{1} << 30;  // nearly all hole, a hole at its end too
  const std::vector<std::pair<off_t, std::string>> data = {{0, "head"}, {kLength / 2, "middle"}};
  {
    const int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (const auto& [at, bytes] : data) {
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    }
    ASSERT_EQ(::ftruncate(fd, kLength), 0);
    ::close(fd);
  }
  struct stat st {};
  ASSERT_EQ(::stat(from.c_str(), &st), 0);
  if (st.st_blocks * 512 >= kLength) GTEST_SKIP() << "skipped: this file system keeps no holes";

  ASSERT_TRUE(os().copy_file(from, dir / "by-path.img").ok());
  auto folder = os().open_dir(dir.path());
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(folder.value()->copy_file_to("disk.img", *folder.value(), "through-folder.img").ok());
  for (const char* name : {"by-path.img", "through-folder.img"}) {
    SCOPED_TRACE(name);
    const Path copy = dir / name;
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kLength);
    EXPECT_LT(st.st_blocks * 512, off_t{16} << 20);
    const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const auto& [at, bytes] : data) {
      std::string read_back(bytes.size() + 2, 'x');
      ASSERT_EQ(::pread(fd, read_back.data(), read_back.size(), at), static_cast<ssize_t>(read_back.size()));
      EXPECT_EQ(read_back, bytes + std::string(2, '\0'));
    }
    ::close(fd);
  }
}

TEST(PosixFolders, CreateListAndRemove) {
  TempDir dir;
  ASSERT_TRUE(os().create_dir_all(dir / "x" / "y" / "z").ok());
  ASSERT_TRUE(os().create_dir_all(dir / "x" / "y" / "z").ok());  // already there
  EXPECT_EQ(error_kind(os().create_dir(dir / "x")), IoErrorKind::AlreadyExists);
  write_file(dir / "x" / "f", "");
  EXPECT_FALSE(os().create_dir_all(dir / "x" / "f" / "g").ok());  // a file in the way
  EXPECT_FALSE(os().create_dir_all(dir / "x" / "f").ok());

  auto names = os().list_dir(dir / "x");
  ASSERT_TRUE(names.ok());
  std::sort(names.value().begin(), names.value().end());
  EXPECT_EQ(names.value(), (std::vector<std::string>{"f", "y"}));
  EXPECT_EQ(error_kind(os().remove_dir(dir / "x")), IoErrorKind::DirectoryNotEmpty);
  EXPECT_TRUE(os().sync_dir(dir / "x").ok());
}

TEST(PosixFolders, DirectoryWalksByNameWithoutFollowing) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  write_file(dir / "d" / "f", "bytes");
  ASSERT_EQ(::chmod((dir / "d" / "f").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("/", (dir / "d" / "root").c_str()), 0);

  EXPECT_EQ(error_kind(os().open_dir(dir / "d" / "f")), IoErrorKind::NotADirectory);
  ASSERT_EQ(::symlink((dir / "d").c_str(), (dir / "dlink").c_str()), 0);
  EXPECT_EQ(error_kind(os().open_dir(dir / "dlink")), IoErrorKind::FilesystemLoop);

  auto d = os().open_dir(dir / "d");
  ASSERT_TRUE(d.ok());
  Directory& folder = *d.value();
  EXPECT_EQ(error_kind(folder.open_subdir("root")), IoErrorKind::FilesystemLoop);
  EXPECT_EQ(folder.entry_metadata("root").value().type, FileType::Symlink);
  for (const char* bad : {"", ".", "..", "a/b", "../d"}) {
    EXPECT_EQ(error_kind(folder.entry_metadata(bad)), IoErrorKind::InvalidInput) << bad;
    EXPECT_FALSE(folder.remove_file(bad).ok()) << bad;
  }
  // Listing twice gives the same names (the listing has its own offset).
  EXPECT_EQ(folder.list().value().size(), 2u);
  EXPECT_EQ(folder.list().value().size(), 2u);

  ASSERT_TRUE(folder.create_subdir("s").ok());
  auto s = folder.open_subdir("s");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(folder.copy_file_to("f", *s.value(), "g").ok());
  EXPECT_EQ(read_file(dir / "d" / "s" / "g"), "bytes");
  EXPECT_EQ(os().metadata(dir / "d" / "s" / "g").value().mode, 0700u);
  EXPECT_EQ(error_kind(folder.copy_file_to("root", *s.value(), "h")), IoErrorKind::FilesystemLoop);
  auto file = folder.open_file("f");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(slurp(*file.value()), "bytes");
  ASSERT_TRUE(folder.remove_file("root").ok());
  EXPECT_EQ(error_kind(folder.remove_subdir("s")), IoErrorKind::DirectoryNotEmpty);
}

// Hard links give an entry a second name, a link included (never its target); a link's text
// is read and written as it is, never resolved. Through an open folder and by path alike.
TEST(PosixFolders, LinksAreNamedAndMadeWithoutFollowing) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "t").c_str(), 0755), 0);
  write_file(dir / "d" / "f", "bytes");
  const std::string long_text(300, 'x');  // longer than the first read's room
  ASSERT_EQ(::symlink(long_text.c_str(), (dir / "d" / "dangling").c_str()), 0);

  auto d = os().open_dir(dir / "d");
  auto t = os().open_dir(dir / "t");
  ASSERT_TRUE(d.ok() && t.ok());
  ASSERT_TRUE(d.value()->link_to("f", *t.value(), "f2").ok());
  ASSERT_TRUE(d.value()->link_to("dangling", *t.value(), "l2").ok());
  EXPECT_EQ(os().metadata(dir / "t" / "f2").value().type, FileType::File);
  EXPECT_EQ(os().symlink_metadata(dir / "t" / "l2").value().type, FileType::Symlink);
  EXPECT_EQ(d.value()->read_link("dangling").value(), long_text);
  EXPECT_EQ(error_kind(d.value()->read_link("f")), IoErrorKind::InvalidInput);
  EXPECT_EQ(error_kind(d.value()->link_to("f", *t.value(), "f2")), IoErrorKind::AlreadyExists);
  ASSERT_TRUE(t.value()->create_symlink("made", "../d/f").ok());
  EXPECT_EQ(read_file(dir / "t" / "made"), "bytes");
  EXPECT_EQ(error_kind(t.value()->create_symlink("made", "x")), IoErrorKind::AlreadyExists);
  EXPECT_EQ(error_kind(d.value()->link_to("../d/f", *t.value(), "x")), IoErrorKind::InvalidInput);

  ASSERT_TRUE(os().hard_link(dir / "t" / "made", dir / "t" / "made2").ok());
  EXPECT_EQ(os().read_link(dir / "t" / "made2").value(), "../d/f");
  ASSERT_TRUE(os().create_symlink("cible", dir / "t" / "by-path").ok());
  EXPECT_EQ(os().read_link(dir / "t" / "by-path").value(), "cible");
}

TEST(PosixVolumes, DriveTypesOfKnownMounts) {
  // /dev/shm is tmpfs on every Linux system.
  auto shm = os().drive_type("/dev/shm");
  ASSERT_TRUE(shm.ok());
  EXPECT_EQ(shm.value(), DriveType::RamDisk);
  auto root = os().drive_type("/");
  ASSERT_TRUE(root.ok());
  EXPECT_NE(root.value(), DriveType::Remote);
  EXPECT_NE(root.value(), DriveType::Optical);
  EXPECT_EQ(error_kind(os().drive_type("/no/such/place")), IoErrorKind::NotFound);

  auto free = os().free_space("/dev/shm");
  ASSERT_TRUE(free.ok());
  EXPECT_GT(free.value(), 0u);
}

TEST(PosixVolumes, MetadataNamesTheMountEveryWayItIsRead) {
  // /dev/shm is a mount of its own below "/dev"; a folder inside it is not a mount root.
  TempDir dir;
  ASSERT_TRUE(os().create_dir(dir / "sub").ok());
  auto shm = os().symlink_metadata("/dev/shm");
  auto dev = os().metadata("/dev");
  auto plain = os().symlink_metadata(dir / "sub");
  ASSERT_TRUE(shm.ok() && dev.ok() && plain.ok());
  if (shm.value().mount_id == 0) GTEST_SKIP() << "this kernel reports no mount ids";
  EXPECT_TRUE(shm.value().mount_root);
  EXPECT_NE(shm.value().mount_id, dev.value().mount_id);
  EXPECT_FALSE(plain.value().mount_root);

  // The descriptor walk reports the same facts as the path calls.
  auto folder = os().open_dir("/dev");
  ASSERT_TRUE(folder.ok());
  auto entry = folder.value()->entry_metadata("shm");
  auto own = folder.value()->info();
  ASSERT_TRUE(entry.ok() && own.ok());
  EXPECT_EQ(entry.value().mount_id, shm.value().mount_id);
  EXPECT_TRUE(entry.value().mount_root);
  EXPECT_EQ(own.value().mount_id, dev.value().mount_id);
}

TEST(PosixVolumes, FileSystemTable) {
  struct Case {
    std::uint64_t magic;
    std::optional<std::string> fstype;
    DriveType type;
  };
  const Case cases[] = {
      {0x6969, std::nullopt, DriveType::Remote},       // NFS
      {0xFF534D42, std::nullopt, DriveType::Remote},   // CIFS
      {0xFE534D42, std::nullopt, DriveType::Remote},   // SMB2
      {0x517B, std::nullopt, DriveType::Remote},       // SMB
      {0x9660, std::nullopt, DriveType::Optical},      // ISO 9660
      {0x15013346, std::nullopt, DriveType::Optical},  // UDF
      {0x01021994, std::nullopt, DriveType::RamDisk},  // tmpfs
      {0x858458F6, std::nullopt, DriveType::RamDisk},  // ramfs
      {0xEF53, std::nullopt, DriveType::Fixed},        // ext4
      {0x58465342, std::nullopt, DriveType::Fixed},    // xfs
      {0x9123683E, std::nullopt, DriveType::Fixed},    // btrfs
      {0x794C7630, std::nullopt, DriveType::Fixed},    // overlay
      {0x12345678, std::nullopt, DriveType::Fixed},    // unknown: local
      {0x65735546, std::string("fuse.sshfs"), DriveType::Remote},
      {0x65735546, std::string("fuse.rclone"), DriveType::Remote},
      {0x65735546, std::string("fuseblk"), DriveType::Fixed},  // ntfs-3g on a disk
      {0x65735546, std::string("fuse.ntfs-3g"), DriveType::Fixed},
      {0x65735546, std::string("fuse"), DriveType::Unknown},
      {0x65735546, std::nullopt, DriveType::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drive_type_from_fs(c.magic, c.fstype), c.type) << std::hex << c.magic << " " << c.fstype.value_or("-");
  }
}

TEST(PlatformSeam, TestsCanInstallAndRestoreAPlatform) {
  Platform& before = current();
  EXPECT_EQ(&before, &posix());
  EXPECT_EQ(posix().current_pid(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_GT(posix().now_unix_nanos(), static_cast<unsigned __int128>(1'600'000'000) * 1'000'000'000u);
  ::setenv("QM_PLATFORM_TEST_VAR", "valeur", 1);
  EXPECT_EQ(posix().getenv("QM_PLATFORM_TEST_VAR"), "valeur");
  EXPECT_EQ(posix().getenv("QM_PLATFORM_TEST_UNSET"), std::nullopt);
}

// The data folder's lock: exclusive between two opens of the file (even in one process),
// released with its object, never taken through a link, and never inherited by a program the
// launcher starts (close-on-exec).
TEST(PosixLock, ExclusiveCloseOnExecAndReleasedWithItsObject) {
  TempDir dir;
  const Path file = dir / "engine.lock";
  auto first = os().lock_exclusive(file);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(error_kind(os().lock_exclusive(file)), IoErrorKind::WouldBlock);

  int found = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == file) found = std::stoi(entry.path().filename().string());
  }
  ASSERT_GE(found, 0);
  EXPECT_NE(::fcntl(found, F_GETFD) & FD_CLOEXEC, 0);

  first.value().reset();
  EXPECT_TRUE(os().lock_exclusive(file).ok());

  write_file(dir / "elsewhere", "keep");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "link.lock").c_str()), 0);
  EXPECT_EQ(error_kind(os().lock_exclusive(dir / "link.lock")), IoErrorKind::FilesystemLoop);
  EXPECT_EQ(read_file(dir / "elsewhere"), "keep");
}

// A folder's own lock: exclusive between two opens of the folder (even in one process, and
// through a link to it), released with its object; a file is no folder.
TEST(PosixLock, AFolderIsLockedByItsOwnDescriptor) {
  TempDir dir;
  const Path folder = dir / "library";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directory_symlink(folder, dir / "link");
  auto first = os().lock_folder_exclusive(folder);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(error_kind(os().lock_folder_exclusive(folder)), IoErrorKind::WouldBlock);
  EXPECT_EQ(error_kind(os().lock_folder_exclusive(dir / "link")), IoErrorKind::WouldBlock);
  first.value().reset();
  EXPECT_TRUE(os().lock_folder_exclusive(dir / "link").ok());
  write_file(dir / "file", "x");
  EXPECT_EQ(error_kind(os().lock_folder_exclusive(dir / "file")), IoErrorKind::NotADirectory);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// A lock file another account left (readable, as lock files are made) does not keep this
// account out: the lock needs only a read-only open. The child drops to another account.
TEST(PosixLock, ALockFileAnotherAccountLeftDoesNotStopAStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root to act as another account";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const Path file = dir / "engine.lock";
  { ASSERT_TRUE(os().lock_exclusive(file).ok()); }  // made by this account, then released
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(os().lock_exclusive(file).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace qm::platform
