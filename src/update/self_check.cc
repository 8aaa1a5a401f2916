#include "update/self_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "platform/posix_fd.h"

namespace qm::updater {
namespace {

using Clock = std::chrono::steady_clock;

CoreError check_failed(const std::string& why) {
  return core_error_new(ErrorCode::Unknown, "la mise à jour ne démarre pas sur ce système : " + why);
}

CoreError system_failed(std::string_view call, int err) {
  return core_error_from_io("vérification de la mise à jour (" + std::string(call) + ")",
                            platform::io_error_from_errno(err));
}

// One captured stream of the child: read without blocking until its end or the limit.
struct Capture {
  platform::UniqueFd fd;
  std::string text;
  bool ended = false;
  bool overflowed = false;

  // Reads what is there now.
  void drain() {
    std::array<char, 1024> buffer{};
    while (!ended) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        const std::size_t room = kSelfCheckOutputLimit - std::min(text.size(), kSelfCheckOutputLimit);
        text.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) > room) overflowed = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      ended = true;  // end of stream, or an error that ends it
    }
  }
};

Result<std::array<int, 2>> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) return system_failed("pipe2", errno);
  // The child's end blocks as a normal standard output does.
  const int flags = ::fcntl(ends[1], F_GETFL);
  if (flags < 0 || ::fcntl(ends[1], F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return system_failed("fcntl", err);
  }
  return ends;
}

// The child's spawn settings: standard streams, descriptors, signals, process group, folder.
class SpawnSettings {
 public:
  SpawnSettings() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  int prepare(int out, int err) {
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    int failed = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (failed == 0) failed = ::posix_spawn_file_actions_adddup2(&actions_, out, 1);
    if (failed == 0) failed = ::posix_spawn_file_actions_adddup2(&actions_, err, 2);
    // Whatever a library of ours opened without close-on-exec stays here.
    if (failed == 0) failed = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (failed == 0) failed = ::posix_spawn_file_actions_addchdir_np(&actions_, "/");
    // The calling thread may block signals, and the program may ignore some: the child starts
    // as from a shell. Its own group: a time-out kills it and whatever it started.
    if (failed == 0) failed = ::posix_spawnattr_setsigmask(&attributes_, &none);
    if (failed == 0) failed = ::posix_spawnattr_setsigdefault(&attributes_, &all);
    if (failed == 0) failed = ::posix_spawnattr_setpgroup(&attributes_, 0);
    if (failed == 0) {
      failed = ::posix_spawnattr_setflags(&attributes_,
                                          POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    return failed;
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

enum class ChildState { Running, Ended, Gone };

// Whether the child has ended, leaving it unreaped so that its process group id stays its
// own. Gone: it cannot be waited for (reaped elsewhere), so its id may name another process.
ChildState child_state(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid ? ChildState::Ended : ChildState::Running;
    }
    if (errno != EINTR) return ChildState::Gone;
  }
}

// Kills the child's group (the child is not reaped yet, so the id is still its group's) and
// reaps the child. Returns its wait status; none when it cannot be had.
std::optional<int> kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::nullopt;
  }
}

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.size() > 200 ? line.substr(0, 200) + "…" : line;
}

std::string describe(std::optional<int> status, const Capture& out, const Capture& err) {
  std::string what;
  if (!status) {
    what = "fin inconnue";
  } else if (WIFEXITED(*status)) {
    what = "code de sortie " + std::to_string(WEXITSTATUS(*status));
  } else if (WIFSIGNALED(*status)) {
    what = "arrêtée par le signal " + std::to_string(WTERMSIG(*status));
  } else {
    what = "état " + std::to_string(*status);
  }
  what += ", sortie « " + first_line(out.text) + (out.overflowed ? "…" : "") + " »";
  if (!err.text.empty()) what += ", erreur « " + first_line(err.text) + " »";
  return what;
}

// The variable's name: what stands before the first "=" (all of it without one).
std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> self_check_environment(const std::vector<std::string>& ours) {
  std::vector<std::string> kept;
  kept.reserve(ours.size() + 1);
  for (const std::string& entry : ours) {
    const std::string_view name = variable_name(entry);
    const bool dropped =
        name == "LD_BIND_NOW" || std::find(std::begin(kSelfCheckDroppedVariables), std::end(kSelfCheckDroppedVariables),
                                           name) != std::end(kSelfCheckDroppedVariables);
    if (!dropped) kept.push_back(entry);
  }
  kept.emplace_back("LD_BIND_NOW=1");
  return kept;
}

std::string self_check_answer(std::string_view version) { return "quelmoria " + std::string(version) + "\n"; }

Status<CoreError> run_self_check(const platform::Path& program, std::string_view version,
                                 std::chrono::milliseconds deadline) {
  auto out_pipe = make_pipe();
  if (!out_pipe.ok()) return out_pipe.error();
  Capture out;
  platform::UniqueFd out_child(out_pipe.value()[1]);
  out.fd = platform::UniqueFd(out_pipe.value()[0]);
  auto err_pipe = make_pipe();
  if (!err_pipe.ok()) return err_pipe.error();
  Capture err;
  platform::UniqueFd err_child(err_pipe.value()[1]);
  err.fd = platform::UniqueFd(err_pipe.value()[0]);

  SpawnSettings settings;
  if (const int failed = settings.prepare(out_child.get(), err_child.get()); failed != 0) {
    return system_failed("posix_spawn", failed);
  }
  std::string path = program.string();
  std::string argument(kSelfCheckArgument);
  std::array<char*, 3> argv{path.data(), argument.data(), nullptr};
  std::vector<std::string> ours;
  for (char** entry = environ; *entry != nullptr; ++entry) ours.emplace_back(*entry);
  std::vector<std::string> environment = self_check_environment(ours);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int spawned = ETXTBSY;
  // The file was open for writing a moment ago: a process another thread of ours forks in
  // that moment holds the write descriptor until its own exec, and the kernel refuses to run
  // a file open for writing. That passes within milliseconds.
  for (int attempt = 0; spawned == ETXTBSY && attempt < 20; ++attempt) {
    if (attempt > 0) ::usleep(10000);
    spawned = ::posix_spawn(&pid, path.c_str(), settings.actions(), settings.attributes(), argv.data(), envp.data());
  }
  out_child.reset();
  err_child.reset();
  // A file the kernel cannot start (its program loader missing, a format it does not run)
  // ends here; a shared object does start, and its crash shows in the status below.
  if (spawned != 0) {
    return check_failed(core_error_from_io("lancement", platform::io_error_from_errno(spawned)).message);
  }

  const auto until = Clock::now() + deadline;
  ChildState state = ChildState::Running;
  while (state == ChildState::Running) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    std::array<pollfd, 2> watched{
        {{out.ended ? -1 : out.fd.get(), POLLIN, 0}, {err.ended ? -1 : err.fd.get(), POLLIN, 0}}};
    // The child's end is not a descriptor here: looked at every few milliseconds.
    (void)::poll(watched.data(), watched.size(), static_cast<int>(std::min<long>(left.count(), 10)));
    out.drain();
    err.drain();
    state = child_state(pid);
  }
  const std::optional<int> status = state == ChildState::Gone ? std::nullopt : kill_and_reap(pid);
  out.drain();
  err.drain();
  if (state == ChildState::Running) {
    return check_failed("aucune réponse en " + std::to_string(deadline.count()) + " ms (" + describe(status, out, err) +
                        ")");
  }
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && !out.overflowed &&
      out.text == self_check_answer(version)) {
    return Status<CoreError>::success();
  }
  return check_failed(describe(status, out, err));
}

}  // namespace qm::updater
