#include "platform/posix_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/posix_fd.h"
#include "platform/posix_volume.h"

namespace qm::platform {

namespace {

class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(UniqueFd fd) : fd_(std::move(fd)) {}
  IoStatus write(std::string_view bytes) override {
    if (!fd_.valid()) return io_error_from_errno(EBADF);
    return write_all(fd_.get(), bytes);
  }
  IoStatus sync() override {
    if (!fd_.valid()) return io_error_from_errno(EBADF);
    if (::fsync(fd_.get()) != 0) return last_error();
    return IoStatus::success();
  }
  IoStatus close() override { return fd_.close(); }
  IoStatus resize(std::uint64_t length) override {
    if (!fd_.valid()) return io_error_from_errno(EBADF);
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return io_error_from_errno(EFBIG);
    }
    int rc;
    do {
      rc = ::ftruncate(fd_.get(), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return last_error();
    if (::lseek(fd_.get(), static_cast<off_t>(length), SEEK_SET) < 0) return last_error();
    return IoStatus::success();
  }
  void start_writeback() override {
    if (fd_.valid()) ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }

 private:
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<WritableFile> fd_writable_file(UniqueFd fd) {
  return std::make_unique<PosixWritableFile>(std::move(fd));
}

namespace {

IoResult<std::unique_ptr<WritableFile>> open_writable(const Path& path, int extra_flags) {
  if (holds_nul(path)) return nul_in_path();
  auto fd = open_for_write_at(AT_FDCWD, path.c_str(), 0666, extra_flags);
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<WritableFile>(std::make_unique<PosixWritableFile>(std::move(fd).value()));
}

IoResult<std::unique_ptr<ReadableFile>> open_readable(const Path& path, bool follow_last_link) {
  if (holds_nul(path)) return nul_in_path();
  struct stat st;
  auto fd = open_regular_for_read(AT_FDCWD, path.c_str(), &st, follow_last_link);
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<ReadableFile>(std::make_unique<FdReadableFile>(std::move(fd).value()));
}

IoStatus status_of(int rc) {
  if (rc != 0) return last_error();
  return IoStatus::success();
}

}  // namespace

IoResult<std::unique_ptr<WritableFile>> PosixPlatform::open_for_write(const Path& path) {
  return open_writable(path, O_TRUNC);
}

IoResult<std::unique_ptr<WritableFile>> PosixPlatform::open_for_resume(const Path& path) {
  return open_writable(path, 0);
}

IoResult<std::unique_ptr<WritableFile>> PosixPlatform::create_new(const Path& path) {
  return open_writable(path, O_EXCL);
}

IoResult<std::unique_ptr<ReadableFile>> PosixPlatform::open_for_read(const Path& path) {
  return open_readable(path, /*follow_last_link=*/false);
}

IoResult<std::unique_ptr<ReadableFile>> PosixPlatform::open_for_read_following(const Path& path) {
  return open_readable(path, /*follow_last_link=*/true);
}

IoStatus PosixPlatform::rename_replace(const Path& from, const Path& to) {
  if (holds_nul(from) || holds_nul(to)) return nul_in_path();
  return status_of(::rename(from.c_str(), to.c_str()));
}

IoStatus PosixPlatform::rename_noreplace(const Path& from, const Path& to) {
  if (holds_nul(from) || holds_nul(to)) return nul_in_path();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return IoStatus::success();
  }
  const int err = errno;
  if (!is_noreplace_refusal(err)) return io_error_from_errno(err);
  // The file system cannot rename without replacing (FUSE drives: NTFS, exFAT). EINVAL is
  // also the answer for moving a folder into itself, which the stand-in's rename gives again.
  return rename_noreplace_fallback(*this, from, to);
}

IoStatus PosixPlatform::remove_file(const Path& path) {
  if (holds_nul(path)) return nul_in_path();
  return status_of(::unlink(no_follow_name(path.native()).c_str()));
}

IoStatus PosixPlatform::remove_dir(const Path& path) {
  if (holds_nul(path)) return nul_in_path();
  return status_of(::rmdir(no_follow_name(path.native()).c_str()));
}

IoStatus PosixPlatform::copy_file(const Path& from, const Path& to) {
  if (holds_nul(from) || holds_nul(to)) return nul_in_path();
  struct stat st;
  auto in = open_regular_for_read(AT_FDCWD, from.c_str(), &st);
  if (!in.ok()) return in.error();
  auto out = open_for_write_at(AT_FDCWD, to.c_str(), st.st_mode, O_TRUNC);
  if (!out.ok()) return out.error();
  if (auto copied = copy_fd_contents(in.value().get(), out.value().get(), st.st_mode); !copied.ok()) {
    return copied;
  }
  return out.value().close();
}

IoStatus PosixPlatform::hard_link(const Path& from, const Path& to) {
  if (holds_nul(from) || holds_nul(to)) return nul_in_path();
  // No AT_SYMLINK_FOLLOW: a link gets a second name of its own, its target is not looked at.
  return status_of(
      ::linkat(AT_FDCWD, no_follow_name(from.native()).c_str(), AT_FDCWD, no_follow_name(to.native()).c_str(), 0));
}

IoResult<std::string> PosixPlatform::read_link(const Path& path) {
  if (holds_nul(path)) return nul_in_path();
  return read_link_at(AT_FDCWD, no_follow_name(path.native()).c_str());
}

IoStatus PosixPlatform::create_symlink(const std::string& text, const Path& path) {
  if (holds_nul(path)) return nul_in_path();
  return create_symlink_at(text, AT_FDCWD, no_follow_name(path.native()).c_str());
}

IoStatus PosixPlatform::set_mode(const Path& path, std::uint32_t mode) {
  if (holds_nul(path)) return nul_in_path();
  // chmod by name follows links, and a check by name before it can be overtaken by a link
  // swapped in meanwhile. So the entry is pinned first: O_PATH opens it without reading it
  // (no FIFO to block on, no device to wake, no read permission needed) and O_NOFOLLOW pins a
  // link itself, which is then refused. The change goes to that very inode through its
  // descriptor.
  int raw;
  do {
    raw = ::open(no_follow_name(path.native()).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return last_error();
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (S_ISLNK(st.st_mode)) return io_error_from_errno(ELOOP);
  // fchmod refuses an O_PATH descriptor; its /proc name leads to the pinned inode whatever
  // happens to the path meanwhile.
  const std::string pinned = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(pinned.c_str(), static_cast<mode_t>(mode & 07777)) == 0) return IoStatus::success();
  const int err = errno;
  if (mode_refused_by_drive(fd.get(), err)) return IoStatus::success();
  return io_error_from_errno(err);
}

IoStatus PosixPlatform::create_dir(const Path& path) {
  if (holds_nul(path)) return nul_in_path();
  return status_of(::mkdir(path.c_str(), 0777));
}

IoStatus PosixPlatform::create_dir_all(const Path& path) {
  if (holds_nul(path)) return nul_in_path();
  if (path.empty()) return io_error_from_errno(ENOENT);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? IoStatus::success() : io_error_from_errno(EEXIST);
  }
  // Create each missing prefix, top down, as the kernel would resolve them (no lexical
  // clean-up: "a/../b" goes through "a" as it does for every other call).
  Path prefix;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return io_error_from_errno(err);
    if (::stat(prefix.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return io_error_from_errno(ENOTDIR);
  }
  return IoStatus::success();
}

IoResult<std::vector<std::string>> PosixPlatform::list_dir(const Path& path) {
  if (holds_nul(path)) return nul_in_path();
  auto fd = open_dir_at(AT_FDCWD, path.c_str());
  if (!fd.ok()) return fd.error();
  return read_dir_names(std::move(fd).value());
}

IoResult<FileInfo> PosixPlatform::symlink_metadata(const Path& path) {
  if (holds_nul(path)) return nul_in_path();
  return stat_info(AT_FDCWD, no_follow_name(path.native()).c_str(), AT_SYMLINK_NOFOLLOW);
}

IoResult<FileInfo> PosixPlatform::metadata(const Path& path) {
  if (holds_nul(path)) return nul_in_path();
  return stat_info(AT_FDCWD, path.c_str(), 0);
}

IoStatus PosixPlatform::sync_dir(const Path& path) {
  if (holds_nul(path)) return nul_in_path();
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return last_error();
  UniqueFd fd(raw);
  // Some file systems cannot flush a folder and say so with EINVAL: nothing more can be done.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return last_error();
  return IoStatus::success();
}

IoStatus PosixPlatform::sync_filesystem(const Path& path) {
  if (holds_nul(path)) return nul_in_path();
  // O_PATH would do for naming the file system, but syncfs needs a descriptor it can read
  // through: a folder or file opened read-only, never following a link.
  int raw;
  do {
    raw = ::open(no_follow_name(path.native()).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return last_error();
  UniqueFd fd(raw);
  if (::syncfs(fd.get()) != 0) return last_error();
  return IoStatus::success();
}

std::uint32_t PosixPlatform::current_pid() { return static_cast<std::uint32_t>(::getpid()); }

unsigned __int128 PosixPlatform::now_unix_nanos() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(ts.tv_sec) * 1000000000u + static_cast<unsigned>(ts.tv_nsec);
}

std::optional<std::string> PosixPlatform::getenv(std::string_view name) {
  const std::string key(name);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment is written only before threads start
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace qm::platform
