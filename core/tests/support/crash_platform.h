// A Platform that ends the process in the middle of a job, for crash-safety tests.
//
// CrashingPlatform wraps another platform (usually platform::posix()) and counts every call
// that changes the disk: creating, truncating, writing, resizing and flushing files; renaming,
// removing and copying; creating folders, hard and symbolic links, setting modes, and flushing
// folders or whole file systems (closing a file is not counted: it changes nothing on disk). After the `crash_after`-th
// such call has run, the process ends at once with `_exit(kCrashExitCode)`, as if it had been killed there.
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
// or a hard link between it and anywhere else fails with EXDEV without touching the disk (and
// counts nothing), as it does across file systems.
//
// Built on FaultInjectingPlatform with a CallHook: the counting and recording run around the
// calls that reach the wrapped platform, and fault rules may be added as well.
//
// Run the job in a forked child: the crash ends the whole process. Thread-safe (one mutex,
// held across each counted call and the crash, so that writer threads stop with it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fault_platform.h"

namespace qm::testing {

inline constexpr int kCrashExitCode = 86;

// Whether a call changes the disk, i.e. is a crash point (closing a file is not: it makes
// nothing durable).
bool changes_disk(Op op);

class CrashingPlatform final : public FaultInjectingPlatform, private CallHook {
 public:
  enum class Mode : std::uint8_t { Crash, PowerLoss };
  // `crash_after` 0: never crash (counts only).
  CrashingPlatform(platform::Platform& inner, Mode mode, std::uint64_t crash_after);

  std::uint64_t mutations() const;
  void set_separate_volume(platform::Path prefix);

 private:
  // A folder entry changed since its folder was last flushed.
  struct EntryChange {
    enum Kind : std::uint8_t { Created, Renamed, Removed } kind;
    platform::Path path;                   // created / removed / renamed to
    platform::Path from;                   // renamed from
    std::optional<std::string> old_bytes;  // a file removed or replaced by the rename
    std::uint32_t old_mode = 0644;
    bool was_folder = false;
  };

  // The hook: records and counts the calls that change the disk; the others just run.
  std::optional<IoError> around(Op op, const platform::Path& a, const platform::Path* b,
                                const std::function<bool()>& call) override;
  // One counted call, with mutex_ held; nothing, or the error refusing it.
  std::optional<IoError> record(Op op, const platform::Path& a, const platform::Path* b,
                                const std::function<bool()>& call);
  void counted();  // with mutex_ held
  void note_unsynced(const platform::Path& file);
  void note_synced(const platform::Path& file);
  void note_created(const platform::Path& path);
  void note_renamed_folder(const platform::Path& from, const platform::Path& to);
  void roll_back();  // the power loss, on the real disk
  bool separate(const platform::Path& path) const;

  const Mode mode_;
  const std::uint64_t crash_after_;
  mutable std::mutex mutex_;
  std::uint64_t mutations_ = 0;
  std::optional<platform::Path> volume_;
  std::map<std::string, std::uint64_t> durable_length_;  // files with bytes not yet flushed
  std::vector<EntryChange> changes_;
};

}  // namespace qm::testing
