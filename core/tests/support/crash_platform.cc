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

bool is_within(const Path& path, const Path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing "/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

class CrashingWritableFile final : public platform::WritableFile {
 public:
  CrashingWritableFile(CrashingPlatform& owner, Path path, std::unique_ptr<platform::WritableFile> inner)
      : owner_(owner), path_(std::move(path)), inner_(std::move(inner)) {}
  IoStatus write(std::string_view bytes) override {
    return owner_.file_call(path_, true, false, [&] { return inner_->write(bytes); });
  }
  IoStatus sync() override {
    return owner_.file_call(path_, false, true, [&] { return inner_->sync(); });
  }
  IoStatus close() override { return inner_->close(); }
  void start_writeback() override { inner_->start_writeback(); }
  IoStatus resize(std::uint64_t length) override {
    return owner_.file_call(path_, true, false, [&] { return inner_->resize(length); });
  }

 private:
  CrashingPlatform& owner_;
  Path path_;
  std::unique_ptr<platform::WritableFile> inner_;
};

}  // namespace

CrashingPlatform::CrashingPlatform(platform::Platform& inner, Mode mode, std::uint64_t crash_after)
    : inner_(inner), mode_(mode), crash_after_(crash_after) {}

std::uint64_t CrashingPlatform::mutations() const {
  std::lock_guard lock(mutex_);
  return mutations_;
}

void CrashingPlatform::set_separate_volume(Path prefix) {
  std::lock_guard lock(mutex_);
  volume_ = std::move(prefix);
}

bool CrashingPlatform::separate(const Path& path) const { return volume_ && is_within(path, *volume_); }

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

void CrashingPlatform::note_created(const Path& path) { changes_.push_back({EntryChange::Created, path, {}, {}, 0, false}); }

void CrashingPlatform::roll_back() {
  std::error_code ec;
  for (const auto& [file, length] : durable_length_) {
    if (fs::is_regular_file(fs::symlink_status(file, ec))) fs::resize_file(file, length, ec);
  }
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    switch (it->kind) {
      case EntryChange::Created:
        fs::remove_all(it->path, ec);
        break;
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

IoResult<std::unique_ptr<platform::WritableFile>> CrashingPlatform::open_for_write(const Path& path) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(path, ec));
  auto opened = inner_.open_for_write(path);
  if (opened.ok()) {
    if (!existed) note_created(path);
    durable_length_[path.string()] = 0;  // truncated: the old bytes are not to be relied on
  }
  counted();
  if (!opened.ok()) return opened.error();
  return std::unique_ptr<platform::WritableFile>(
      std::make_unique<CrashingWritableFile>(*this, path, std::move(opened).value()));
}

IoResult<std::unique_ptr<platform::WritableFile>> CrashingPlatform::open_for_resume(const Path& path) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(path, ec));
  auto opened = inner_.open_for_resume(path);
  if (opened.ok() && !existed) note_created(path);
  counted();
  if (!opened.ok()) return opened.error();
  return std::unique_ptr<platform::WritableFile>(
      std::make_unique<CrashingWritableFile>(*this, path, std::move(opened).value()));
}

IoResult<std::unique_ptr<platform::WritableFile>> CrashingPlatform::create_new(const Path& path) {
  std::lock_guard lock(mutex_);
  auto opened = inner_.create_new(path);
  if (opened.ok()) {
    note_created(path);
    durable_length_[path.string()] = 0;
  }
  counted();
  if (!opened.ok()) return opened.error();
  return std::unique_ptr<platform::WritableFile>(
      std::make_unique<CrashingWritableFile>(*this, path, std::move(opened).value()));
}

IoResult<std::unique_ptr<platform::ReadableFile>> CrashingPlatform::open_for_read(const Path& path) {
  return inner_.open_for_read(path);
}

IoResult<std::unique_ptr<platform::ReadableFile>> CrashingPlatform::open_for_read_following(const Path& path) {
  return inner_.open_for_read_following(path);
}

IoStatus CrashingPlatform::rename_replace(const Path& from, const Path& to) {
  std::lock_guard lock(mutex_);
  if (separate(from) != separate(to)) return platform::io_error_from_errno(EXDEV);
  std::optional<std::string> old = read_bytes(to);
  std::error_code ec;
  const auto old_mode = static_cast<std::uint32_t>(fs::symlink_status(to, ec).permissions());
  IoStatus renamed = inner_.rename_replace(from, to);
  if (renamed.ok()) {
    changes_.push_back({EntryChange::Renamed, to, from, old, old_mode, false});
    if (auto moved = durable_length_.extract(from.string())) {
      moved.key() = to.string();
      durable_length_.insert(std::move(moved));
    }
  }
  counted();
  return renamed;
}

