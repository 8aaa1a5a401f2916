// The trial of an installed update as processes see it (the records and decisions: trial.h).
//
// The restart replaces the launcher's image with the new program under the same process id,
// so nothing of the old program is left to see how the new one fares, and the new one may die
// before a line of its own code runs. So just before the exec the old program starts a watcher:
// its own file, kept as "<executable>.old", run with kTrialWatchArgument. The watcher holds the
// trial's lock, marks the trial started, and looks every few hundred milliseconds at the
// record and at its parent (the launcher's process, which becomes the new program). The new
// program removes the record once its page has shown itself (StartTrial::confirm) and the
// watcher ends. When the parent dies first, or has not shown its page by the deadline (then it
// is killed), the watcher undoes the install (roll_back_trial) and becomes the previous
// program again (exec of the executable with the launcher's arguments).
//
// Whatever stops the watcher as well (a power loss, a kill of both), the next start of the
// executable settles the record (StartTrial::settle): a "started" trial nobody holds failed.
// A start that finds a trial held by another process leaves it to them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "platform/platform.h"
#include "platform/posix_fd.h"

namespace qm::updater {

inline constexpr std::string_view kTrialWatchArgument = "--watch-update-trial";
// A new program that has not shown its page by then is taken for hung: a cold start on a slow
// disk takes seconds, WebKit's first start some more.
inline constexpr std::chrono::seconds kTrialDeadline{120};

// Called by the restart just before the exec, once the install has left its trial record:
// takes the trial's lock, marks the trial started and starts the watcher from
// "<executable>.old" with the lock, in a session of its own. Returns the watcher's id (0:
// nothing on trial, nothing started). A failure is returned with the trial left "installed":
// the new program then holds its trial itself (StartTrial::settle).
Result<pid_t> start_trial_watcher(const platform::Path& executable, const std::vector<std::string>& arguments,
                                  std::chrono::seconds deadline = kTrialDeadline);

// The exec that the watcher was started for failed: the watcher is ended (killed and reaped)
// before the running program is put back, so that it never takes the running program for a
// new one that hangs.
void stop_trial_watcher(pid_t watcher);

// The watcher's whole life, from main's arguments: kTrialWatchArgument, the watched process
// id, the executable, the deadline in seconds, "--", the arguments to restart with. Its lock is
// descriptor 3. Returns the exit status when it ends without becoming the previous program.
int run_trial_watcher(int argc, char** argv);

// What a start of the launcher does about a trial, before any thread and before the data
// folder is read.
class StartTrial {
 public:
  // Settles what an earlier start left (see above). Rolling back replaces the process with
  // the previous program and does not return; a roll-back that cannot be done is noted and
  // the start goes on.
  static StartTrial settle(const platform::Path& executable, std::string_view version,
                           const std::vector<std::string>& arguments);

  StartTrial() = default;
  // This program is the one on trial: its page showing itself ends the trial.
  bool on_trial() const { return on_trial_; }
  // The page showed itself: the trial record is removed and the lock let go of. Returns the
  // log line (once; nothing when there was no trial or on later calls).
  std::optional<std::string> confirm();
  // What settle did and why, for the log once there is one (the lines also went to standard
  // error at once).
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  platform::Path executable_;
  std::string version_;
  bool on_trial_ = false;
  platform::UniqueFd lock_;
  std::vector<std::string> notes_;
};

}  // namespace qm::updater
