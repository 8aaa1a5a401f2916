// A Platform that fails chosen calls, for tests.
//
// FaultInjectingPlatform wraps another platform (usually platform::posix()) and forwards every
// call to it, except the calls a rule selects: those return the rule's IoError without
// touching the disk. A rule names an operation, a path (or any path), which matching calls to
// let through first, and how many to fail after that:
//
//   qm::testing::FaultInjectingPlatform faults(qm::platform::posix());
//   qm::testing::ScopedPlatform installed(faults);          // platform::current() is now `faults`
//   faults.fail_first(Op::RenameReplace, target, 3, errno_error(EACCES));  // 3 refusals, then ok
//   faults.fail_nth(Op::Write, std::nullopt, 2, errno_error(ENOSPC));     // the 2nd write anywhere
//   faults.fail_always(Op::Sync, dir / "x.tmp", errno_error(EIO));
//   ... faults.calls(Op::RenameReplace) == 4 ...
//
// Paths match by exact text. An operation on two paths (renames, copies) matches a rule naming
// either. Operations on an open file (Write, Sync, Close, Read) carry the path it was opened
// by. Tree walks (open_dir) go through the path methods of this object, so every step of
// remove_tree, copy_dir_recursive and dir_size can be failed. Calls are counted whether or not
// they fail. The clock, the process id and environment variables can be fixed as well, and
// so can the mount a path is reported on (a bind mount, without mounting anything).
//
// A CallHook set on the platform runs around every call the rules let through: platforms
// that watch or change what reaches the disk (the crash-testing one) are built on this one
// with a hook instead of wrapping every call a second time.
//
// Thread-safe: rules, counters and overrides are guarded by one mutex, which is never held
// while the wrapped platform runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qm::testing {

enum class Op : std::uint8_t {
  OpenForWrite,
  CreateNew,
  OpenForRead,
  Write,
  Sync,
  Close,
  Read,
  RenameReplace,
  RenameNoreplace,
  RemoveFile,
  RemoveDir,
  CopyFile,
  SetMode,
  CreateDir,
  CreateDirAll,
  ListDir,
  SymlinkMetadata,
  Metadata,
  FreeSpace,
  DriveType,
  SyncDir,
  OpenForResume,
  Resize,
  SyncFilesystem,
  HardLink,
  ReadLink,
  CreateSymlink,
  LockFile,
};

// IoError for an errno value, as the POSIX platform would return it.
IoError errno_error(int err);

// The error kind of a failed IoStatus / IoResult, nothing on success: lets a test compare
// kinds without reaching into a success.
template <typename R>
std::optional<IoErrorKind> error_kind(const R& result) {
  if (result.ok()) return std::nullopt;
  return result.error().kind;
}

struct FaultRule {
  Op op;
  std::optional<platform::Path> path;  // nothing: any path
  IoError error;
  int skip = 0;   // matching calls let through before the first failure
  int times = 1;  // matching calls failed after those; negative: every one from then on
  // Extra condition on the path (e.g. "ends with .tmp"); applies with or without `path`.
  std::function<bool(const platform::Path&)> when;
};

// Runs around each call that passes the rules, file calls (Write, Sync, Resize, Close, Read)
// included; not around the clock, the process id or environment variables. `call` runs the
// call on the wrapped platform and says whether it succeeded. The hook either runs it once
// and returns nothing, or returns an error to report in its place without running it.
class CallHook {
 public:
  virtual ~CallHook() = default;
  virtual std::optional<IoError> around(Op op, const platform::Path& a, const platform::Path* b,
                                        const std::function<bool()>& call) = 0;
};

class FaultInjectingPlatform : public platform::Platform {
 public:
  explicit FaultInjectingPlatform(platform::Platform& inner);
  FaultInjectingPlatform(const FaultInjectingPlatform&) = delete;
  FaultInjectingPlatform& operator=(const FaultInjectingPlatform&) = delete;

  // Set before the platform is in use (not guarded); nothing: no hook.
  void set_hook(CallHook* hook) { hook_ = hook; }

  void add_rule(FaultRule rule);
  // Fails the n-th (1-based) matching call only.
  void fail_nth(Op op, std::optional<platform::Path> path, int n, IoError error);
  // Fails the first `count` matching calls.
  void fail_first(Op op, std::optional<platform::Path> path, int count, IoError error);
  // Fails every matching call.
  void fail_always(Op op, std::optional<platform::Path> path, IoError error);
  // Drops every rule (counters stay).
  void clear_rules();

  int calls(Op op) const;                              // all paths
  int calls(Op op, const platform::Path& path) const;  // calls naming `path`
  void reset_counts();

  // Fixed answers for the clock, the pid and environment variables (nothing: ask the inner
  // platform; an override of nothing makes the variable unset).
  void set_now_unix_nanos(std::optional<unsigned __int128> nanos);
  void set_pid(std::optional<std::uint32_t> pid);
  // A fixed answer of free_space for every path (a nearly full disk); nothing: ask the inner
  // platform.
  void set_free_space(std::optional<std::uint64_t> bytes);
  void set_env(const std::string& name, std::optional<std::string> value);
  // Metadata of exactly `path` (symlink_metadata and metadata) reports `mount_id` and the
  // mount-root flag, as if a folder of the same file system were bind-mounted there.
  void set_mount(const platform::Path& path, std::uint64_t mount_id, bool mount_root);

  // Makes rename_noreplace behave as on a file system that refuses the flag with `err`
  // (EINVAL on FUSE NTFS and exFAT drives): after its own rules, the call goes on with
  // platform::rename_noreplace_fallback over this platform, so each of its steps is counted,
  // failed and hooked. Nothing: the wrapped platform's own rename.
  void refuse_noreplace_flag(std::optional<int> err);