IoStatus CrashingPlatform::rename_noreplace(const Path& from, const Path& to) {
  std::lock_guard lock(mutex_);
  if (separate(from) != separate(to)) return platform::io_error_from_errno(EXDEV);
  IoStatus renamed = inner_.rename_noreplace(from, to);
  if (renamed.ok()) {
    changes_.push_back({EntryChange::Renamed, to, from, std::nullopt, 0, false});
    // Files with unflushed bytes inside a renamed folder move with it.
    std::map<std::string, std::uint64_t> moved;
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
  counted();
  return renamed;
}

IoStatus CrashingPlatform::remove_file(const Path& path) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> old = read_bytes(path);
  std::error_code ec;
  const auto old_mode = static_cast<std::uint32_t>(fs::symlink_status(path, ec).permissions());
  IoStatus removed = inner_.remove_file(path);
  if (removed.ok()) {
    changes_.push_back({EntryChange::Removed, path, {}, old, old_mode, false});
    durable_length_.erase(path.string());
  }
  counted();
  return removed;
}

IoStatus CrashingPlatform::remove_dir(const Path& path) {
  std::lock_guard lock(mutex_);
  IoStatus removed = inner_.remove_dir(path);
  if (removed.ok()) changes_.push_back({EntryChange::Removed, path, {}, std::nullopt, 0, true});
  counted();
  return removed;
}

IoStatus CrashingPlatform::copy_file(const Path& from, const Path& to) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(to, ec));
  IoStatus copied = inner_.copy_file(from, to);
  if (copied.ok()) {
    if (!existed) note_created(to);
    durable_length_[to.string()] = 0;
  }
  counted();
  return copied;
}

IoStatus CrashingPlatform::set_mode(const Path& path, std::uint32_t mode) {
  std::lock_guard lock(mutex_);
  IoStatus set = inner_.set_mode(path, mode);
  counted();
  return set;
}

IoStatus CrashingPlatform::create_dir(const Path& path) {
  std::lock_guard lock(mutex_);
  IoStatus made = inner_.create_dir(path);
  if (made.ok()) note_created(path);
  counted();
  return made;
}

IoStatus CrashingPlatform::create_dir_all(const Path& path) {
  std::lock_guard lock(mutex_);
  std::vector<Path> missing;
  std::error_code ec;
  for (Path p = path; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  IoStatus made = inner_.create_dir_all(path);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (fs::exists(fs::symlink_status(*it, ec))) note_created(*it);
  }
  counted();
  return made;
}

IoResult<std::vector<std::string>> CrashingPlatform::list_dir(const Path& path) { return inner_.list_dir(path); }

IoStatus CrashingPlatform::sync_dir(const Path& path) {
  std::lock_guard lock(mutex_);
  IoStatus synced = inner_.sync_dir(path);
  if (synced.ok()) {
    const fs::path folder = path.lexically_normal();
    std::erase_if(changes_, [&](const EntryChange& c) {
      return c.path.parent_path().lexically_normal() == folder;
    });
  }
  counted();
  return synced;
}

IoStatus CrashingPlatform::sync_filesystem(const Path& path) {
  std::lock_guard lock(mutex_);
  IoStatus synced = inner_.sync_filesystem(path);
  if (synced.ok()) {
    changes_.clear();
    durable_length_.clear();
  }
  counted();
  return synced;
}

IoResult<platform::FileInfo> CrashingPlatform::symlink_metadata(const Path& path) {
  return inner_.symlink_metadata(path);
}

IoResult<platform::FileInfo> CrashingPlatform::metadata(const Path& path) { return inner_.metadata(path); }

IoResult<std::uint64_t> CrashingPlatform::free_space(const Path& path) { return inner_.free_space(path); }

IoResult<platform::DriveType> CrashingPlatform::drive_type(const Path& path) { return inner_.drive_type(path); }

std::uint32_t CrashingPlatform::current_pid() { return inner_.current_pid(); }

unsigned __int128 CrashingPlatform::now_unix_nanos() { return inner_.now_unix_nanos(); }

std::optional<std::string> CrashingPlatform::getenv(std::string_view name) { return inner_.getenv(name); }

}  // namespace qm::testing
