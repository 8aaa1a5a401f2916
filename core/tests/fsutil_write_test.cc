/*
 * Tests the atomic write, JSON save, rename and quarantine helpers on real files in a temporary
 * folder, with chosen system calls made to fail. A fault-injecting layer wraps the POSIX platform:
 * a test adds a rule for an operation, calls a helper, then checks the returned error, the files
 * left behind and the number of calls. The sequence being pinned down is to write, sync and close
 * a .tmp sibling, rename it over the target, then sync the folder; save_json follows that with a
 * .bak copy. Rules and call counts carry over between the steps of one test, so the order of those
 * steps matters.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <thread>

#include "fsutil/fsutil.h"
#include "support/fault_platform.h"
#include "support/test_support.h"

namespace qm {
namespace {

using testing::errno_error;
using testing::error_kind;
using testing::FaultInjectingPlatform;
using testing::LogCapture;
using testing::Op;
using testing::read_file;
using testing::ScopedPlatform;
using testing::TempDir;
using testing::write_file;

using testing::present;

// Members are destroyed in reverse order, so the installed platform goes before the fault layer it
// refers to, and the folder goes last. Keep that order when adding members.
class FsutilWrite : public ::testing::Test {
 protected:
  TempDir dir;
  FaultInjectingPlatform faults{platform::posix()};
  ScopedPlatform installed{faults};
};

TEST_F(FsutilWrite, WritesThroughATemporaryFileAndCreatesParents) {
  const Path target = dir / "a" / "b" / "state.json";
  // The first write has to create a/b, the second has to replace an existing file. Both go through
  // the same .tmp name, hence the counts of 2 below.
  ASSERT_TRUE(write_atomic(target, "one").ok());
  ASSERT_TRUE(write_atomic(target, "two").ok());
  EXPECT_EQ(read_file(target), "two");
  EXPECT_FALSE(present(dir / "a" / "b" / "state.json.tmp"));
  EXPECT_EQ(faults.calls(Op::OpenForWrite, dir / "a" / "b" / "state.json.tmp"), 2);
  EXPECT_EQ(faults.calls(Op::Sync), 2);
  EXPECT_EQ(faults.calls(Op::SyncDir, dir / "a" / "b"), 2);  // the rename is made durable

  // A bare file name has an empty parent, so there is no folder to create or sync; the write is
  // refused as invalid input instead of falling back to the current directory.
  IoStatus no_parent = write_atomic("state.json", "x");
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(error_kind(no_parent), IoErrorKind::InvalidInput);
  EXPECT_EQ(no_parent.error().text, "chemin sans dossier parent");
}

TEST_F(FsutilWrite, FullDiskLeavesTheOldFileAndTheTemporaryFile) {
  const Path target = dir / "library.json";
  write_file(target, "old");
  // The rule fires for one write on the .tmp path and is then used up, which lets the second save
  // below succeed without clearing anything.
  faults.fail_first(Op::Write, dir / "library.json.tmp", 1, errno_error(ENOSPC));
  auto saved = save_json(target, JsonValue::unsigned_int(1));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().code, ErrorCode::DiskSpace);
  EXPECT_EQ(saved.error().message, "enregistrement de l'état local : StorageFull (code 28)");
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(present(dir / "library.json.tmp"));
  EXPECT_FALSE(present(dir / "library.json.bak"));  // nothing else is done

  // The next save truncates and reuses the stale temporary file.
  ASSERT_TRUE(save_json(target, JsonValue::unsigned_int(1)).ok());
  EXPECT_EQ(read_file(target), "1\n");
  // The backup holds the value just saved, not the previous content: "old" is gone from both files
  // after this save.
  EXPECT_EQ(read_file(dir / "library.json.bak"), "1\n");
  EXPECT_FALSE(present(dir / "library.json.tmp"));
}

TEST_F(FsutilWrite, FlushOrCloseFailureIsReported) {
  const Path target = dir / "f";
  write_file(target, "old");
  // Each rule fires once and matches whatever path comes first. The failed sync ends the first
  // write; the second write gets past sync and fails on close. Both errors arrive before the
  // rename, so the target still reads "old".
  faults.fail_first(Op::Sync, std::nullopt, 1, errno_error(EIO));
  EXPECT_EQ(error_kind(write_atomic(target, "new")), IoErrorKind::InputOutputError);
  faults.fail_first(Op::Close, std::nullopt, 1, errno_error(EDQUOT));
  EXPECT_EQ(error_kind(write_atomic(target, "new")), IoErrorKind::QuotaExceeded);
  EXPECT_EQ(read_file(target), "old");
}

TEST_F(FsutilWrite, RenameRetriesWhileRefused) {
  const Path target = dir / "settings.json";
  write_file(target, "old");

  // Refused three times (about 75 ms): still replaced.
  faults.fail_first(Op::RenameReplace, target, 3, errno_error(EACCES));
  // Three refusals plus the attempt that succeeds make the four calls expected below.
  ASSERT_TRUE(write_atomic(target, "new").ok());
  EXPECT_EQ(faults.calls(Op::RenameReplace, target), 4);
  EXPECT_EQ(read_file(target), "new");

  // Busy counts as refused too.
  faults.reset_counts();
  faults.fail_first(Op::RenameReplace, target, 2, errno_error(EBUSY));
  ASSERT_TRUE(write_atomic(target, "newer").ok());
  EXPECT_EQ(faults.calls(Op::RenameReplace, target), 3);

  // Refused for good: ten attempts, then the temporary file is deleted.
  faults.reset_counts();
  // The rule stays active for the rest of the test, so the save can end only by giving up. EPERM
  // is retried like EACCES and EBUSY, and is reported as PermissionDenied.
  faults.fail_always(Op::RenameReplace, target, errno_error(EPERM));
  const auto start = std::chrono::steady_clock::now();
  auto saved = save_json(target, JsonValue::unsigned_int(2));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "enregistrement de l'état local : PermissionDenied (code 1)");
  EXPECT_EQ(faults.calls(Op::RenameReplace, target), 10);
  // Ten attempts have nine pauses of 25 ms between them, so at least 225 ms. Only a lower bound is
  // checked, since a sleep may overrun on a busy machine.
  EXPECT_GE(waited, std::chrono::milliseconds(9 * 25));
  EXPECT_FALSE(present(dir / "settings.json.tmp"));
  EXPECT_EQ(read_file(target), "newer");
}

TEST_F(FsutilWrite, OtherRenameFailuresAreNotRetried) {
  // A rename across file systems cannot succeed by waiting, so one call is expected. Neither path
  // exists: the injected EXDEV is what comes back, not a missing-file error.
  faults.fail_always(Op::RenameReplace, std::nullopt, errno_error(EXDEV));
  EXPECT_EQ(error_kind(rename_retry(dir / "a", dir / "b")), IoErrorKind::CrossesDevices);
  EXPECT_EQ(faults.calls(Op::RenameReplace), 1);
}

TEST_F(FsutilWrite, BackupFailureOnlyWarns) {
  const Path target = dir / "Config" / "settings.json";
  // The backup is written through its own temporary file, settings.json.bak.tmp. Failing that path
  // alone leaves the main write untouched, so the save succeeds and the refusal shows up only in
  // the log.
  faults.fail_always(Op::OpenForWrite, dir / "Config" / "settings.json.bak.tmp", errno_error(EACCES));
  LogCapture logs;
  ASSERT_TRUE(save_json(target, JsonValue::unsigned_int(1)).ok());
  EXPECT_EQ(read_file(target), "1\n");
  EXPECT_FALSE(present(dir / "Config" / "settings.json.bak"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "quelmoria_core::fsutil",
                            "copie de secours non écrite pour \"settings.json\" : PermissionDenied"));
}

TEST_F(FsutilWrite, SaveJsonReportsAFolderThatCannotBeMade) {
  // A regular file already holds the name Config, so the folder cannot be created and the save
  // stops before writing anything.
  write_file(dir / "Config", "a file in the way");
  auto saved = save_json(dir / "Config" / "settings.json", JsonValue::unsigned_int(1));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().code, ErrorCode::Io);
  // rfind with position 0 tests for a prefix. The rest of the message depends on the system error,
  // so it is printed on failure but not compared.
  EXPECT_EQ(saved.error().message.rfind("création du dossier de configuration : ", 0), 0u) << saved.error().message;
}

// Until the folder is flushed the new name may not survive a power loss: a caller acting on
// the write (a journal replay) must hear of it, and learn that the target is already replaced.
TEST_F(FsutilWrite, FolderFlushFailureIsReturnedWithTheTargetReplaced) {
  // The folder is synced after the rename, so this fault strikes once the new content is already
  // in place and the .tmp name is gone.
  faults.fail_always(Op::SyncDir, std::nullopt, errno_error(EIO));
  IoStatus written = write_atomic(dir / "x.bin", "data");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind, IoErrorKind::InputOutputError);
  EXPECT_EQ(written.error().os_code, EIO);
  EXPECT_EQ(written.error().text, "fichier remplacé, dossier non synchronisé : InputOutputError (code 5)");
  EXPECT_EQ(read_file(dir / "x.bin"), "data");
  EXPECT_FALSE(present(dir / "x.bin.tmp"));

  const Path state = dir / "state.json";
  auto saved = save_json(state, JsonValue::unsigned_int(2));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().code, ErrorCode::Io);
  EXPECT_EQ(saved.error().message,
            "enregistrement de l'état local : fichier remplacé, dossier non synchronisé : InputOutputError (code 5)");
  // The backup follows the file it backs up, flushed or not.
  EXPECT_EQ(read_file(state), "2\n");
  EXPECT_EQ(read_file(dir / "state.json.bak"), "2\n");

  // A full disk while flushing still reads as a full disk.
  faults.clear_rules();
  // The error code follows the cause, not the stage: ENOSPC gives DiskSpace here, where EIO gave
  // Io above.
  faults.fail_always(Op::SyncDir, std::nullopt, errno_error(ENOSPC));
  auto full = save_json(state, JsonValue::unsigned_int(3));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().code, ErrorCode::DiskSpace);
}

// Six threads write one target, taking turns between raw text and JSON. Any writer may finish
// last, so the test accepts any complete value and rejects a blend or a truncated one.
TEST_F(FsutilWrite, ConcurrentWritersOfOneTargetNeverCorruptIt) {
  const Path target = dir / "tasks.json";
  constexpr int kThreads = 6;
  constexpr int kWrites = 16;
  // Every value has its own length and filler, so a mix of two is recognisable.
  auto value_of = [](int t, int i) {
    // Lengths cannot collide: i adds at most 15 * 13 = 195, less than the 997 between threads.
    // Thread 2 at i = 3 writes 1000 + 1994 + 39 = 3033 times 'c'.
    return std::string(static_cast<std::size_t>(1000 + t * 997 + i * 13), static_cast<char>('a' + t));
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run. The other captures are
    // references, valid because the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        if (i % 2 == 0) {
          if (!write_atomic(target, value_of(t, i)).ok()) failures++;
        } else {
          if (!save_json(target, JsonValue::string(value_of(t, i))).ok()) failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string content = read_file(target);
  bool known = false;
  for (int t = 0; t < kThreads && !known; ++t)
    for (int i = 0; i < kWrites && !known; ++i)
      known = content == value_of(t, i) || content == "\"" + value_of(t, i) + "\"\n";
  EXPECT_TRUE(known) << content.substr(0, 40) << "... (" << content.size() << " bytes)";
  EXPECT_FALSE(present(dir / "tasks.json.tmp"));
}

TEST(FsutilSuffix, AppendsToTheLastComponent) {
  EXPECT_EQ(path_with_suffix("/d/settings.json", ".bak"), Path("/d/settings.json.bak"));
  EXPECT_EQ(path_with_suffix("settings.json", ".bak"), Path("settings.json.bak"));
  // A trailing slash means an empty last component, so the suffix becomes the whole file name. The
  // same happens after "..", which is kept as a folder step and not turned into a name.
  EXPECT_EQ(path_with_suffix("/d/", ".tmp"), Path("/d/.tmp"));
  EXPECT_EQ(path_with_suffix("", ".tmp"), Path(".tmp"));
  EXPECT_EQ(path_with_suffix("/d/..", ".tmp"), Path("/d/../.tmp"));
}

class FsutilQuarantine : public FsutilWrite {
 protected:
  // Freezes the clock at a whole number of seconds, given in nanoseconds, so the quarantine names
  // below end in a predictable 1718000000.
  void SetUp() override { faults.set_now_unix_nanos(static_cast<unsigned __int128>(1718000000) * 1000000000u); }
};

TEST_F(FsutilQuarantine, SetsBothFilesAside) {
  write_file(dir / "library.json", "{broken");
  write_file(dir / "library.json.bak", "{also broken");
  quarantine_corrupt_file(dir / "library.json");
  EXPECT_FALSE(present(dir / "library.json"));
  EXPECT_FALSE(present(dir / "library.json.bak"));
  EXPECT_EQ(read_file(dir / "library.json.corrompu-1718000000"), "{broken");
  EXPECT_EQ(read_file(dir / "library.json.bak.corrompu-1718000000"), "{also broken");
}

TEST_F(FsutilQuarantine, OnlyTheBackupWhenAloneAndNeverReplacing) {
  write_file(dir / "tasks.json.bak", "second");
  // With the clock frozen, this is exactly the name the backup would be moved to, as if two
  // quarantines fell within one second.
  write_file(dir / "tasks.json.bak.corrompu-1718000000", "first");
  quarantine_corrupt_file(dir / "tasks.json");
  // The earlier quarantined copy is kept; the failed rename is ignored.
  EXPECT_EQ(read_file(dir / "tasks.json.bak.corrompu-1718000000"), "first");
  EXPECT_EQ(read_file(dir / "tasks.json.bak"), "second");
  EXPECT_FALSE(present(dir / "tasks.json.corrompu-1718000000"));

  std::filesystem::remove(dir / "tasks.json.bak.corrompu-1718000000");
  quarantine_corrupt_file(dir / "tasks.json");
  EXPECT_EQ(read_file(dir / "tasks.json.bak.corrompu-1718000000"), "second");
  // One rename per call: the absent tasks.json costs no attempt. The no-replace form is what
  // protects the earlier copy.
  EXPECT_EQ(faults.calls(Op::RenameNoreplace), 2);
  EXPECT_EQ(faults.calls(Op::RenameReplace), 0);
}

TEST_F(FsutilWrite, RemoveFileOwnedReturnsTheResult) {
  write_file(dir / "f", "x");
  EXPECT_TRUE(remove_file_owned(dir / "f").ok());
  EXPECT_EQ(error_kind(remove_file_owned(dir / "f")), IoErrorKind::NotFound);
}

// A real full disk: a 64 KiB tmpfs, when this machine lets the tests mount one.
TEST(FsutilRealDisk, TinyFileSystemFillsUp) {
  TempDir dir;
  const Path mount_point = dir / "small";
  std::filesystem::create_directory(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "mount not permitted here (errno " << errno << ")";
  }
  // Declared after dir, so it unmounts before the folder is removed, also when an ASSERT returns
  // early. MNT_DETACH detaches the mount even if something still uses it.
  struct Unmount {
    Path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mount_point};

  const Path target = mount_point / "library.json";
  ASSERT_TRUE(write_atomic(target, "old").ok());
  // 256 KiB is four times the size of the mount, so the write runs out of space partway, leaving
  // the old target and a partial .tmp file.
  IoStatus big = write_atomic(target, std::string(256 * 1024, 'x'));
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(is_disk_full(big.error())) << io_error_kind_name(big.error().kind);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(present(mount_point / "library.json.tmp"));
}

}  // namespace
}  // namespace qm
