#include "support/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace qm::testing {
namespace {

bool refused(std::string* why_not, const std::string& call) {
  if (why_not != nullptr) *why_not = call + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool enter_private_mount_namespace(std::string* why_not) {
  if (::unshare(CLONE_NEWNS) != 0) return refused(why_not, "unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return refused(why_not, "mount --make-rprivate /");
  return true;
}

bool mount_tmpfs(const std::string& at, std::string* why_not) {
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16m") != 0) return refused(why_not, "mount tmpfs at " + at);
  return true;
}

}  // namespace qm::testing
