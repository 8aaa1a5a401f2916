// The POSIX platform's file lock: flock on a descriptor of its own.
//
// flock belongs to the open file description, not to the process: two opens of one file
// conflict even inside one process, a forked child shares its parent's lock, and the kernel
// drops the lock when the last descriptor of the description closes (a crash included).
#include <fcntl.h>
#include <sys/file.h>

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

}  // namespace

IoResult<std::unique_ptr<FileLock>> PosixPlatform::lock_exclusive(const Path& path) {
  if (holds_nul(path)) return nul_in_path();
  // Close-on-exec and no link followed, as every descriptor this platform opens.
  auto fd = open_for_write_at(AT_FDCWD, path.c_str(), 0600, 0);
  if (!fd.ok()) return fd.error();
  int rc;
  do {
    rc = ::flock(fd.value().get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_error();
  return std::unique_ptr<FileLock>(std::make_unique<FlockedFile>(std::move(fd).value()));
}

}  // namespace qm::platform
