// An installed update on trial, and the versions that failed theirs: the records kept beside
// the executable, and the decisions taken from them.
//
// The self-check (self_check.h) proves only that the loader starts a new file. A release can
// still die or hang later in its start (a module, a schema or a renderer this system lacks);
// renamed over the launcher it would fail every later start while the previous program lies
// unused beside it. So an install leaves a trial record, "<executable>.trial", before it renames
// the new file over the executable, and the new program removes it once its page has shown
// itself. Until then whoever runs next (the watcher the restart starts, or the next start of
// the executable after a crash or a power loss) puts "<executable>.old" back when the trial
// failed, and writes the version into "<executable>.refused" so that it is never installed
// again. The records sit beside the program they are about, in the folder an update must be
// able to write anyway.
//
//   install:      record {version, previous, installed}, then the rename, then the restart
//   watcher:      takes the trial (installed -> started) and holds "<executable>.trial-lock"
//                 while the new program starts; no watcher: the new program takes it itself
//   page shown:   the new program removes the record: confirmed
//   died/hung:    refused += version, ".old" renamed over the executable, record removed,
//                 the previous program started again
//
// A record another program of ours holds the lock of is a trial under way: nobody else acts
// on it. A "started" record nobody holds is a trial whose program and watcher both died: it
// failed. Each step is a rename or an unlink, so that a crash at any point leaves a whole
// program and records that lead the next start to the same end.
//
// Failures are CoreError values; the functions use the platform layer and are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "platform/platform.h"

namespace qm::updater {

enum class TrialStage { Installed, Started };

struct TrialRecord {
  std::string version;   // the new program's
  std::string previous;  // the program it replaced ("<executable>.old")
  TrialStage stage = TrialStage::Installed;
  friend bool operator==(const TrialRecord&, const TrialRecord&) = default;
};

// A version whose trial failed; `reported` once a start of the previous program has logged it.
struct RefusedUpdate {
  std::string version;
  std::string reason;
  bool reported = false;
  friend bool operator==(const RefusedUpdate&, const RefusedUpdate&) = default;
};

platform::Path trial_record_for(const platform::Path& executable);     // "<executable>.trial"
platform::Path trial_lock_for(const platform::Path& executable);       // "<executable>.trial-lock"
platform::Path refused_updates_for(const platform::Path& executable);  // "<executable>.refused"

std::string trial_record_text(const TrialRecord& record);
// None for text that is not a record (a torn or foreign file).
std::optional<TrialRecord> parse_trial_record(std::string_view text);
std::string refused_updates_text(const std::vector<RefusedUpdate>& refused);
// Entries that are not one are skipped; text that is not a list gives none.
std::vector<RefusedUpdate> parse_refused_updates(std::string_view text);

// What a start does with the trial record it finds.
enum class StartAction {
  Proceed,      // nothing on trial, or a trial another process watches
  ClearRecord,  // a record about another program: a trial that never began or was settled
  BeginTrial,   // this program is the one on trial and nobody watches it: it holds the trial
  RollBack,     // this program's trial began and ended without its page: the previous comes back
};
// `record`: none when there is none, or when it cannot be read as one (`unreadable`).
// `lock_held_elsewhere`: another process holds the trial's lock.
StartAction decide_at_start(const std::optional<TrialRecord>& record, bool unreadable, bool lock_held_elsewhere,
                            std::string_view running_version);

// What the watcher makes of what it sees at one look.
enum class WatchOutcome { Waiting, Confirmed, Died, TimedOut };
// `record`: the record as it is now (none once removed); `version`: the one on trial.
WatchOutcome decide_watch(const std::optional<TrialRecord>& record, std::string_view version, bool program_alive,
                          bool deadline_passed);

// The record as it is on disk: none when absent; NotFound is not an error, and text that is
// not a record reads as none with `unreadable` set.
struct ReadTrial {
  std::optional<TrialRecord> record;
  bool unreadable = false;
};
Result<ReadTrial> read_trial_record(const platform::Path& executable);
// Written atomically (a temporary file renamed over it, the folder flushed).
Status<CoreError> write_trial_record(const platform::Path& executable, const TrialRecord& record);
// Removed, the folder flushed; nothing there is success.
Status<CoreError> remove_trial_record(const platform::Path& executable);

std::vector<RefusedUpdate> read_refused_updates(const platform::Path& executable);
bool is_refused_update(const platform::Path& executable, std::string_view version);
// Adds `version` (once: a second failure keeps the first reason) atomically.
Status<CoreError> refuse_update(const platform::Path& executable, std::string_view version, std::string_view reason);
// The refusals not yet logged, now marked as logged.
std::vector<RefusedUpdate> take_unreported_refusals(const platform::Path& executable);

// The failed trial of `version` undone: the version refused, "<executable>.old" renamed over
// the executable, the record removed. Each step may be repeated by the next start after a
// crash. Fails (and changes nothing more) when there is no previous program to put back.
Status<CoreError> roll_back_trial(const platform::Path& executable, std::string_view version, std::string_view reason);

}  // namespace qm::updater
