/*
 * Simulates a process or power failure right after a chosen disk-changing call. Each such call
 * passes through around(), which under one mutex lets record() run it and note what is not yet
 * durable, then lets counted() decide whether to end the process. Unflushed file lengths and
 * unflushed folder entries are kept apart, because flushing a file settles its bytes but not its
 * name. On power loss roll_back() uses both to rewrite the real disk before the exit.
 */
#include "support/crash_platform.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace qm::testing {

using platform::Path;

namespace {

namespace fs = std::filesystem;

// symlink_status does not follow links, so a link, a folder or a missing path gives nothing; only
// a regular file has bytes to put back.
std::optional<std::string> read_bytes(const Path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_bytes(const Path& path, const std::string& bytes, std::uint32_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  std::error_code ec;
  fs::permissions(path, static_cast<fs::perms>(mode & 07777), ec);
}

// Compares whole components, so "/a/bc" is not within "/a/b"; a folder is within itself.
bool is_within(const Path& path, const Path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing "/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

// Flushes count too, so a test can stop just after one. The switch has no default, which lets the
// compiler warn when a new Op is not sorted into either group.
bool changes_disk(Op op) {
  switch (op) {
    case Op::OpenForWrite:
    case Op::OpenForResume:
    case Op::CreateNew:
    case Op::Write:
    case Op::Resize:
    case Op::Sync:
    case Op::RenameReplace:
    case Op::RenameNoreplace:
    case Op::RemoveFile:
    case Op::RemoveDir:
    case Op::CopyFile:
    case Op::SetMode:
    case Op::CreateDir:
    case Op::CreateDirAll:
    case Op::SyncDir:
    case Op::SyncFilesystem:
    case Op::HardLink:
    case Op::CreateSymlink: return true;
    case Op::OpenForRead:
    case Op::Read:
    case Op::Close:
    case Op::ListDir:
    case Op::SymlinkMetadata:
    case Op::Metadata:
    case Op::FreeSpace:
    case Op::DriveType:
    case Op::ReadLink:
    case Op::LockFile: return false;
  }
  return false;
}

CrashingPlatform::CrashingPlatform(platform::Platform& inner, Mode mode, std::uint64_t crash_after)
    : FaultInjectingPlatform(inner), mode_(mode), crash_after_(crash_after) {
  set_hook(this);
}

std::uint64_t CrashingPlatform::mutations() const {
  std::lock_guard lock(mutex_);
  return mutations_;
}

void CrashingPlatform::set_separate_volume(Path prefix) {
  std::lock_guard lock(mutex_);
  volume_ = std::move(prefix);
}

// With no volume set this is false for both ends of a rename, so nothing is refused.
bool CrashingPlatform::separate(const Path& path) const { return volume_ && is_within(path, *volume_); }

// Runs after the call itself: with crash_after 3, calls 1 and 2 return and the third takes effect
// before the process ends. The mutex is still held, so no other counted call can slip in during
// the rollback.
void CrashingPlatform::counted() {
  ++mutations_;
  if (crash_after_ == 0 || mutations_ < crash_after_) return;
  if (mode_ == Mode::PowerLoss) roll_back();
  ::_exit(kCrashExitCode);
}

void CrashingPlatform::note_unsynced(const Path& file) {
  // The length at the last flush stays what it was; a file first seen now had none flushed
  // since it was opened for writing (open_for_write records 0 itself).
  durable_length_.try_emplace(file.string(), 0);
}

void CrashingPlatform::note_synced(const Path& file) { durable_length_.erase(file.string()); }

void CrashingPlatform::note_created(const Path& path) {
  changes_.push_back({EntryChange::Created, path, {}, {}, 0, false});
}

// Lengths are cut first because durable_length_ is keyed by current names. For "a.tmp" written
// unflushed and renamed over "a", the key is "a": that file is cut to 0, then moved back to
// "a.tmp", and the old bytes of "a" are written again.
void CrashingPlatform::roll_back() {
  std::error_code ec;
  for (const auto& [file, length] : durable_length_) {
    if (fs::is_regular_file(fs::symlink_status(file, ec))) fs::resize_file(file, length, ec);
  }
  // Newest first matters when changes build on each other: a folder emptied and then removed must
  // exist again before its files can be put back into it.
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    switch (it->kind) {
      case EntryChange::Created: fs::remove_all(it->path, ec); break;
      case EntryChange::Renamed:
        if (fs::exists(fs::symlink_status(it->path, ec)) && !fs::exists(fs::symlink_status(it->from, ec))) {
          fs::rename(it->path, it->from, ec);
        }
        if (it->old_bytes) put_bytes(it->path, *it->old_bytes, it->old_mode);
        break;
      case EntryChange::Removed:
        if (fs::exists(fs::symlink_status(it->path, ec))) break;
        if (it->was_folder) {
          fs::create_directory(it->path, ec);
        } else if (it->old_bytes) {
          put_bytes(it->path, *it->old_bytes, it->old_mode);
        }
        break;
    }
  }
}

void CrashingPlatform::note_renamed_folder(const Path& from, const Path& to) {
  // Files with unflushed bytes inside a renamed folder move with it.
  std::map<std::string, std::uint64_t> moved;
  // The new keys wait in `moved`, so the loop cannot meet them again. Renaming "/r/s" to "/r/g"
  // turns "/r/s/x/f" into "/r/g/x/f" with its length kept.
  for (auto it = durable_length_.begin(); it != durable_length_.end();) {
    if (is_within(it->first, from)) {
      moved[(to / fs::path(it->first).lexically_relative(from)).string()] = it->second;
      it = durable_length_.erase(it);
    } else {
      ++it;
    }
  }
  durable_length_.merge(moved);
}

std::optional<IoError> CrashingPlatform::around(Op op, const Path& a, const Path* b,
                                                const std::function<bool()>& call) {
  // Reads run without the mutex, so they neither count nor wait for a writer.
  if (!changes_disk(op)) {
    call();
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  // A call that ran and failed returns nothing from record() and is still counted; only a refusal
  // made here is not.
  if (auto refused = record(op, a, b, call)) return refused;  // touched nothing: not counted
  counted();
  return std::nullopt;
}

// Whatever the call will destroy, such as whether a name existed or a file's old bytes and mode,
// is read before it runs, and the change is noted only if it succeeds.
std::optional<IoError> CrashingPlatform::record(Op op, const Path& a, const Path* b,
                                                const std::function<bool()>& call) {
  std::error_code ec;
  switch (op) {
    case Op::OpenForWrite:
    case Op::CopyFile: {
      // A copy changes its destination, which is the second path.
      const Path& target = op == Op::CopyFile ? *b : a;
      const bool existed = fs::exists(fs::symlink_status(target, ec));
      if (call()) {
        // An existing file gets no Created entry, otherwise the rollback would remove a name that
        // was there before.
        if (!existed) note_created(target);
        durable_length_[target.string()] = 0;  // truncated: the old bytes are not to be relied on
      }
      return std::nullopt;
    }
    case Op::OpenForResume: {
      const bool existed = fs::exists(fs::symlink_status(a, ec));
      if (call() && !existed) note_created(a);
      return std::nullopt;
    }
    case Op::CreateNew:
      if (call()) {
        note_created(a);
        durable_length_[a.string()] = 0;
      }
      return std::nullopt;
    case Op::Write:
    case Op::Resize:
      if (call()) note_unsynced(a);
      return std::nullopt;
    case Op::Sync:
      if (call()) note_synced(a);
      return std::nullopt;
    case Op::RenameReplace: {
      // Refused when exactly one end lies in the separate volume; a rename wholly inside or wholly
      // outside it goes ahead.
      if (separate(a) != separate(*b)) return platform::io_error_from_errno(EXDEV);
      std::optional<std::string> old = read_bytes(*b);
      const auto old_mode = static_cast<std::uint32_t>(fs::symlink_status(*b, ec).permissions());
      if (call()) {
        changes_.push_back({EntryChange::Renamed, *b, a, old, old_mode, false});
        // Moves the map entry to the new name, since the unflushed bytes follow the file.
        if (auto moved = durable_length_.extract(a.string())) {
          moved.key() = b->string();
          durable_length_.insert(std::move(moved));
        }
      }
      return std::nullopt;
    }
    case Op::RenameNoreplace:
      if (separate(a) != separate(*b)) return platform::io_error_from_errno(EXDEV);
      if (call()) {
        // No old bytes are kept, because this rename cannot replace anything.
        changes_.push_back({EntryChange::Renamed, *b, a, std::nullopt, 0, false});
        note_renamed_folder(a, *b);
      }
      return std::nullopt;
    case Op::RemoveFile: {
      std::optional<std::string> old = read_bytes(a);
      const auto old_mode = static_cast<std::uint32_t>(fs::symlink_status(a, ec).permissions());
      if (call()) {
        changes_.push_back({EntryChange::Removed, a, {}, old, old_mode, false});
        durable_length_.erase(a.string());
      }
      return std::nullopt;
    }
    case Op::RemoveDir:
      if (call()) changes_.push_back({EntryChange::Removed, a, {}, std::nullopt, 0, true});
      return std::nullopt;
    case Op::HardLink:
      if (separate(a) != separate(*b)) return platform::io_error_from_errno(EXDEV);
      if (call()) note_created(*b);
      return std::nullopt;
    case Op::CreateDir:
    case Op::CreateSymlink:
      if (call()) note_created(a);
      return std::nullopt;
    // Missing levels are collected from the deepest up and noted from the outermost down. For
    // "/r/x/y" with only "/r" present, "x" is noted before "y", so the rollback removes "y" first.
    // The result of the call is not consulted: levels made before a failure exist and are noted as
    // well.
    case Op::CreateDirAll: {
      std::vector<Path> missing;
      for (Path p = a; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
        missing.push_back(p);
        // A root is its own parent, so the walk would not end there by itself.
        if (p == p.parent_path()) break;
      }
      call();
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (fs::exists(fs::symlink_status(*it, ec))) note_created(*it);
      }
      return std::nullopt;
    }
    case Op::SyncDir:
      if (call()) {
        const fs::path folder = a.lexically_normal();
        // Only entries directly in this folder become durable; changes deeper down stay pending. A
        // rename is filed under its new name, so flushing the destination folder settles it.
        std::erase_if(changes_,
                      [&](const EntryChange& c) { return c.path.parent_path().lexically_normal() == folder; });
      }
      return std::nullopt;
    case Op::SyncFilesystem:
      if (call()) {
        changes_.clear();
        durable_length_.clear();
      }
      return std::nullopt;
    // A mode change is counted but not recorded, so the rollback leaves it in place.
    case Op::SetMode:
    case Op::LockFile:
    case Op::OpenForRead:
    case Op::Read:
    case Op::Close:
    case Op::ListDir:
    case Op::SymlinkMetadata:
    case Op::Metadata:
    case Op::FreeSpace:
    case Op::DriveType:
    case Op::ReadLink: call(); return std::nullopt;
  }
  call();
  return std::nullopt;
}

}  // namespace qm::testing
