#include "update/trial_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "update/restart.h"
#include "update/trial.h"
#include "update/updater.h"

namespace qm::updater {
namespace {

constexpr int kWatcherLockFd = 3;
constexpr auto kLookInterval = std::chrono::milliseconds(200);
// How long a killed program may take to be gone before the watcher goes on without it.
constexpr auto kKillGrace = std::chrono::seconds(10);

CoreError trial_error(std::string_view what, int err) {
  return core_error_from_io(std::string(what), platform::io_error_from_errno(err));
}

void say(const std::string& line) { std::fprintf(stderr, "quelmoria: %s\n", line.c_str()); }

// The trial's lock file opened (created when missing; never through a link) and locked without
// waiting. WouldBlock (EWOULDBLOCK) when another open of it holds the lock.
IoResult<platform::UniqueFd> take_trial_lock(const platform::Path& executable) {
  platform::UniqueFd fd(
      ::open(trial_lock_for(executable).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644));
  if (!fd.valid()) return platform::io_error_from_errno(errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return platform::io_error_from_errno(errno);
  }
  return fd;
}

CoreError lock_error(const IoError& error) { return core_error_from_io("verrou de l'essai de la mise à jour", error); }

std::optional<long> number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value <= 0) return std::nullopt;
  return value;
}

// The watched program is our parent for as long as it lives: once it is gone we are another's.
bool parent_is(pid_t pid) { return ::getppid() == pid; }

std::optional<TrialRecord> current_record(const platform::Path& executable, const TrialRecord& last) {
  auto read = read_trial_record(executable);
  // A record that cannot be read just now (a disk hiccup) is not a confirmation: the last one
  // seen stands until the next look.
  if (!read.ok()) return last;
  return read.value().record;
}

}  // namespace

