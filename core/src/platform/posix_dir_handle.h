// Descriptor-based file access for writing trees that must never leave their root.
//
// A `DirHandle` is an open folder (O_DIRECTORY|O_NOFOLLOW). Every operation below takes one
// plain name (no "/"), resolved relative to that folder with the *at() system calls and
// never following a symbolic link, so a link planted anywhere in the tree cannot redirect a
// write outside it: a walk opens each segment in turn from the root's descriptor.
//
// `FdFile` is an open regular file used by descriptor: positional reads (pread, so readers
// sharing one file never disturb each other's position), whole writes and fsync.
//
// A name that is not one plain name (empty, ".", "..", or holding "/" or NUL) fails with
// InvalidFilename before any system call. Failures are IoError values from errno
// (io_error_from_errno). Handles are movable, not
// copyable; one handle must not be used by two threads at once, distinct handles may.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "platform/platform.h"
#include "platform/posix_fd.h"

namespace qm::platform {

class FdFile {
 public:
  FdFile() = default;
  explicit FdFile(UniqueFd fd) : fd_(std::move(fd)) {}

  // Opens an existing regular file for reading, not following a link in its last component
  // (open_regular_for_read: a folder, link, FIFO or device is refused).
  static IoResult<FdFile> open_read(const Path& path);

  // Size from fstat.
  IoResult<std::uint64_t> size() const;
  // Reads up to `size` bytes at `offset`, retrying interrupted calls; fewer bytes only at the
  // end of the file (0 at or past it).
  IoResult<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) const;
  // Writes all of `size` bytes at the current position.
  IoStatus write_all(const void* data, std::size_t size);
  // fsync.
  IoStatus sync();
  // Asks the kernel to start writing the file's dirty pages back now, without waiting, so a
  // later flush has little left to do. Advisory: never fails.
  void start_writeback();
  IoStatus close() { return fd_.close(); }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

class DirHandle {
 public:
  DirHandle() = default;
  explicit DirHandle(UniqueFd fd) : fd_(std::move(fd)) {}

  // Opens the folder at `path` itself; when its last component is a symbolic link or not a
  // folder the call fails (FilesystemLoop or NotADirectory).
  static IoResult<DirHandle> open(const Path& path);

  // Opens the sub-folder `name`; a link or a non-folder there fails as above.
  IoResult<DirHandle> open_dir(std::string_view name) const;
  // Creates the sub-folder `name` (mkdirat); AlreadyExists when anything, even a dangling
  // link, is there.
  IoStatus make_dir(std::string_view name, std::uint32_t mode = 0755) const;
  // Creates the regular file `name` for writing (O_CREAT|O_EXCL|O_NOFOLLOW); AlreadyExists
  // when anything is there.
  IoResult<FdFile> create_file(std::string_view name, std::uint32_t mode = 0644) const;
  // Metadata of `name` without following a link (fstatat AT_SYMLINK_NOFOLLOW).
  IoResult<FileInfo> entry_info(std::string_view name) const;
  // Entry names (no "." or ".."), in the order the system lists them.
  IoResult<std::vector<std::string>> list() const;
  // unlinkat of a file or link / of an empty folder.
  IoStatus remove_file(std::string_view name) const;
  IoStatus remove_dir(std::string_view name) const;
  // fsync of the folder itself (its entries).
  IoStatus sync() const;
  // Flushes every dirty file and folder of the whole file system holding this folder
  // (syncfs): one journal commit for a whole tree instead of one per file.
  IoStatus sync_filesystem() const;

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

}  // namespace qm::platform
