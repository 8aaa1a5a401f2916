#include "update/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

namespace qm::updater {
namespace {

CoreError restart_error(int err) { return core_error_from_io("redémarrage", platform::io_error_from_errno(err)); }

// The kernels without close_range (before 5.11 for the flag): every open descriptor, one by one.
Status<CoreError> mark_each_descriptor() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return restart_error(errno);
  const int own = ::dirfd(folder);
  int failure = 0;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a folder stream of its own, read by this thread only
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) < 0) {
      if (errno != EBADF) failure = errno;  // closed meanwhile: nothing to pass on
    }
  }
  ::closedir(folder);
  if (failure != 0) return restart_error(failure);
  return Status<CoreError>::success();
}

// The parent id of `pid` from /proc/<pid>/stat, none when it cannot be read. The command name
// in parentheses may hold spaces and ")": the fields after the last ")" are the fixed ones.
std::optional<pid_t> parent_of(std::string_view pid) {
  std::ifstream stat("/proc/" + std::string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  long parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return static_cast<pid_t>(parent);
}

}  // namespace

Status<CoreError> mark_descriptors_close_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return Status<CoreError>::success();
  if (errno != ENOSYS && errno != EINVAL) return restart_error(errno);
  return mark_each_descriptor();
}

Status<CoreError> exec_restart(const platform::Path& executable, const std::vector<std::string>& arguments) {
  if (auto marked = mark_descriptors_close_on_exec(); !marked.ok()) return marked;
  std::vector<std::string> copies = arguments;
  if (copies.empty()) copies.push_back(executable.string());
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  sigset_t none;
  sigset_t previous;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &previous);
  ::execv(executable.c_str(), argv.data());
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return restart_error(err);
}

std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  const pid_t self = ::getpid();
  // NOLINTNEXTLINE(concurrency-mt-unsafe): a folder stream of its own, read by this thread only
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name(entry->d_name);
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (parent_of(name) == self) children.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
  }
  ::closedir(proc);
  return children;
}

std::size_t reap_inherited_children() {
  std::vector<pid_t> inherited = child_processes();
  if (inherited.empty()) return 0;
  const std::size_t count = inherited.size();
  // They end as soon as they notice the old image is gone; waited for by pid only, never
  // with waitpid(-1), which would take the exit of a process started later by someone else.
  std::thread([inherited = std::move(inherited)] {
    for (const pid_t pid : inherited) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }).detach();
  return count;
}

}  // namespace qm::updater
