// Small helpers over raw file descriptors shared by the POSIX platform and the folder-tree
// walkers: an owning descriptor, EINTR-safe read/write loops, and stat -> FileInfo.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"

namespace qm::platform {

// Owns one descriptor; closes it on destruction (errors of that close are lost on purpose:
// callers that care call close()).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the error of close (EINTR is not retried: on Linux the fd is gone).
  IoStatus close();

 private:
  int fd_ = -1;
};

// A ReadableFile over an owned descriptor.
class FdReadableFile final : public ReadableFile {
 public:
  explicit FdReadableFile(UniqueFd fd) : fd_(std::move(fd)) {}
  IoResult<std::size_t> read(void* buffer, std::size_t size) override;
  IoResult<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) override;
  IoResult<std::uint64_t> size() override;

 private:
  UniqueFd fd_;
};

// A WritableFile writing through `fd` (sequential writes, fsync, resize, write-back start).
std::unique_ptr<WritableFile> fd_writable_file(UniqueFd fd);

// IoError for the current errno.
IoError last_error();

// Writes all of `bytes`, resuming after short writes and EINTR.
IoStatus write_all(int fd, std::string_view bytes);
// One read, resumed after EINTR; 0 at end of file.
IoResult<std::size_t> read_some(int fd, void* buffer, std::size_t size);

// Copies `in`, opened and not yet read, into the empty `out` (copy_file_range, else
// read/write; a file with holes run by run, its holes left as holes), then gives `out` the
// permission bits `mode`. Does not close either.
IoStatus copy_fd_contents(int in, int out, std::uint32_t mode);
// Gives the copy `out` the permission bits `mode`; a drive that holds none is no error.
IoStatus set_copied_mode(int out, std::uint32_t mode);

// Opens or creates the regular file `path` (relative to `dir_fd`, or AT_FDCWD) for writing,
// with `mode` for a new file and O_TRUNC / O_EXCL as `extra_flags` asks, without following a
// link in the last component (FilesystemLoop). O_NONBLOCK during the open keeps a FIFO from
// blocking; a FIFO, socket or device fails with InvalidInput ("pas un fichier ordinaire").
IoResult<UniqueFd> open_for_write_at(int dir_fd, const char* path, std::uint32_t mode, int extra_flags);

// Opens the folder `path` (relative to `dir_fd`) without following a link in its last
// component: a link fails with FilesystemLoop, anything else that is not a folder with
// NotADirectory. Trailing "/" and "/." are dropped first (no_follow_name).
IoResult<UniqueFd> open_dir_at(int dir_fd, const char* path);

// `path` without trailing "/" and "/." ("/" stays "/", "." stays "."). The kernel resolves
// "dir/link/" and "dir/link/." through the link even for lstat and O_NOFOLLOW: the trailing
// part makes "link" a step on the way rather than the last component. Calls that promise not
// to follow a link name the entry this way, which is also how paths compare ("/a/b/" and
// "/a/b/." are "/a/b"), so a link spelt with a trailing "/" is still the link.
std::string no_follow_name(std::string_view path);

FileInfo file_info_from_stat(const struct stat& st);

// The text of the link `path` (relative to `dir_fd`, or AT_FDCWD), whatever its length;
// InvalidInput when the entry is not a link.
IoResult<std::string> read_link_at(int dir_fd, const char* path);
// Creates the link `path` (relative to `dir_fd`) holding `target`; a target holding a NUL is
// refused (InvalidInput), as the system would cut it short.
IoStatus create_symlink_at(const std::string& target, int dir_fd, const char* path);

// Metadata of `path` relative to `dir_fd` (or AT_FDCWD) through statx, with the mount id and
// the mount-root flag when the kernel reports them. `flags`: AT_SYMLINK_NOFOLLOW for the
// entry itself, AT_EMPTY_PATH with "" for `dir_fd` itself. Where statx is missing or
// filtered out, fstatat answers and the mount facts stay unknown (0, false).
IoResult<FileInfo> stat_info(int dir_fd, const char* path, int flags);

// Opens `path` (relative to `dir_fd`, or AT_FDCWD) for reading, regular files only, without
// following a link in the last component. O_NONBLOCK during the open keeps a FIFO from
// blocking; it is cleared again before returning. A folder fails with IsADirectory, a link
// with FilesystemLoop, any other non-regular file with InvalidInput ("pas un fichier
// ordinaire"). On success `st` holds the file's fstat.
// One entry name, never a path: "/" would reach outside the folder, "." and ".." are not
// entries, and a NUL would cut the name short. Every *at() call that takes a name checks it.
inline bool is_plain_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The entry names of the open folder `dir` (no "." or ".."), in the order the system lists
// them. Takes the descriptor over and closes it.
IoResult<std::vector<std::string>> read_dir_names(UniqueFd dir);

IoResult<UniqueFd> open_regular_for_read(int dir_fd, const char* path, struct stat* st, bool follow_last_link = false);

// A path is handed to the kernel as a C string, which ends at the first NUL: "a/b\0/c" would
// name "a/b". Paths can come from stored records, so one holding a NUL is refused outright
// rather than silently shortened to one of its parents.
inline bool holds_nul(const Path& path) { return path.native().find('\0') != std::string::npos; }
inline IoError nul_in_path() { return IoError::with_text(IoErrorKind::InvalidInput, "chemin invalide"); }

}  // namespace qm::platform
