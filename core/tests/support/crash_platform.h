// A Platform that ends the process in the middle of a job, for crash-safety tests.
//
// CrashingPlatform wraps another platform (usually platform::posix()) and counts every call
// that changes the disk: creating, truncating, writing, resizing and flushing files; renaming,
// removing and copying; creating folders, setting modes, and flushing folders or whole file
// systems (closing a file is not counted: it changes nothing on disk). After the `crash_after`-th such call has run, the process
// ends at once with `_exit(kCrashExitCode)`, as if it had been killed there.
//
// In PowerLoss mode it first drops, on the real disk, what that moment of power loss would
// have lost, in the way LevelDB's fault-injection environment does: file data written since
// the file's last flush is cut off (a file is cut back to the length it had at its last
// flush, nothing for a file never flushed), and every folder entry created, renamed or removed
// since the flush of the folder holding it is put back as it was (newest first: a created
// entry goes, a renamed one goes back, a removed file or folder comes back with its bytes).
// Flushing a file makes its bytes durable, flushing a folder makes its entries durable, and
// flushing a file system makes everything durable.
//
// `set_separate_volume(prefix)` makes the folder `prefix` a volume of its own: a rename
// between it and anywhere else fails with EXDEV without touching the disk (and counts
// nothing), as a rename across file systems does.
//
// Run the job in a forked child: the crash ends the whole process. Thread-safe (one mutex,
// held across each counted call and the crash, so that writer threads stop with it).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qm::testing {

inline constexpr int kCrashExitCode = 86;

class CrashingPlatform final : public platform::Platform {
 public:
  enum class Mode : std::uint8_t { Crash, PowerLoss };
  // `crash_after` 0: never crash (counts only).
  CrashingPlatform(platform::Platform& inner, Mode mode, std::uint64_t crash_after);

  std::uint64_t mutations() const;
  void set_separate_volume(platform::Path prefix);

  IoResult<std::unique_ptr<platform::WritableFile>> open_for_write(const platform::Path& path) override;
  IoResult<std::unique_ptr<platform::WritableFile>> open_for_resume(const platform::Path& path) override;
  IoResult<std::unique_ptr<platform::WritableFile>> create_new(const platform::Path& path) override;
  IoResult<std::unique_ptr<platform::ReadableFile>> open_for_read(const platform::Path& path) override;
  IoResult<std::unique_ptr<platform::ReadableFile>> open_for_read_following(const platform::Path& path) override;
  IoStatus rename_replace(const platform::Path& from, const platform::Path& to) override;
  IoStatus rename_noreplace(const platform::Path& from, const platform::Path& to) override;
  IoStatus remove_file(const platform::Path& path) override;
  IoStatus remove_dir(const platform::Path& path) override;
  IoStatus copy_file(const platform::Path& from, const platform::Path& to) override;
  IoStatus set_mode(const platform::Path& path, std::uint32_t mode) override;
  IoStatus create_dir(const platform::Path& path) override;
  IoStatus create_dir_all(const platform::Path& path) override;
  IoResult<std::vector<std::string>> list_dir(const platform::Path& path) override;
  IoStatus sync_dir(const platform::Path& path) override;
  IoStatus sync_filesystem(const platform::Path& path) override;
  IoResult<platform::FileInfo> symlink_metadata(const platform::Path& path) override;
  IoResult<platform::FileInfo> metadata(const platform::Path& path) override;
  IoResult<std::uint64_t> free_space(const platform::Path& path) override;
  IoResult<platform::DriveType> drive_type(const platform::Path& path) override;
  std::uint32_t current_pid() override;
  unsigned __int128 now_unix_nanos() override;
  std::optional<std::string> getenv(std::string_view name) override;

  // For the file wrappers: runs `op` as one counted call on the file at `path`.
  template <typename Op>
  auto file_call(const platform::Path& path, bool data_changed, bool synced, Op op) {
    std::lock_guard lock(mutex_);
    auto result = op();
    if (result.ok()) {
      if (data_changed) note_unsynced(path);
      if (synced) note_synced(path);
    }
    counted();
    return result;
  }

 private:
  // A folder entry changed since its folder was last flushed.
  struct EntryChange {
    enum Kind : std::uint8_t { Created, Renamed, Removed } kind;
    platform::Path path;                    // created / removed / renamed to
    platform::Path from;                    // renamed from
    std::optional<std::string> old_bytes;   // a file removed or replaced by the rename
    std::uint32_t old_mode = 0644;
    bool was_folder = false;
  };

  void counted();  // with mutex_ held
  void note_unsynced(const platform::Path& file);
  void note_synced(const platform::Path& file);
  void note_created(const platform::Path& path);
  void roll_back();  // the power loss, on the real disk
  bool separate(const platform::Path& path) const;

  platform::Platform& inner_;
  const Mode mode_;
  const std::uint64_t crash_after_;
  mutable std::mutex mutex_;
  std::uint64_t mutations_ = 0;
  std::optional<platform::Path> volume_;
  std::map<std::string, std::uint64_t> durable_length_;  // files with bytes not yet flushed
  std::vector<EntryChange> changes_;
};

}  // namespace qm::testing
