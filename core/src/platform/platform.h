// The one seam between the core and the operating system.
//
// Every file, folder, volume, process-id, time and environment facility the core needs goes
// through `Platform`. The POSIX implementation (posix_platform.cc) is the default; tests wrap
// it (tests/support/fault_platform.h) to fail chosen operations with chosen errors. Failures are IoError
// values whose `os_code` is errno and whose kind comes from the errno table (errno_kinds.h).
//
// Paths are POSIX paths. Nothing here follows a symbolic link unless its name says so, also
// when the path ends in "/" or "/.": "dir/link/" names the link, as it compares equal to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace qm::platform {

using Path = std::filesystem::path;

enum class FileType : std::uint8_t { File, Directory, Symlink, Other };

struct FileInfo {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;    // permission bits (st_mode & 07777)
  std::uint64_t device = 0;  // st_dev
  std::uint64_t inode = 0;   // st_ino: with the device, which file or folder this is
  // The mount the entry was reached through; 0 when the system does not tell. A folder
  // bind-mounted from the same file system shares the device number of the tree around it,
  // never its mount id, so walks compare both to stay out of other mounts.
  std::uint64_t mount_id = 0;
  bool mount_root = false;  // the entry is the root of a mount: something is mounted there
  // Last write time as nanoseconds since 1970 (negative before it); 0 when not known.
  std::int64_t modified_unix_nanos = 0;
  bool readonly() const { return (mode & 0222) == 0; }
};

// What kind of volume a path lives on (the drive-type rule for library folders).
enum class DriveType : std::uint8_t { Fixed, Removable, Remote, Optical, RamDisk, Unknown };

// A file open for writing. Destroying it closes it (errors of that implicit close are lost:
// call close() to see them).
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual IoStatus write(std::string_view bytes) = 0;  // all of it, or an error
  virtual IoStatus sync() = 0;                         // fsync
  virtual IoStatus close() = 0;
  // Cuts (or extends with zeros) the file to `length` bytes and moves the write position
  // there, so the next write lands right after the bytes kept. The default refuses
  // (Unsupported): only files that can be resumed need it.
  virtual IoStatus resize(std::uint64_t length);
  // Asks the system to start writing the file's dirty pages back now, without waiting, so a
  // later flush has little left to do. Advisory: never fails; the default does nothing.
  virtual void start_writeback() {}
};

// A file open for reading.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads up to `size` bytes; 0 means end of file.
  virtual IoResult<std::size_t> read(void* buffer, std::size_t size) = 0;
  // Reads up to `size` bytes at `offset` without moving the read position; fewer only at the
  // end of the file (0 at or past it). Safe to call from several threads at once, so that
  // readers sharing one file never disturb each other. The default refuses (Unsupported).
  virtual IoResult<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size);
  // The file's length now. The default refuses (Unsupported).
  virtual IoResult<std::uint64_t> size();
};

// A folder open for walking. Every call names an entry of this folder, so a walk that holds
// it cannot be led elsewhere by a link planted in a path it has already checked. No call
// follows a link. Not thread-safe: one walker per object.
class Directory {
 public:
  virtual ~Directory() = default;
  // The path the folder was opened by (for messages and for matching faults). A folder the
  // POSIX platform reached from another one by descriptor gives where it is now, or an empty
  // path when the system cannot tell (a chain deeper than a path can name).
  virtual const Path& path() const = 0;
  virtual IoResult<FileInfo> info() = 0;  // the folder's own metadata
  // Entry names (no "." or ".."), in the order the system lists them.
  virtual IoResult<std::vector<std::string>> list() = 0;
  virtual IoResult<FileInfo> entry_metadata(const std::string& name) = 0;  // not following
  // Fails with FilesystemLoop when the entry is a link, NotADirectory when not a folder.
  virtual IoResult<std::unique_ptr<Directory>> open_subdir(const std::string& name) = 0;
  // The folder holding this one, as the system resolves ".." now: after this folder was moved
  // it is the new parent, so a walk coming back up checks its device and inode.
  virtual IoResult<std::unique_ptr<Directory>> open_parent() = 0;
  virtual IoResult<std::unique_ptr<ReadableFile>> open_file(const std::string& name) = 0;  // as open_for_read
  virtual IoStatus remove_file(const std::string& name) = 0;                               // unlink; a link is removed
  virtual IoStatus remove_subdir(const std::string& name) = 0;                             // rmdir of an empty folder
  virtual IoStatus create_subdir(const std::string& name) = 0;                             // one level
  // Creates the regular file `name` for writing (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0644 before
  // the umask); AlreadyExists when anything, even a dangling link, is there.
  virtual IoResult<std::unique_ptr<WritableFile>> create_file(const std::string& name) = 0;
  // Flushes the folder's own entries (fsync of the folder).
  virtual IoStatus sync() = 0;
  // Copies the regular file `name` with its mode bits to `target_name` in `target`,
  // replacing a file there; never follows a link on either side.
  virtual IoStatus copy_file_to(const std::string& name, Directory& target, const std::string& target_name) = 0;
  virtual IoStatus set_mode(std::uint32_t mode) = 0;  // of the folder itself
  // Gives the entry `name` a second name, `target_name` in `target` (a hard link). A link is
  // linked as itself, never followed. AlreadyExists when anything is there; CrossesDevices
  // when the two folders lie on different file systems.
  virtual IoStatus link_to(const std::string& name, Directory& target, const std::string& target_name) = 0;
  // The text of the symbolic link `name` (InvalidInput when it is not a link).
  virtual IoResult<std::string> read_link(const std::string& name) = 0;
  // Creates the symbolic link `name` holding `text`, never resolved here; AlreadyExists when
  // anything is there.
  virtual IoStatus create_symlink(const std::string& name, const std::string& text) = 0;
  // Flushes every dirty file and folder of the file system holding this folder (syncfs), so
  // that a tree written into it survives a power loss. The default flushes through the
  // platform's path method.
  virtual IoStatus sync_filesystem();
};

