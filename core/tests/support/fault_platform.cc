/*
 * Wraps another platform so that tests can make chosen file operations fail, count them, and
 * replace values such as the clock, the pid, the environment, mounts and free space. File
 * operations go through forward, which gets an Op, the path or paths and a callable that makes the
 * inner call; check does the counting and decides from the rules whether an error is due. Opened
 * files come back in wrappers that report to the same owner. One mutex guards the scripted state,
 * and the methods here release it before they call check or the inner platform, since check locks
 * it again.
 */
#include "support/fault_platform.h"

namespace qm::testing {

using platform::Path;

namespace {

// Keeps the path it was opened with, so rules for writes and syncs go by that name even after the
// file has been renamed. The owner is held by reference and must outlive the file.
class FaultyWritableFile final : public platform::WritableFile {
 public:
  FaultyWritableFile(FaultInjectingPlatform& owner, Path path, std::unique_ptr<platform::WritableFile> inner)
      : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}
  IoStatus write(std::string_view bytes) override {
    return owner_.forward(Op::Write, path_, nullptr, [&] { return inner_->write(bytes); });
  }
  IoStatus sync() override {
    return owner_.forward(Op::Sync, path_, nullptr, [&] { return inner_->sync(); });
  }
  IoStatus close() override {
    // The file is closed either way, as a failing close(2) closes the descriptor.
    IoStatus closed = owner_.hooked(Op::Close, path_, nullptr, [&] { return inner_->close(); });
    // A rule's error takes precedence over the result of the inner close, and the call is counted
    // only once the file is closed.
    if (auto e = owner_.check(Op::Close, path_)) return *e;
    return closed;
  }
  IoStatus resize(std::uint64_t length) override {
    return owner_.forward(Op::Resize, path_, nullptr, [&] { return inner_->resize(length); });
  }
  // Goes straight to the inner file, so it is not counted and no rule applies; it has no result
  // that could carry an error.
  void start_writeback() override { inner_->start_writeback(); }

 private:
  FaultInjectingPlatform& owner_;
  Path path_;
  std::unique_ptr<platform::WritableFile> inner_;
};

class FaultyReadableFile final : public platform::ReadableFile {
 public:
  FaultyReadableFile(FaultInjectingPlatform& owner, Path path, std::unique_ptr<platform::ReadableFile> inner)
      : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}
  IoResult<std::size_t> read(void* buffer, std::size_t size) override {
    // read and read_at share Op::Read, so one rule or count covers both.
    return owner_.forward(Op::Read, path_, nullptr, [&] { return inner_->read(buffer, size); });
  }
  IoResult<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
    return owner_.forward(Op::Read, path_, nullptr, [&] { return inner_->read_at(offset, buffer, size); });
  }
  // Bypasses the owner: asking for the size is neither counted nor made to fail.
  IoResult<std::uint64_t> size() override { return inner_->size(); }

 private:
  FaultInjectingPlatform& owner_;
  Path path_;
  std::unique_ptr<platform::ReadableFile> inner_;
};

}  // namespace

IoError errno_error(int err) { return platform::io_error_from_errno(err); }

FaultInjectingPlatform::FaultInjectingPlatform(platform::Platform& inner) : inner_(inner) {}

void FaultInjectingPlatform::add_rule(FaultRule rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The 0 is the rule's own progress, so it counts matching calls from the moment it is added.
  // reset_counts does not touch it.
  rules_.push_back(ActiveRule{std::move(rule), 0});
}

void FaultInjectingPlatform::fail_nth(Op op, std::optional<Path> path, int n, IoError error) {
  // n starts at 1: n = 3 gives skip 2 and times 1, so only the third matching call fails.
  add_rule(FaultRule{op, std::move(path), std::move(error), n - 1, 1, nullptr});
}

void FaultInjectingPlatform::fail_first(Op op, std::optional<Path> path, int count, IoError error) {
  add_rule(FaultRule{op, std::move(path), std::move(error), 0, count, nullptr});
}

void FaultInjectingPlatform::fail_always(Op op, std::optional<Path> path, IoError error) {
  // A negative times means no upper limit in check.
  add_rule(FaultRule{op, std::move(path), std::move(error), 0, -1, nullptr});
}

