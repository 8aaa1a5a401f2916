#include "platform/posix_fd.h"
#include "platform/posix_volume.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

// Linux 5.8 reports the mount id and the mount-root attribute through statx; C libraries
// older than that kernel's headers do not name them (the values are the kernel's ABI).
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace qm::platform {

IoStatus UniqueFd::close() {
  if (fd_ < 0) return IoStatus::success();
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return last_error();
  return IoStatus::success();
}

IoResult<std::size_t> FdReadableFile::read(void* buffer, std::size_t size) {
  return read_some(fd_.get(), buffer, size);
}

IoResult<std::size_t> FdReadableFile::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    if (offset + done > static_cast<std::uint64_t>(INT64_MAX)) break;  // nothing lies there
    const ssize_t n = ::pread(fd_.get(), out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

IoResult<std::uint64_t> FdReadableFile::size() {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return last_error();
  return static_cast<std::uint64_t>(st.st_size);
}

IoError last_error() { return io_error_from_errno(errno); }

namespace {

// Calls `write_some(p, left)` (a write or a pwrite) until every byte is written: again after an
// interruption or a short write, failing on an error or a call that writes nothing.
template <typename WriteSome>
IoStatus write_in_full(const char* p, std::size_t left, WriteSome write_some) {
  while (left > 0) {
    ssize_t n = write_some(p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return IoError::from_kind(IoErrorKind::WriteZero);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return IoStatus::success();
}

}  // namespace

IoStatus write_all(int fd, std::string_view bytes) {
  return write_in_full(bytes.data(), bytes.size(), [fd](const char* p, std::size_t n) { return ::write(fd, p, n); });
}

IoResult<std::size_t> read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

namespace {

IoStatus pwrite_all(int fd, const char* bytes, std::size_t size, off_t at) {
  // The offset follows the bytes written: it is `at` plus how far `p` has come.
  return write_in_full(bytes, size, [fd, bytes, at](const char* p, std::size_t n) {
    return ::pwrite(fd, p, n, at + static_cast<off_t>(p - bytes));
  });
}

// A file with holes (fewer blocks than its length needs) is copied data run by data run, so
// that its holes stay holes: written out in full, a large sparse file could need more room
// than the drive has. False, with nothing written, where the file system cannot tell holes
// from data or the file has none.
IoResult<bool> copy_data_runs(int in, int out) {
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  if (static_cast<std::uint64_t>(st.st_blocks) * 512 >= static_cast<std::uint64_t>(st.st_size)) return false;
  std::string buffer(std::size_t{1} << 20, '\0');
  off_t pos = 0;
  while (pos < st.st_size) {
    const off_t data = ::lseek(in, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // a hole up to the end
      if (pos == 0 && (errno == EINVAL || errno == EOPNOTSUPP)) return false;
      return last_error();
    }
    const off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) return last_error();
    off_t at = data;
    while (at < hole) {
      const auto want = static_cast<std::size_t>(std::min<off_t>(hole - at, static_cast<off_t>(buffer.size())));
      const ssize_t n = ::pread(in, buffer.data(), want, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) break;  // the file grew shorter meanwhile
      if (IoStatus w = pwrite_all(out, buffer.data(), static_cast<std::size_t>(n), at); !w.ok()) return w.error();
      at += n;
    }
    pos = std::max(hole, at);
  }
  // The length, holes at the end included.
  if (::ftruncate(out, st.st_size) != 0) return last_error();
  return true;
}

}  // namespace

IoStatus copy_fd_contents(int in, int out, std::uint32_t mode) {
  auto runs = copy_data_runs(in, out);
  if (!runs.ok()) return runs.error();
  if (runs.value()) return set_copied_mode(out, mode);
  // copy_file_range lets the kernel (or the file system, for reflinks) move the bytes; some
  // file-system pairs refuse it, then plain read/write takes over from where it stopped.
  bool fallback = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
      fallback = true;
      break;
    }
    return last_error();
  }
  if (fallback) {
    // Between two file systems the kernel still moves the bytes itself through sendfile,
    // without a trip through a user buffer (a library move copies thousands of files).
    bool plain = false;
    for (;;) {
      ssize_t n = ::sendfile(out, in, nullptr, std::size_t{1} << 30);
      if (n == 0) break;
      if (n > 0) continue;
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) {
        plain = true;
        break;
      }
      return last_error();
    }
    if (!plain) fallback = false;
  }
  if (fallback) {
    std::string buffer(std::size_t{1} << 20, '\0');
    for (;;) {
      auto n = read_some(in, buffer.data(), buffer.size());
      if (!n.ok()) return n.error();
      if (n.value() == 0) break;
      if (auto w = write_all(out, std::string_view(buffer.data(), n.value())); !w.ok()) return w;
    }
  }
  return set_copied_mode(out, mode);
}

