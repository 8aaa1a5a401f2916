/*
 * Forks a child that detaches its mounts from the machine's, runs the body there and writes the
 * returned text to a pipe, which the parent reads to end of file before it waits, since a child
 * blocked on a full pipe would never exit.
 */
#include "support/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qm::testing {

std::optional<std::string> in_private_mount_namespace(const std::function<std::string()>& body) {
  constexpr int kRefused = 77;
  int fds[2];
  if (::pipe(fds) != 0) return "pipe: errno " + std::to_string(errno);
  const pid_t child = ::fork();
  if (child < 0) return "fork: errno " + std::to_string(errno);
  if (child == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(kRefused);
    }
    const std::string failures = body();
    (void)!::write(fds[1], failures.data(), failures.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 77 means the namespace was refused; exit 1 or death by a signal instead adds the
  // note below to whatever text arrived.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kRefused) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " [child ended abnormally]";
  return report;
}

}  // namespace qm::testing
