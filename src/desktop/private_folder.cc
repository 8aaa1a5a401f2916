#include "desktop/private_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qm::desktop {
namespace {

// The two forms of strerror_r: the GNU one returns the text, the POSIX one fills `buffer`.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_text(int status, const char* buffer) {
  return status == 0 ? buffer : "unknown error";
}

std::string failed(const std::string& what, int err) { return system_failure(what, err); }

// Sets the mode a folder this call has just made must have, through the folder itself: a
// name swapped for a link in the meantime is not followed, and a folder of someone else's is
// left alone.
std::string close_to_others(int parent_fd, const char* name, const std::string& shown) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed("open " + shown, errno);
  struct stat st {};
  std::string failure;
  if (::fstat(fd, &st) != 0) {
    failure = failed("fstat " + shown, errno);
  } else if (st.st_uid == ::geteuid() && ::fchmod(fd, kPrivateFolderMode) != 0) {
    failure = failed("chmod " + shown, errno);
  }
  ::close(fd);
  return failure;
}

}  // namespace

std::string system_failure(std::string_view what, int err) {
  char buffer[256] = {};
  std::string text(what);
  text += ": ";
  text += strerror_text(::strerror_r(err, buffer, sizeof buffer), buffer);
  return text;
}

bool is_owned_and_closed_to_writers(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string create_private_folders(const platform::Path& folder) {
  std::vector<platform::Path> missing;
  for (platform::Path at = folder.lexically_normal(); !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateFolderMode) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by another start: its mode is its own
      return failed("mkdir " + it->string(), errno);
    }
    if (std::string failure = close_to_others(AT_FDCWD, it->c_str(), it->string()); !failure.empty()) return failure;
  }
  return {};
}

std::variant<int, std::string> open_private_subfolder(int parent_fd, const std::string& name) {
  bool made = ::mkdirat(parent_fd, name.c_str(), kPrivateFolderMode) == 0;
  if (!made && errno != EEXIST) return failed("mkdir " + name, errno);
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed("open " + name + " (not a folder of ours)", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return failed("fstat " + name, err);
  }
  if (made && st.st_uid == ::geteuid() && ::fchmod(fd, kPrivateFolderMode) == 0)
    st.st_mode = S_IFDIR | kPrivateFolderMode;
  if (!is_owned_and_closed_to_writers(st) || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    return name + " belongs to another user or is open to others";
  }
  return fd;
}

}  // namespace qm::desktop