void FaultInjectingPlatform::clear_rules() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Drops each rule's progress with it, but leaves the call counts.
  rules_.clear();
}

int FaultInjectingPlatform::calls(Op op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

int FaultInjectingPlatform::calls(Op op, const Path& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The key is the operation plus the path's native text, so a path spelled another way has its
  // own count.
  auto it = path_counts_.find({op, path.native()});
  return it == path_counts_.end() ? 0 : it->second;
}

void FaultInjectingPlatform::reset_counts() {
  std::lock_guard<std::mutex> lock(mutex_);
  counts_.clear();
  path_counts_.clear();
}

void FaultInjectingPlatform::set_now_unix_nanos(std::optional<unsigned __int128> nanos) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With a value, time stands still until the next call here; nullopt goes back to the inner
  // clock.
  now_ = nanos;
}

void FaultInjectingPlatform::set_pid(std::optional<std::uint32_t> pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  pid_ = pid;
}

void FaultInjectingPlatform::set_env(const std::string& name, std::optional<std::string> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An entry without a value differs from no entry: getenv then reports the variable as unset,
  // even if the inner platform has it.
  env_[name] = std::move(value);
}

void FaultInjectingPlatform::set_mount(const Path& path, std::uint64_t mount_id, bool mount_root) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Holds for exactly this path; entries below it do not inherit the mount.
  mounts_[path.native()] = {mount_id, mount_root};
}

IoResult<platform::FileInfo> FaultInjectingPlatform::with_mount(const Path& path,
                                                                IoResult<platform::FileInfo> info) const {
  // A scripted mount does not make a path exist: a failed lookup keeps its error.
  if (!info.ok()) return info;
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = mounts_.find(path.native()); it != mounts_.end()) {
    // Only these two fields are replaced; the rest is what the inner platform reported.
    info.value().mount_id = it->second.first;
    info.value().mount_root = it->second.second;
  }
  return info;
}

// Counts the call, then walks the rules in the order they were added and returns the first error
// that is due, or nothing. It takes the mutex itself, so a caller must not hold it.
std::optional<IoError> FaultInjectingPlatform::check(Op op, const Path& a, const Path* b) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the rules are read, so calls that are made to fail appear in the counts too.
  counts_[op]++;
  path_counts_[{op, a.native()}]++;
  // A two-path call adds one to the operation's total and one to each path. Renaming x to x adds
  // only one for x.
  if (b != nullptr && b->native() != a.native()) path_counts_[{op, b->native()}]++;

  auto matches = [&](const FaultRule& rule, const Path& p) {
    // A rule with neither path nor `when` fits every call of its operation; with both, the same
    // path must satisfy both. `when` runs under the lock, so it must not call back into this
    // object.
    if (rule.path && rule.path->native() != p.native()) return false;
    return !rule.when || rule.when(p);
  };
  for (ActiveRule& active : rules_) {
    const FaultRule& rule = active.rule;
    if (rule.op != op) continue;
    // Either end is enough, so a rule on the target of a rename fires as well.
    if (!matches(rule, a) && (b == nullptr || !matches(rule, *b))) continue;
    // Progress moves only for calls that get this far: when an earlier rule returns its error,
    // later rules do not see that call.
    const int index = active.seen++;
    if (index < rule.skip) continue;
    // With skip 2 and times 1, indexes 0 and 1 were passed over above, index 2 is below 3 and
    // returns the error, and index 3 falls through to the next rule.
    if (rule.times < 0 || index < rule.skip + rule.times) return rule.error;
  }
  return std::nullopt;
}

IoResult<std::unique_ptr<platform::WritableFile>> FaultInjectingPlatform::open_for_write(const Path& path) {
  auto file = forward(Op::OpenForWrite, path, nullptr, [&] { return inner_.open_for_write(path); });
  // Leaves before the wrapper is made, so a wrapper is built only around a file that did open. The
  // other open methods follow the same pattern.
  if (!file.ok()) return file.error();
  return std::unique_ptr<platform::WritableFile>(
      std::make_unique<FaultyWritableFile>(*this, path, std::move(file).value()));
}

