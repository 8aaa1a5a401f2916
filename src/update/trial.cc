/*
 * Keeps the state of an update trial in small JSON files named after the executable, and decides
 * from that state what happens next. Text functions turn records into JSON and back, file
 * functions wrap them with reads and atomic writes, and the two decide functions are pure, so the
 * caller gathers the record, lock and process state first. A failed trial goes through
 * roll_back_trial, which adds the version to the refused list, renames the previous program into
 * place and removes the trial record last. That order lets a later start finish an interrupted
 * rollback from what is on disk.
 */
#include "update/trial.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "fsutil/fsutil.h"
#include "update/updater.h"

namespace qm::updater {
namespace {

// These words are the on-disk format, compared exactly by parse_trial_record. Changing one makes a
// record left by an earlier program unreadable, and decide_at_start then answers ClearRecord
// instead of continuing the trial.
constexpr std::string_view kInstalled = "installed";
constexpr std::string_view kStarted = "started";

// The whole of a small file; NotFound comes back as its IoError.
IoResult<std::string> read_small_file(const platform::Path& file) {
  auto opened = platform::current().open_for_read(file);
  if (!opened.ok()) return opened.error();
  std::string text;
  char buffer[4096];
  for (;;) {
    auto read = opened.value()->read(buffer, sizeof buffer);
    if (!read.ok()) return read.error();
    if (read.value() == 0) return text;
    text.append(buffer, read.value());
    // Checked after each append, so a file of exactly 1048576 bytes still passes and memory use
    // stays within one 4096-byte buffer above the limit.
    if (text.size() > (1u << 20)) return IoError::with_text(IoErrorKind::InvalidData, "fichier trop grand");
  }
}

// The pointer refers into `object`, which must outlive it. A missing member and one of another
// type both give null.
const std::string* string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

Status<CoreError> write_refused_updates(const platform::Path& executable, const std::vector<RefusedUpdate>& refused) {
  if (auto written = write_atomic(refused_updates_for(executable), refused_updates_text(refused)); !written.ok()) {
    return core_error_from_io("enregistrement des mises à jour écartées", written.error());
  }
  return Status<CoreError>::success();
}

}  // namespace

platform::Path trial_record_for(const platform::Path& executable) { return path_with_suffix(executable, ".trial"); }
platform::Path trial_lock_for(const platform::Path& executable) { return path_with_suffix(executable, ".trial-lock"); }
platform::Path refused_updates_for(const platform::Path& executable) {
  return path_with_suffix(executable, ".refused");
}

std::string trial_record_text(const TrialRecord& record) {
  const nlohmann::json object = {{"version", record.version},
                                 {"previous", record.previous},
                                 {"stage", record.stage == TrialStage::Started ? kStarted : kInstalled}};
  return object.dump() + "\n";
}

std::optional<TrialRecord> parse_trial_record(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so ends in nullopt on the next line.
  const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const std::string* version = string_member(object, "version");
  const std::string* previous = string_member(object, "previous");
  const std::string* stage = string_member(object, "stage");
  // An empty `previous` is accepted but an empty `version` is not, since the decisions compare the
  // version with the running one.
  if (version == nullptr || version->empty() || previous == nullptr || stage == nullptr) return std::nullopt;
  if (*stage != kInstalled && *stage != kStarted) return std::nullopt;
  return TrialRecord{*version, *previous, *stage == kStarted ? TrialStage::Started : TrialStage::Installed};
}

std::string refused_updates_text(const std::vector<RefusedUpdate>& refused) {
  nlohmann::json list = nlohmann::json::array();
  for (const RefusedUpdate& entry : refused) {
    list.push_back({{"version", entry.version}, {"reason", entry.reason}, {"reported", entry.reported}});
  }
  return list.dump(2) + "\n";
}

std::vector<RefusedUpdate> parse_refused_updates(std::string_view text) {
  std::vector<RefusedUpdate> refused;
  const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
  if (!list.is_array()) return refused;
  for (const nlohmann::json& entry : list) {
    if (!entry.is_object()) continue;
    const std::string* version = string_member(entry, "version");
    if (version == nullptr || version->empty()) continue;
    const std::string* reason = string_member(entry, "reason");
    auto reported = entry.find("reported");
    // Optional members fall back: {"version":"2.0"} alone gives an empty reason and reported =
    // false, so that refusal is still returned by take_unreported_refusals.
    refused.push_back({*version, reason != nullptr ? *reason : std::string(),
                       reported != entry.end() && reported->is_boolean() && reported->get<bool>()});
  }
  return refused;
}

StartAction decide_at_start(const std::optional<TrialRecord>& record, bool unreadable, bool lock_held_elsewhere,
                            std::string_view running_version) {
  // A watcher, or the program on trial, is at work: the record is theirs to settle.
  if (lock_held_elsewhere) return StartAction::Proceed;
  // No record with `unreadable` set means a file exists but could not be parsed; clearing it keeps
  // later starts from meeting it again.
  if (!record) return unreadable ? StartAction::ClearRecord : StartAction::Proceed;
  // The previous program runs: the rename never happened, or the trial was undone already.
  if (record->version != running_version) return StartAction::ClearRecord;
  // The lock is free here, so Started means the trial was taken up and nobody is following it now,
  // while Installed means it has yet to begin.
  return record->stage == TrialStage::Installed ? StartAction::BeginTrial : StartAction::RollBack;
}

WatchOutcome decide_watch(const std::optional<TrialRecord>& record, std::string_view version, bool program_alive,
                          bool deadline_passed) {
  // Tested before the process and the deadline: a program that removed its record and then quit
  // between two looks counts as Confirmed, not Died.
  if (!record || record->version != version) return WatchOutcome::Confirmed;
  // Comes before the deadline, so a program that is gone when time runs out gives Died, and
  // TimedOut implies one still alive.
  if (!program_alive) return WatchOutcome::Died;
  if (deadline_passed) return WatchOutcome::TimedOut;
  return WatchOutcome::Waiting;
}

Result<ReadTrial> read_trial_record(const platform::Path& executable) {
  auto text = read_small_file(trial_record_for(executable));
  if (!text.ok()) {
    if (text.error().kind == IoErrorKind::NotFound) return ReadTrial{};
    return core_error_from_io("lecture de l'essai de la mise à jour", text.error());
  }
  std::optional<TrialRecord> record = parse_trial_record(text.value());
  // Taken before the move on the next line.
  const bool unreadable = !record.has_value();
  return ReadTrial{std::move(record), unreadable};
}

Status<CoreError> write_trial_record(const platform::Path& executable, const TrialRecord& record) {
  if (auto written = write_atomic(trial_record_for(executable), trial_record_text(record)); !written.ok()) {
    return core_error_from_io("enregistrement de l'essai de la mise à jour", written.error());
  }
  return Status<CoreError>::success();
}

Status<CoreError> remove_trial_record(const platform::Path& executable) {
  platform::Platform& platform = platform::current();
  auto removed = platform.remove_file(trial_record_for(executable));
  if (!removed.ok() && removed.error().kind != IoErrorKind::NotFound) {
    return core_error_from_io("fin de l'essai de la mise à jour", removed.error());
  }
  // Reached even when the record was already absent, because an earlier removal may have been
  // interrupted before its flush.
  if (auto synced = platform.sync_dir(executable.parent_path()); !synced.ok()) {
    return core_error_from_io("fin de l'essai de la mise à jour", synced.error());
  }
  return Status<CoreError>::success();
}

std::vector<RefusedUpdate> read_refused_updates(const platform::Path& executable) {
  auto text = read_small_file(refused_updates_for(executable));
  return text.ok() ? parse_refused_updates(text.value()) : std::vector<RefusedUpdate>{};
}

bool is_refused_update(const platform::Path& executable, std::string_view version) {
  const auto refused = read_refused_updates(executable);
  // Versions are compared as exact text: a refused "1.2" does not match "1.2.0".
  return std::any_of(refused.begin(), refused.end(), [&](const RefusedUpdate& r) { return r.version == version; });
}

Status<CoreError> refuse_update(const platform::Path& executable, std::string_view version, std::string_view reason) {
  std::vector<RefusedUpdate> refused = read_refused_updates(executable);
  const bool known =
      std::any_of(refused.begin(), refused.end(), [&](const RefusedUpdate& r) { return r.version == version; });
  // Success here lets a repeated rollback pass this step and go on to the rename.
  if (known) return Status<CoreError>::success();
  refused.push_back({std::string(version), std::string(reason), false});
  return write_refused_updates(executable, refused);
}

std::vector<RefusedUpdate> take_unreported_refusals(const platform::Path& executable) {
  std::vector<RefusedUpdate> refused = read_refused_updates(executable);
  std::vector<RefusedUpdate> unreported;
  for (RefusedUpdate& entry : refused) {
    if (entry.reported) continue;
    // Copied before the flag changes, so the returned entries still have reported = false while
    // the list written back has true.
    unreported.push_back(entry);
    entry.reported = true;
  }
  // A failed write only means the same lines again at the next start.
  if (!unreported.empty()) (void)write_refused_updates(executable, refused);
  return unreported;
}

Status<CoreError> roll_back_trial(const platform::Path& executable, std::string_view version, std::string_view reason) {
  platform::Platform& platform = platform::current();
  const platform::Path previous = old_program_for(executable);
  // Looked up before the refusal is written, so that without a previous program the version is not
  // marked refused.
  if (auto there = platform.symlink_metadata(previous); !there.ok()) {
    return core_error_from_io("retour au programme précédent", there.error());
  }
  // Refused first: a crash after the rename must not let the version come back.
  if (auto refused = refuse_update(executable, version, reason); !refused.ok()) return refused;
  // The rename uses up the old program's name, so this step cannot run twice. After a crash just
  // past it, a start of 1.9 finds a record for 2.0, and decide_at_start answers ClearRecord.
  if (auto renamed = platform.rename_replace(previous, executable); !renamed.ok()) {
    return core_error_from_io("retour au programme précédent", renamed.error());
  }
  if (auto synced = platform.sync_dir(executable.parent_path()); !synced.ok()) {
    return core_error_from_io("retour au programme précédent", synced.error());
  }
  return remove_trial_record(executable);
}

}  // namespace qm::updater