// An exclusive lock held on an open file. Destroying the object closes the file, which
// releases the lock; so does the end of the process, however it ends.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // --- files ---
  // Creates or truncates `path` for writing (O_CREAT|O_TRUNC|O_NOFOLLOW). Regular files only,
  // never blocking: a link fails with FilesystemLoop, a FIFO, socket or device with
  // InvalidInput "pas un fichier ordinaire".
  virtual IoResult<std::unique_ptr<WritableFile>> open_for_write(const Path& path) = 0;
  // Opens `path` for writing without truncating it, creating it when missing, with the same
  // refusals as open_for_write (links, FIFOs, devices). The write position is at 0; resize()
  // sets the length to keep and moves there. For files that grow across runs (partial
  // downloads). The default refuses (Unsupported).
  virtual IoResult<std::unique_ptr<WritableFile>> open_for_resume(const Path& path);
  // Creates `path` for writing; fails with AlreadyExists when anything is there (O_EXCL).
  virtual IoResult<std::unique_ptr<WritableFile>> create_new(const Path& path) = 0;
  // Opens a regular file for reading. Never blocks on a FIFO and never follows a link: a folder
  // fails with IsADirectory, a link with FilesystemLoop, a FIFO, socket or device with
  // InvalidInput and the text "pas un fichier ordinaire".
  virtual IoResult<std::unique_ptr<ReadableFile>> open_for_read(const Path& path) = 0;
  // As open_for_read, but a symbolic link in the last component is followed: the state files
  // may be links a user made on purpose. The default does not follow (fakes need not care).
  virtual IoResult<std::unique_ptr<ReadableFile>> open_for_read_following(const Path& path) {
    return open_for_read(path);
  }
  // Moves `from` over `to`, replacing a file there (rename).
  virtual IoStatus rename_replace(const Path& from, const Path& to) = 0;
  // Moves `from` to `to`; fails with AlreadyExists when `to` exists (renameat2 NOREPLACE).
  // Where the file system refuses the flag, the POSIX platform goes on with
  // rename_noreplace_fallback below.
  virtual IoStatus rename_noreplace(const Path& from, const Path& to) = 0;
  virtual IoStatus remove_file(const Path& path) = 0;  // unlink; a link is removed, not followed
  virtual IoStatus remove_dir(const Path& path) = 0;   // rmdir of an empty folder
  // Copies one regular file's bytes and mode bits, replacing the target.
  virtual IoStatus copy_file(const Path& from, const Path& to) = 0;
  // Sets the permission bits of the entry itself: a link is refused (FilesystemLoop), also
  // one swapped in while the call runs; the POSIX platform needs /proc for it.
  virtual IoStatus set_mode(const Path& path, std::uint32_t mode) = 0;
  // The path methods behind Directory::link_to, read_link and create_symlink for walks by
  // path (platform_path_directory.cc); the same contracts, following no link in the last
  // component. The defaults refuse (Unsupported): fakes need not care.
  virtual IoStatus hard_link(const Path& from, const Path& to);
  virtual IoResult<std::string> read_link(const Path& path);
  virtual IoStatus create_symlink(const std::string& text, const Path& path);

  // --- folders ---
  virtual IoStatus create_dir(const Path& path) = 0;      // one level; AlreadyExists if there
  virtual IoStatus create_dir_all(const Path& path) = 0;  // with missing ancestors; ok if a folder
  // Entry names (no "." or ".."), in the order the system lists them.
  virtual IoResult<std::vector<std::string>> list_dir(const Path& path) = 0;
  // Opens a folder for walking (fails with FilesystemLoop on a link, NotADirectory on a file).
  // The default walks by path through this object's own path methods, so a wrapping platform
  // sees (and can fail) every step; the POSIX platform walks by descriptor (openat, unlinkat).
  virtual IoResult<std::unique_ptr<Directory>> open_dir(const Path& path);
  // Flushes a folder's entries to disk (fsync of the folder), so a rename in it survives a
  // power loss. The default does nothing and succeeds.
  virtual IoStatus sync_dir(const Path& path);
  // Flushes every dirty file and folder of the file system holding `path` (syncfs): one
  // journal commit for a whole tree. The default does nothing and succeeds.
  virtual IoStatus sync_filesystem(const Path& path);

  // --- metadata ---
  virtual IoResult<FileInfo> symlink_metadata(const Path& path) = 0;  // lstat
  virtual IoResult<FileInfo> metadata(const Path& path) = 0;          // stat, follows links

  // --- volumes ---
  // Bytes available to this user on the volume holding `path` (statvfs: f_bavail * f_frsize).
  virtual IoResult<std::uint64_t> free_space(const Path& path) = 0;
  // Drive kind of the volume holding `path`, from its file-system type (statfs).
  virtual IoResult<DriveType> drive_type(const Path& path) = 0;

  // --- locks ---
  // Opens the regular file `path` read-only (created with mode 0644 when missing, so that a
  // lock file one account left never keeps another out; never through a link in its last
  // component; close-on-exec, so no program started later inherits it) and takes an exclusive
  // flock on it without waiting. WouldBlock when another open of the file holds the lock, in
  // another process or in this one; ENOLCK (no lock service) comes with a text of its own.
  // The default refuses (Unsupported).
  virtual IoResult<std::unique_ptr<FileLock>> lock_exclusive(const Path& path);
  // Takes an exclusive flock on the folder `folder` itself (through links: the real folder),
  // without waiting and without writing anything, so that it works on a read-only file
  // system. Same errors as lock_exclusive; NotADirectory when `folder` is not one. The default
  // refuses (Unsupported).
  virtual IoResult<std::unique_ptr<FileLock>> lock_folder_exclusive(const Path& folder);

  // --- process, time, environment ---
  virtual std::uint32_t current_pid() = 0;
  // The precise UTC time as nanoseconds since 1970 (0 for a time before 1970).
  virtual unsigned __int128 now_unix_nanos() = 0;
  virtual std::optional<std::string> getenv(std::string_view name) = 0;
};

