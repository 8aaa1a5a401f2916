// The POSIX platform's locks: flock on a descriptor of their own (a file's or a folder's).
//
// flock belongs to the open file description, not to the process: two opens of one file
// conflict even inside one process, a forked child shares its parent's lock, and the kernel
// drops the lock when the last descriptor of the description closes (a crash included).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/posix_fd.h"
#include "platform/posix_platform.h"

namespace qm::platform {
namespace {

class FlockedFile final : public FileLock {
 public:
  explicit FlockedFile(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;  // closing it releases the lock
};

IoResult<std::unique_ptr<FileLock>> flock_exclusive(UniqueFd fd) {
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_error();
  return std::unique_ptr<FileLock>(std::make_unique<FlockedFile>(std::move(fd)));
}

}  // namespace

IoResult<std::unique_ptr<FileLock>> PosixPlatform::lock_exclusive(const Path& path) {
  if (holds_nul(path)) return nul_in_path();
  // Read-only: flock needs no more, and a lock file another account left (readable, as this
  // one makes them) must not stop a start. Close-on-exec, no link followed, never blocking on
  // a FIFO planted there; anything but a regular file is refused.
  int raw;
  do {
    raw = ::open(no_follow_name(path.native()).c_str(),
                 O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return last_error();
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return IoError::with_text(IoErrorKind::InvalidInput, "pas un fichier ordinaire");
  return flock_exclusive(std::move(fd));
}

IoResult<std::unique_ptr<FileLock>> PosixPlatform::lock_folder_exclusive(const Path& folder) {
  if (holds_nul(folder)) return nul_in_path();
  // A folder opens read-only on any file system, a read-only one included, and flock on its
  // descriptor needs nothing written.
  int raw;
  do {
    raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return last_error();
  return flock_exclusive(UniqueFd(raw));
}

}  // namespace qm::platform