IoResult<std::unique_ptr<platform::WritableFile>> FaultInjectingPlatform::open_for_resume(const Path& path) {
  auto file = forward(Op::OpenForResume, path, nullptr, [&] { return inner_.open_for_resume(path); });
  if (!file.ok()) return file.error();
  return std::unique_ptr<platform::WritableFile>(
      std::make_unique<FaultyWritableFile>(*this, path, std::move(file).value()));
}

IoResult<std::unique_ptr<platform::WritableFile>> FaultInjectingPlatform::create_new(const Path& path) {
  auto file = forward(Op::CreateNew, path, nullptr, [&] { return inner_.create_new(path); });
  if (!file.ok()) return file.error();
  return std::unique_ptr<platform::WritableFile>(
      std::make_unique<FaultyWritableFile>(*this, path, std::move(file).value()));
}

IoResult<std::unique_ptr<platform::ReadableFile>> FaultInjectingPlatform::open_for_read(const Path& path) {
  auto file = forward(Op::OpenForRead, path, nullptr, [&] { return inner_.open_for_read(path); });
  if (!file.ok()) return file.error();
  return std::unique_ptr<platform::ReadableFile>(
      std::make_unique<FaultyReadableFile>(*this, path, std::move(file).value()));
}

IoResult<std::unique_ptr<platform::ReadableFile>> FaultInjectingPlatform::open_for_read_following(const Path& path) {
  // Shares Op::OpenForRead with open_for_read, so rules and counts do not tell the two apart.
  auto file = forward(Op::OpenForRead, path, nullptr, [&] { return inner_.open_for_read_following(path); });
  if (!file.ok()) return file.error();
  return std::unique_ptr<platform::ReadableFile>(
      std::make_unique<FaultyReadableFile>(*this, path, std::move(file).value()));
}

IoStatus FaultInjectingPlatform::rename_replace(const Path& from, const Path& to) {
  return forward(Op::RenameReplace, from, &to, [&] { return inner_.rename_replace(from, to); });
}

IoStatus FaultInjectingPlatform::rename_noreplace(const Path& from, const Path& to) {
  std::optional<int> refused;
  {
    // Copied in a scope of its own, because check below locks the same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    refused = noreplace_refused_;
  }
  if (!refused) return forward(Op::RenameNoreplace, from, &to, [&] { return inner_.rename_noreplace(from, to); });
  // With a refusal set, the inner rename_noreplace is not called, yet the attempt is still counted
  // and can fail by rule.
  if (auto e = check(Op::RenameNoreplace, from, &to)) return *e;
  // Passing *this instead of inner_ sends the platform calls of the fallback through this wrapper,
  // where rules and counts apply to them.
  return platform::rename_noreplace_fallback(*this, from, to);
}

void FaultInjectingPlatform::refuse_noreplace_flag(std::optional<int> err) {
  std::lock_guard<std::mutex> lock(mutex_);
  noreplace_refused_ = err;
}

IoStatus FaultInjectingPlatform::remove_file(const Path& path) {
  return forward(Op::RemoveFile, path, nullptr, [&] { return inner_.remove_file(path); });
}

IoStatus FaultInjectingPlatform::remove_dir(const Path& path) {
  return forward(Op::RemoveDir, path, nullptr, [&] { return inner_.remove_dir(path); });
}

IoStatus FaultInjectingPlatform::copy_file(const Path& from, const Path& to) {
  return forward(Op::CopyFile, from, &to, [&] { return inner_.copy_file(from, to); });
}

IoStatus FaultInjectingPlatform::hard_link(const Path& from, const Path& to) {
  return forward(Op::HardLink, from, &to, [&] { return inner_.hard_link(from, to); });
}

IoResult<std::string> FaultInjectingPlatform::read_link(const Path& path) {
  return forward(Op::ReadLink, path, nullptr, [&] { return inner_.read_link(path); });
}

IoStatus FaultInjectingPlatform::create_symlink(const std::string& text, const Path& path) {
  return forward(Op::CreateSymlink, path, nullptr, [&] { return inner_.create_symlink(text, path); });
}