  // Checks the rules for one call; the error to return, if any. Public for the file wrappers.
  std::optional<IoError> check(Op op, const platform::Path& a, const platform::Path* b = nullptr);

  // Runs `call` (one call on the wrapped platform) through the hook, if any. Public for the
  // file wrappers.
  template <typename Call>
  auto hooked(Op op, const platform::Path& a, const platform::Path* b, Call call) -> decltype(call()) {
    if (hook_ == nullptr) return call();
    std::optional<decltype(call())> result;
    if (auto refused = hook_->around(op, a, b, [&] {
          result.emplace(call());
          return result->ok();
        })) {
      return *refused;
    }
    if (!result) result.emplace(call());  // a hook that neither ran nor refused the call
    return std::move(*result);
  }
  // The rules, then the call through the hook.
  template <typename Call>
  auto forward(Op op, const platform::Path& a, const platform::Path* b, Call call) -> decltype(call()) {
    if (auto e = check(op, a, b)) return *e;
    return hooked(op, a, b, std::move(call));
  }

  IoResult<std::unique_ptr<platform::WritableFile>> open_for_write(const platform::Path& path) override;
  IoResult<std::unique_ptr<platform::WritableFile>> open_for_resume(const platform::Path& path) override;
  IoResult<std::unique_ptr<platform::WritableFile>> create_new(const platform::Path& path) override;
  IoResult<std::unique_ptr<platform::ReadableFile>> open_for_read(const platform::Path& path) override;
  // Counted and failed as OpenForRead.
  IoResult<std::unique_ptr<platform::ReadableFile>> open_for_read_following(const platform::Path& path) override;
  IoStatus rename_replace(const platform::Path& from, const platform::Path& to) override;
  IoStatus rename_noreplace(const platform::Path& from, const platform::Path& to) override;
  IoStatus remove_file(const platform::Path& path) override;
  IoStatus remove_dir(const platform::Path& path) override;
  IoStatus copy_file(const platform::Path& from, const platform::Path& to) override;
  IoStatus set_mode(const platform::Path& path, std::uint32_t mode) override;
  IoStatus hard_link(const platform::Path& from, const platform::Path& to) override;
  IoResult<std::string> read_link(const platform::Path& path) override;
  // The link's path is the call's path (the text it holds is not a path of this disk).
  IoStatus create_symlink(const std::string& text, const platform::Path& path) override;
  IoStatus create_dir(const platform::Path& path) override;
  IoStatus create_dir_all(const platform::Path& path) override;
  IoResult<std::vector<std::string>> list_dir(const platform::Path& path) override;
  IoStatus sync_dir(const platform::Path& path) override;
  IoStatus sync_filesystem(const platform::Path& path) override;
  IoResult<platform::FileInfo> symlink_metadata(const platform::Path& path) override;
  IoResult<platform::FileInfo> metadata(const platform::Path& path) override;
  IoResult<std::uint64_t> free_space(const platform::Path& path) override;
  IoResult<platform::DriveType> drive_type(const platform::Path& path) override;
  IoResult<std::unique_ptr<platform::FileLock>> lock_exclusive(const platform::Path& path) override;
  IoResult<std::unique_ptr<platform::FileLock>> lock_folder_exclusive(const platform::Path& folder) override;
  std::uint32_t current_pid() override;
  unsigned __int128 now_unix_nanos() override;
  std::optional<std::string> getenv(std::string_view name) override;

 private:
  struct ActiveRule {
    FaultRule rule;
    int seen = 0;
  };

  platform::Platform& inner_;
  CallHook* hook_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<ActiveRule> rules_;
  std::map<Op, int> counts_;
  std::map<std::pair<Op, std::string>, int> path_counts_;
  std::optional<unsigned __int128> now_;
  std::optional<std::uint32_t> pid_;
  std::optional<std::uint64_t> free_space_;
  std::map<std::string, std::optional<std::string>> env_;
  std::map<std::string, std::pair<std::uint64_t, bool>> mounts_;
  std::optional<int> noreplace_refused_;

  IoResult<platform::FileInfo> with_mount(const platform::Path& path, IoResult<platform::FileInfo> info) const;
};

// Installs a platform as platform::current() for its lifetime, then puts the previous back.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(platform::Platform& platform);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  platform::Platform* previous_;
};

// Runs `action` once, on the calling thread, just before the first call the platform makes
// that `matches` (on either of its paths) reaches the disk; the platform's own lock is not held,
// so the action may use the platform too.
class OnceBefore final : public CallHook {
 public:
  OnceBefore(std::function<bool(Op, const platform::Path&)> matches, std::function<void()> action)
      : matches_(std::move(matches)), action_(std::move(action)) {}
  // The first call of `op` on `path`.
  OnceBefore(Op op, platform::Path path, std::function<void()> action)
      : OnceBefore([op, path = std::move(path)](Op o, const platform::Path& p) { return o == op && p == path; },
                   std::move(action)) {}
  std::optional<IoError> around(Op op, const platform::Path& a, const platform::Path* b,
                                const std::function<bool()>& call) override {
    if (!fired_ && (matches_(op, a) || (b != nullptr && matches_(op, *b)))) {
      fired_ = true;
      action_();
    }
    (void)call();
    return std::nullopt;
  }
  bool fired() const { return fired_; }

 private:
  std::function<bool(Op, const platform::Path&)> matches_;
  std::function<void()> action_;
  std::atomic<bool> fired_{false};
};

}  // namespace qm::testing
