// Starting games through Wine and polling them for their exit.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix_fd.h"
#include "platform/process.h"
#include "platform/process_scan.h"

extern char** environ;

namespace qm::platform {

namespace {

IoError wine_missing(const WineLocation& where) {
  return IoError::with_text(IoErrorKind::Unsupported,
                            "Wine introuvable (ni « wine » dans le PATH, ni « " + where.fallback.native() + " »)");
}

bool is_runnable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first "wine" of the search path, else the fallback; nothing when neither can be run.
std::optional<std::string> find_wine(const WineLocation& where) {
  std::string search;
  if (where.search_path) {
    search = *where.search_path;
  } else if (const char* path = ::getenv("PATH")) {  // NOLINT(concurrency-mt-unsafe): written only before threads start
    search = path;
  }
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    const std::string folder = search.substr(start, end - start);
    if (folder.starts_with('/')) {
      std::string candidate = folder + "/wine";
      if (is_runnable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  if (!holds_nul(where.fallback) && is_runnable_file(where.fallback.native())) return where.fallback.native();
  return std::nullopt;
}

// Owns posix_spawn's two attribute objects for the length of one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or an errno value.
  int prepare(const Path& working_folder) {
    if (!actions_ok_ || !attr_ok_) return ENOMEM;
    if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, working_folder.c_str())) return rc;
    // The game gets the three standard streams and nothing else of the launcher's (sockets,
    // lock files, pipes of a test runner), whether or not their opener asked for close-on-exec.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
    // Signal state of the calling thread is not the game's business: start it with nothing
    // blocked and every signal at its default action (a launcher ignoring SIGPIPE must not
    // make its games ignore it).
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all)) return rc;
    return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

class PosixChildProcess final : public ChildProcess {
 public:
  explicit PosixChildProcess(pid_t pid) : pid_(pid) {}
  // Collects the process if it has already ended; one still running is left alone (never
  // waited for here: the engine drops a game only after seeing its exit).
  ~PosixChildProcess() override {
    if (!exit_) {
      int status = 0;
      ::waitpid(pid_, &status, WNOHANG);
    }
  }

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  IoResult<std::optional<ProcessExit>> poll_exit() override {
    if (exit_) return exit_;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return std::optional<ProcessExit>();
    if (got < 0) {
      // Someone else collected it (a SIGCHLD handler set to ignore): it has ended, and its
      // code is gone. Reporting the error instead would keep the game "running" for ever.
      if (errno == ECHILD) {
        exit_ = ProcessExit{};
        return exit_;
      }
      return last_error();
    }
    if (WIFEXITED(status)) {
      exit_ = ProcessExit{WEXITSTATUS(status)};
    } else {
      exit_ = ProcessExit{};  // killed by a signal: no code
    }
    return exit_;
  }

 private:
  pid_t pid_;
  std::optional<ProcessExit> exit_;
};

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  explicit PosixProcessLauncher(WineLocation where) : where_(std::move(where)) {}

  IoResult<std::unique_ptr<ChildProcess>> start_game(const Path& executable) override {
    if (holds_nul(executable)) return nul_in_path();
    if (!executable.is_absolute()) {
      return IoError::with_text(IoErrorKind::InvalidInput, "chemin d'exécutable non absolu");
    }
    // Wine would start anyway and exit with 53; looking first gives the caller the missing
    // game it should report.
    struct stat st {};
    if (::stat(executable.c_str(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return IoError::with_text(IoErrorKind::InvalidInput, "pas un fichier ordinaire");

    const std::optional<std::string> wine = find_wine(where_);
    if (!wine) return wine_missing(where_);

    const Path folder = executable.parent_path();
    SpawnSetup setup;
    if (int rc = setup.prepare(folder)) return io_error_from_errno(rc);

    std::string arg0 = *wine;
    std::string arg1 = executable.native();
    char* const argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, wine->c_str(), setup.actions(), setup.attr(), argv, environ);
    if (rc == 0) return std::unique_ptr<ChildProcess>(std::make_unique<PosixChildProcess>(pid));
    if (rc == ENOENT) {
      // Either the game's folder went away since the look above, or the loader (or the
      // interpreter of the "wine" script) did: only the first is a missing game.
      struct stat folder_st {};
      if (::stat(folder.c_str(), &folder_st) != 0) return io_error_from_errno(ENOENT);
      return wine_missing(where_);
    }
    return io_error_from_errno(rc);
  }

  std::vector<ProcessImage> list_process_images() override { return scan_process_images(); }

 private:
  WineLocation where_;
};

// Never destroyed: detached threads may still reach it while the program exits.
ProcessLauncher& default_launcher() {
  static ProcessLauncher* const instance = make_posix_process_launcher().release();
  return *instance;
}

std::atomic<ProcessLauncher*> installed_launcher{nullptr};

}  // namespace

std::unique_ptr<ProcessLauncher> make_posix_process_launcher(WineLocation where) {
  return std::make_unique<PosixProcessLauncher>(std::move(where));
}

ProcessLauncher& current_process_launcher() {
  ProcessLauncher* launcher = installed_launcher.load(std::memory_order_acquire);
  return launcher != nullptr ? *launcher : default_launcher();
}

ProcessLauncher* set_process_launcher_for_testing(ProcessLauncher* launcher) {
  ProcessLauncher* previous = installed_launcher.exchange(launcher, std::memory_order_acq_rel);
  return previous != nullptr ? previous : &default_launcher();
}

}  // namespace qm::platform