IoStatus FaultInjectingPlatform::set_mode(const Path& path, std::uint32_t mode) {
  return forward(Op::SetMode, path, nullptr, [&] { return inner_.set_mode(path, mode); });
}

IoStatus FaultInjectingPlatform::create_dir(const Path& path) {
  return forward(Op::CreateDir, path, nullptr, [&] { return inner_.create_dir(path); });
}

IoStatus FaultInjectingPlatform::create_dir_all(const Path& path) {
  return forward(Op::CreateDirAll, path, nullptr, [&] { return inner_.create_dir_all(path); });
}

IoResult<std::vector<std::string>> FaultInjectingPlatform::list_dir(const Path& path) {
  return forward(Op::ListDir, path, nullptr, [&] { return inner_.list_dir(path); });
}

IoStatus FaultInjectingPlatform::sync_dir(const Path& path) {
  return forward(Op::SyncDir, path, nullptr, [&] { return inner_.sync_dir(path); });
}

IoStatus FaultInjectingPlatform::sync_filesystem(const Path& path) {
  return forward(Op::SyncFilesystem, path, nullptr, [&] { return inner_.sync_filesystem(path); });
}

IoResult<platform::FileInfo> FaultInjectingPlatform::symlink_metadata(const Path& path) {
  // The lookup is an argument, so it has finished before with_mount takes the lock.
  return with_mount(path, forward(Op::SymlinkMetadata, path, nullptr, [&] { return inner_.symlink_metadata(path); }));
}

IoResult<platform::FileInfo> FaultInjectingPlatform::metadata(const Path& path) {
  return with_mount(path, forward(Op::Metadata, path, nullptr, [&] { return inner_.metadata(path); }));
}

void FaultInjectingPlatform::set_free_space(std::optional<std::uint64_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  free_space_ = bytes;
}

IoResult<std::uint64_t> FaultInjectingPlatform::free_space(const Path& path) {
  // Comes before the scripted number, so a rule can fail the call and the count includes it even
  // when the inner platform is not asked.
  if (auto e = check(Op::FreeSpace, path)) return *e;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_space_) return *free_space_;
  }
  return hooked(Op::FreeSpace, path, nullptr, [&] { return inner_.free_space(path); });
}

IoResult<platform::DriveType> FaultInjectingPlatform::drive_type(const Path& path) {
  return forward(Op::DriveType, path, nullptr, [&] { return inner_.drive_type(path); });
}

IoResult<std::unique_ptr<platform::FileLock>> FaultInjectingPlatform::lock_exclusive(const platform::Path& path) {
  // The lock object comes back unwrapped, unlike opened files, so its release is not counted.
  // Folder locks use the same Op.
  return forward(Op::LockFile, path, nullptr, [&] { return inner_.lock_exclusive(path); });
}

IoResult<std::unique_ptr<platform::FileLock>> FaultInjectingPlatform::lock_folder_exclusive(
    const platform::Path& folder) {
  return forward(Op::LockFile, folder, nullptr, [&] { return inner_.lock_folder_exclusive(folder); });
}

std::uint32_t FaultInjectingPlatform::current_pid() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Neither this nor the clock and environment lookups below pass through check, so they have no
    // counts or rules.
    if (pid_) return *pid_;
  }
  return inner_.current_pid();
}

unsigned __int128 FaultInjectingPlatform::now_unix_nanos() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (now_) return *now_;
  }
  return inner_.now_unix_nanos();
}

std::optional<std::string> FaultInjectingPlatform::getenv(std::string_view name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = env_.find(std::string(name));
    // Returned even when it holds no value, which is how a variable is hidden.
    if (it != env_.end()) return it->second;
  }
  return inner_.getenv(name);
}

// Keeps what was current before, for the destructor to put back. Nested scopes must therefore end
// in reverse order, and the platform must outlive its scope.
ScopedPlatform::ScopedPlatform(platform::Platform& platform)
    : previous_(platform::set_current_for_testing(&platform)) {}

ScopedPlatform::~ScopedPlatform() { platform::set_current_for_testing(previous_); }

}  // namespace qm::testing