// The platform the core uses. Defaults to the POSIX implementation.
Platform& current();
// Installs `platform` as the current one (tests only); nullptr restores the default.
// Returns the previous one. Not meant to race with calls into the platform.
Platform* set_current_for_testing(Platform* platform);
// The POSIX implementation, whatever is installed.
Platform& posix();

// IoError for an errno value: kind from the errno table, os_code = errno. ENOLCK also gets a
// text a person understands (a network folder whose server keeps no file locks).
IoError io_error_from_errno(int err);

// The errors with which a file system says it cannot rename without replacing (FUSE drives
// such as NTFS and exFAT answer EINVAL; others ENOSYS or EOPNOTSUPP).
bool is_noreplace_refusal(int err);

// A rename without replacing where the file system refused the flag, built from `os`'s own
// calls so that every step can be watched and failed in tests. Anything but a folder is first
// given its new name by a hard link, which never replaces, and then loses its old one. A
// folder, or an entry whose file system refuses the link (exFAT), is renamed when nothing is
// at `to` (lstat): not atomic, which the caller's lock makes safe (a library root's lock, the
// data folder's lock: no other launcher writes there meanwhile). AlreadyExists when something
// is at `to`.
IoStatus rename_noreplace_fallback(Platform& os, const Path& from, const Path& to);

}  // namespace qm::platform