IoStatus set_copied_mode(int out, std::uint32_t mode) {
  // An existing target keeps its old bits through open(): set them explicitly. A drive that
  // holds no mode bits (FAT, exFAT, NTFS without permissions) may refuse them: the bytes are
  // what was asked for.
  if (::fchmod(out, static_cast<mode_t>(mode & 07777)) != 0 && !mode_refused_by_drive(out, errno)) {
    return last_error();
  }
  return IoStatus::success();
}

IoResult<UniqueFd> open_for_write_at(int dir_fd, const char* path, std::uint32_t mode, int extra_flags) {
  int raw;
  do {
    raw = ::openat(dir_fd, path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | extra_flags,
                   static_cast<mode_t>(mode & 07777));
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    // A FIFO with no reader answers ENXIO to a non-blocking open.
    if (errno == ENXIO) return IoError::with_text(IoErrorKind::InvalidInput, "pas un fichier ordinaire");
    return last_error();
  }
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return IoError::with_text(IoErrorKind::InvalidInput, "pas un fichier ordinaire");
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
  return fd;
}

std::string no_follow_name(std::string_view path) {
  std::string out(path);
  for (;;) {
    if (out.size() > 1 && out.back() == '/') {  // NOLINT(bugprone-branch-clone): two cases, kept apart to explain each
      out.pop_back();
    } else if (out.size() >= 2 && out.ends_with("/.")) {
      out.pop_back();  // the "/" goes in the next round, unless it is the root
    } else {
      return out;
    }
  }
}

IoResult<UniqueFd> open_dir_at(int dir_fd, const char* raw_path) {
  const std::string name = no_follow_name(raw_path);
  const char* path = name.c_str();
  int raw;
  do {
    raw = ::openat(dir_fd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    const int err = errno;
    // O_DIRECTORY makes a link to a folder fail with ENOTDIR; tell links apart from files.
    if (err == ENOTDIR) {
      struct stat st;
      if (::fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return io_error_from_errno(ELOOP);
      }
    }
    return io_error_from_errno(err);
  }
  return UniqueFd(raw);
}

FileInfo file_info_from_stat(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::File;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::Symlink;
  } else {
    info.type = FileType::Other;
  }
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.modified_unix_nanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return info;
}

IoResult<std::string> read_link_at(int dir_fd, const char* path) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, path, text.data(), text.size());
    if (n < 0) {
      if (errno == EINVAL) return IoError::with_text(IoErrorKind::InvalidInput, "pas un lien symbolique");
      return last_error();
    }
    // A text filling the buffer may have been cut: read again with room to spare.
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

IoStatus create_symlink_at(const std::string& target, int dir_fd, const char* path) {
  if (target.find('\0') != std::string::npos) return nul_in_path();
  if (::symlinkat(target.c_str(), dir_fd, path) != 0) return last_error();
  return IoStatus::success();
}

IoResult<FileInfo> stat_info(int dir_fd, const char* path, int flags) {
  struct statx sx;
  if (::statx(dir_fd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) {
    // Old kernels lack statx; some sandboxes' call filters refuse calls they do not know
    // with EPERM. fstatat gives the real answer either way.
    if (errno != ENOSYS && errno != EPERM) return last_error();
    struct stat st;
    if (::fstatat(dir_fd, path, &st, flags) != 0) return last_error();
    return file_info_from_stat(st);
  }
  struct stat st {};
  st.st_mode = sx.stx_mode;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = static_cast<ino_t>(sx.stx_ino);
  st.st_mtim.tv_sec = sx.stx_mtime.tv_sec;
  st.st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
  FileInfo info = file_info_from_stat(st);
  if ((sx.stx_mask & STATX_MNT_ID) != 0) info.mount_id = sx.stx_mnt_id;
  info.mount_root =
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return info;
}

IoResult<std::vector<std::string>> read_dir_names(UniqueFd dir_fd) {
  DIR* dir = ::fdopendir(dir_fd.get());
  if (dir == nullptr) return last_error();
  dir_fd.release();  // now owned by dir
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);  // NOLINT(concurrency-mt-unsafe): this stream is ours alone
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return io_error_from_errno(err);
      return names;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

IoResult<UniqueFd> open_regular_for_read(int dir_fd, const char* path, struct stat* st, bool follow_last_link) {
  const int nofollow = follow_last_link ? 0 : O_NOFOLLOW;
  int raw;
  do {
    raw = ::openat(dir_fd, path, O_RDONLY | nofollow | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return last_error();
  UniqueFd fd(raw);
  if (::fstat(fd.get(), st) != 0) return last_error();
  if (S_ISDIR(st->st_mode)) return io_error_from_errno(EISDIR);
  if (!S_ISREG(st->st_mode)) {
    return IoError::with_text(IoErrorKind::InvalidInput, "pas un fichier ordinaire");
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
  return fd;
}

}  // namespace qm::platform
