/*
 * Wraps open descriptors so that a tree can be read and written relative to folders already held
 * open. A walk starts at DirHandle::open, goes down one name at a time through open_dir, and gets
 * an FdFile from create_file. Methods taking a name check it first, then copy it into a
 * std::string, because a string_view need not end in the NUL that the system calls expect. A
 * failed call is turned into an error at once, while errno still belongs to it.
 */
#include "platform/posix_dir_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qm::platform {

namespace {

IoError bad_name() { return IoError::from_kind(IoErrorKind::InvalidFilename); }

}  // namespace

IoResult<FdFile> FdFile::open_read(const Path& path) {
  struct stat st {};
  // The open needs somewhere to put its fstat result; it is dropped here, and size() asks again,
  // so a file that has grown since reports its current length.
  auto fd = open_regular_for_read(AT_FDCWD, path.c_str(), &st);
  if (!fd.ok()) return fd.error();
  return FdFile(std::move(fd).value());
}

IoResult<std::uint64_t> FdFile::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return last_error();
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<std::size_t> FdFile::read_at(std::uint64_t offset, void* buffer, std::size_t size) const {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    // off_t is signed: an offset of 2^63 would turn negative in the cast below and make pread
    // fail, where stopping here reports a plain end of file.
    if (offset + done > static_cast<std::uint64_t>(INT64_MAX)) break;  // nothing lies there
    // A short read only moves the window: if 100 bytes are wanted and 60 arrive, the next call
    // asks for 40 at offset + 60.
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

IoStatus FdFile::write_all(const void* data, std::size_t size) {
  // The qualifier is needed: inside the class, the bare name would find this member instead of the
  // free function.
  return platform::write_all(fd_.get(), std::string_view(static_cast<const char*>(data), size));
}

IoStatus FdFile::sync() {
  if (::fsync(fd_.get()) != 0) return last_error();
  return IoStatus::success();
}

// Gives no durability, and a failure is ignored, so sync() is still needed before relying on the
// data.
void FdFile::start_writeback() {
#if defined(__linux__)
  ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

IoResult<DirHandle> DirHandle::open(const Path& path) {
  // O_NOFOLLOW covers the last component only; links earlier in `path` are still followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return last_error();
  return DirHandle(std::move(fd));
}

IoResult<DirHandle> DirHandle::open_dir(std::string_view name) const {
  if (!is_plain_entry_name(name)) return bad_name();
  const std::string n(name);
  UniqueFd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return last_error();
  return DirHandle(std::move(fd));
}

IoStatus DirHandle::make_dir(std::string_view name, std::uint32_t mode) const {
  if (!is_plain_entry_name(name)) return bad_name();
  const std::string n(name);
  // The process umask clears bits from `mode`: 0755 under umask 077 gives 0700.
  if (::mkdirat(fd_.get(), n.c_str(), static_cast<mode_t>(mode)) != 0) return last_error();
  return IoStatus::success();
}

IoResult<FdFile> DirHandle::create_file(std::string_view name, std::uint32_t mode) const {
  if (!is_plain_entry_name(name)) return bad_name();
  const std::string n(name);
  UniqueFd fd(::openat(fd_.get(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       static_cast<mode_t>(mode)));
  if (!fd.valid()) return last_error();
  return FdFile(std::move(fd));
}

IoResult<FileInfo> DirHandle::entry_info(std::string_view name) const {
  if (!is_plain_entry_name(name)) return bad_name();
  const std::string n(name);
  return stat_info(fd_.get(), n.c_str(), AT_SYMLINK_NOFOLLOW);
}

IoResult<std::vector<std::string>> DirHandle::list() const {
  // fdopendir takes ownership of its descriptor: give it a duplicate, opened afresh on "."
  // so that its reading position starts at the beginning.
  UniqueFd dup(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dup.valid()) return last_error();
  return read_dir_names(std::move(dup));
}

IoStatus DirHandle::remove_file(std::string_view name) const {
  if (!is_plain_entry_name(name)) return bad_name();
  const std::string n(name);
  // With flags 0, unlinkat refuses a folder; remove_dir passes AT_REMOVEDIR for that.
  if (::unlinkat(fd_.get(), n.c_str(), 0) != 0) return last_error();
  return IoStatus::success();
}

IoStatus DirHandle::remove_dir(std::string_view name) const {
  if (!is_plain_entry_name(name)) return bad_name();
  const std::string n(name);
  if (::unlinkat(fd_.get(), n.c_str(), AT_REMOVEDIR) != 0) return last_error();
  return IoStatus::success();
}

IoStatus DirHandle::sync() const {
  if (::fsync(fd_.get()) != 0) return last_error();
  return IoStatus::success();
}

IoStatus DirHandle::sync_filesystem() const {
  if (::syncfs(fd_.get()) != 0) return last_error();
  return IoStatus::success();
}

}  // namespace qm::platform