Result<pid_t> start_trial_watcher(const platform::Path& executable, const std::vector<std::string>& arguments,
                                  std::chrono::seconds deadline) {
  auto read = read_trial_record(executable);
  if (!read.ok()) return read.error();
  if (!read.value().record) return pid_t{0};
  auto lock = take_trial_lock(executable);
  if (!lock.ok()) return lock_error(lock.error());
  // Marked before the new program exists, so that nothing it does can come before the mark.
  TrialRecord record = *read.value().record;
  record.stage = TrialStage::Started;
  if (auto marked = write_trial_record(executable, record); !marked.ok()) return marked.error();

  std::vector<std::string> copies = {old_program_for(executable).string(), std::string(kTrialWatchArgument),
                                     std::to_string(::getpid()),           executable.string(),
                                     std::to_string(deadline.count()),     "--"};
  copies.insert(copies.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  for (std::string& copy : copies) argv.push_back(copy.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // The lock as descriptor 3 (dup2 clears its close-on-exec flag), nothing else of ours; a
  // session of its own, so that the end of the launcher's terminal or group leaves it be.
  int failed = ::posix_spawn_file_actions_adddup2(&actions, lock.value().get(), kWatcherLockFd);
  if (failed == 0) failed = ::posix_spawn_file_actions_addclosefrom_np(&actions, kWatcherLockFd + 1);
  if (failed == 0) failed = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (failed == 0) failed = ::posix_spawnattr_setsigdefault(&attributes, &all);
  if (failed == 0) {
    failed =
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  }
  pid_t pid = -1;
  if (failed == 0) failed = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    // Unwatched: the new program takes the trial up itself.
    record.stage = TrialStage::Installed;
    (void)write_trial_record(executable, record);
    return trial_error("surveillance de la mise à jour", failed);
  }
  // The watcher's copy of the lock keeps it; ours closes here (and at the exec in any case).
  return pid;
}

void stop_trial_watcher(pid_t watcher) {
  if (watcher <= 0) return;
  ::kill(watcher, SIGKILL);
  while (::waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int run_trial_watcher(int argc, char** argv) {
  if (argc < 6 || std::string_view(argv[5]) != "--") return 2;
  const std::optional<long> watched = number(argv[2]);
  const std::optional<long> seconds = number(argv[4]);
  if (!watched || !seconds) return 2;
  const pid_t pid = static_cast<pid_t>(*watched);
  const platform::Path executable = argv[3];
  std::vector<std::string> arguments(argv + 6, argv + argc);
  // The lock is held until the end; the previous program started again must not inherit it.
  if (::fcntl(kWatcherLockFd, F_SETFD, FD_CLOEXEC) != 0) return 2;

  // Gone already: the new program showed its page before this look.
  auto read = read_trial_record(executable);
  if (!read.ok() || !read.value().record) return 0;
  const TrialRecord record = *read.value().record;

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
  std::optional<TrialRecord> seen = record;
  WatchOutcome outcome = WatchOutcome::Waiting;
  while (outcome == WatchOutcome::Waiting) {
    std::this_thread::sleep_for(kLookInterval);
    seen = current_record(executable, record);
    outcome = decide_watch(seen, record.version, parent_is(pid), std::chrono::steady_clock::now() >= until);
  }
  if (outcome == WatchOutcome::Confirmed) return 0;

  std::string reason;
  if (outcome == WatchOutcome::TimedOut) {
    if (parent_is(pid)) ::kill(pid, SIGKILL);
    const auto gone_by = std::chrono::steady_clock::now() + kKillGrace;
    while (parent_is(pid) && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(kLookInterval);
    // Its page may have come in the last moment: what it wrote before the kill stands.
    if (decide_watch(current_record(executable, record), record.version, false, true) == WatchOutcome::Confirmed) {
      return 0;
    }
    reason =
        "la version " + record.version + " n'a pas affiché sa page en " + std::to_string(*seconds) + " s : arrêtée";
  } else {
    reason = "la version " + record.version + " s'est arrêtée avant d'afficher sa page";
  }
  if (auto undone = roll_back_trial(executable, record.version, reason); !undone.ok()) {
    say("mise à jour " + record.version + " en échec (" + reason + "), retour impossible : " + undone.error().message);
    return 1;
  }
  say("mise à jour " + record.version + " retirée : " + reason + " ; retour à la version " + record.previous);
  auto restarted = exec_restart(executable, arguments);
  say("redémarrage de la version " + record.previous + " impossible : " + restarted.error().message);
  return 1;
}

StartTrial StartTrial::settle(const platform::Path& executable, std::string_view version,
                              const std::vector<std::string>& arguments) {
  StartTrial trial;
  trial.executable_ = executable;
  trial.version_ = std::string(version);
  auto note = [&trial](std::string line) {
    say(line);
    trial.notes_.push_back(std::move(line));
  };
  if (executable.empty() || !executable.has_parent_path()) return trial;
  auto read = read_trial_record(executable);
  if (!read.ok()) {
    note(read.error().message);
    return trial;
  }
  // Nothing on trial: no lock file is made in a folder that has never seen an update.
  if (!read.value().record && !read.value().unreadable) return trial;

  auto lock = take_trial_lock(executable);
  const bool elsewhere = !lock.ok() && lock.error().kind == IoErrorKind::WouldBlock;
  if (!lock.ok() && !elsewhere) note(lock_error(lock.error()).message);
  const std::optional<TrialRecord>& record = read.value().record;
  trial.on_trial_ = record && record->version == version;

  switch (decide_at_start(record, read.value().unreadable, elsewhere, version)) {
    case StartAction::Proceed: break;
    case StartAction::ClearRecord:
      if (read.value().unreadable) note("essai de mise à jour illisible : abandonné");
      if (auto removed = remove_trial_record(executable); !removed.ok()) note(removed.error().message);
      break;
    case StartAction::BeginTrial: {
      TrialRecord started = *record;
      started.stage = TrialStage::Started;
      if (auto marked = write_trial_record(executable, started); !marked.ok()) note(marked.error().message);
      note("mise à jour " + std::string(version) + " à l'essai jusqu'à l'affichage de sa page");
      if (lock.ok()) trial.lock_ = std::move(lock.value());
      break;
    }
    case StartAction::RollBack: {
      const std::string reason = "la version " + std::string(version) +
                                 " s'est arrêtée avant d'afficher sa page lors d'un démarrage précédent";
      if (auto undone = roll_back_trial(executable, version, reason); !undone.ok()) {
        note("mise à jour " + std::string(version) + " en échec, retour impossible : " + undone.error().message);
        // Nothing to go back to: the trial ends here rather than at every start.
        (void)remove_trial_record(executable);
        trial.on_trial_ = false;
        break;
      }
      say("mise à jour " + std::string(version) + " retirée : " + reason + " ; retour à la version " +
          record->previous);
      if (lock.ok()) lock.value().reset();
      auto restarted = exec_restart(executable, arguments);
      note("redémarrage de la version " + record->previous + " impossible : " + restarted.error().message);
      trial.on_trial_ = false;
      break;
    }
  }
  return trial;
}

std::optional<std::string> StartTrial::confirm() {
  if (!on_trial_) return std::nullopt;
  on_trial_ = false;
  auto read = read_trial_record(executable_);
  std::optional<std::string> line;
  if (read.ok() && read.value().record && read.value().record->version == version_) {
    if (auto removed = remove_trial_record(executable_); !removed.ok()) {
      line = "mise à jour " + version_ + " : " + removed.error().message;
    } else {
      line = "mise à jour " + version_ + " confirmée : sa page s'est affichée";
    }
  }
  lock_.reset();
  return line;
}

}  // namespace qm::updater
