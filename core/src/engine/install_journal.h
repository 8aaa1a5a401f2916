// The swap journal of the install job and of the uninstall, and how the engine's opening
// settles what a crash left behind.
//
// A game's folder, its installed-file record and library.json cannot change together. The job
// therefore writes "<data>/Config/journal/<game id>.json" (save_json: the file, then a ".bak"
// copy) before it moves anything, and the journal names the three folders involved:
//   "target"   <root>/Games/<game id>, the folder library.json names
//   "trash"    <root>/Games/.trash/<game id>-<unique>, where the previous folder goes aside
//   "staging"  <root>/Games/.staging/<game id>-<unique>, the new version ("" for an uninstall)
// (<unique> ends in "@<owner>", naming the data folder: job_folder_name below.)
// with its stage:
//   "swap"       the previous folder may be aside and the new one may be in place, but
//                library.json may not name the new version yet;
//   "recorded"   library.json names the new version: only leftovers remain;
//   "uninstall"  the folder goes to the trash; library.json may still name the game.
// Two more members let the opening decide from the disk alone which side won:
//   "release_id"       the release being installed;
//   "previous_record"  the installed-file record the previous folder had (null: none), put
//                      back when the previous folder is.
//
// The commit point is the save of library.json. A "swap" journal whose target library.json
// already names with the journal's release is settled as "recorded"; otherwise the previous
// folder comes back (and a new folder nobody records goes). An "uninstall" journal whose game
// library.json no longer names is finished; otherwise the folder comes back. So after any
// crash library.json and the Games folder agree. Settling is safe to repeat: a crash while
// settling is settled again at the next opening.
//
// The main file wins over its ".bak" copy (the copy may lag one stage behind); both go once
// the game is settled. When the previous folder cannot be put back, the journal and the trash
// stay: they are the only way back to it.
//
// A journal is trusted only for the folders this library would use for the game. For the game
// id that ends "target", there must be one root R, either the root library.json records the
// game under (its install folder is "<R>/Games/<id>" and R is one of library.json's roots) or
// the library root in effect, such that "target" is exactly "<R>/Games/<id>", "trash" is
// "<R>/Games/.trash/<id>-<something>" and "staging" is "<R>/Games/.staging/<id>-<something>"
// (or "" for an uninstall). Any other journal is deleted, main file and copy, and no folder is
// touched.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/data_folder_owner.h"
#include "engine/root_locks.h"
#include "fsutil/fsutil.h"
#include "json/json.h"
#include "store/store.h"

namespace qm {

inline constexpr std::string_view kJournalStageUninstall = "uninstall";

struct InstallJournal {
  std::string stage;
  Path target;
  Path trash;
  Path staging;
  std::optional<std::string> release_id;
  // Present when the journal says what the previous record was; the inner nothing means the
  // game had no record.
  std::optional<std::optional<JsonValue>> previous_record;
};

// {"stage", "target", "trash", "staging", then "release_id" and "previous_record" when known}.
JsonValue swap_record(const InstallJournal& journal);
// Nothing unless the four paths and the stage are strings; the two later members are read
// when they have their types.
std::optional<InstallJournal> install_journal_from_json(const JsonValue& value);

// Deletes the journal's ".bak" copy, then the journal, so that a crash in between leaves the
// newer of the two. Failures are returned (the first one).
IoStatus remove_install_journal(const Path& journal);

// What became of one journal.
enum class JournalFate {
  Settled,  // the game's folders agree with library.json; the journal is gone
  Waits,    // its library root is not in place, or another launcher holds it
  Kept,     // the previous folder could not be put back: the journal is the only way to it
};
struct JournalSettling {
  JournalFate fate = JournalFate::Settled;
  std::string trash;  // the trash folder that must stay (Waits, Kept)
};

// Settles the journal "<data>/Config/journal/<id>.json" (or its ".bak" copy) as the opening
// does, with the library as library.json holds it and `current_root` the library root in
// effect. A journal that cannot be read or that names other folders than this library's
// (see above) is deleted, main file and copy, and no folder is touched. When `held` is given,
// a journal whose root this engine does not hold waits, as does one whose root is not in
// place; a waiting or kept journal and its trash stay untouched.
JournalSettling settle_install_journal(const Path& data_dir, const Path& journal, const LibraryState& library,
                                       const Path& current_root, const LibraryRootLocks* held);

// The library root whose folders the journal (or its ".bak" copy) names, when it is one this
// library's jobs could have written; nothing otherwise.
std::optional<Path> install_journal_root(const Path& journal, const LibraryState& library, const Path& current_root);

// For the engine's opening, with the library as loaded from disk and `current_root` the
// library root in effect: settles every journal of "<data>/Config/journal". Returns the trash
// folders that must stay (a previous folder that could not be put back, or a journal that
// waits), which the clean-up of the trash then leaves alone. A journal whose root is not in
// place, or, when `held` is given, not held by this engine (another launcher works there),
// waits. Never fails.
std::set<std::string> replay_install_journals(const Path& data_dir, const LibraryState& library,
                                              const Path& current_root, const LibraryRootLocks* held = nullptr);

// The name of a job's folder in a library's staging or trash for the game:
// "<game id>-<unique>@<owner>", where <owner> names the data folder whose journals may need
// it (data_folder_owner, the same for one data folder whatever happens to it on disk). Two
// launchers may share one library (two data folders naming it); after a crash the folder must
// outlive the other launcher's start-up until its own launcher comes back and settles its
// journal.
std::string job_folder_name(std::string_view game_id, const Path& data_dir);

// Empties "<root>/Games/.staging" and "<root>/Games/.trash" (every entry, files and folders),
// except the trash folders in `keep` and the entries another data folder owns (a name ending
// in "@<owner>" with another owner than `owner`); the two folders themselves stay. Errors are
// ignored.
void clean_staging_and_trash(const Path& root, const std::set<std::string>& keep, std::string_view owner);

// Deletes the files of "<root>/Downloads" last written more than seven days before `now`
// (nanoseconds since 1970) whose release id (the name up to its first ".") is not in
// `needed`. Folders and entries dated in the future stay; errors are ignored.
void delete_stale_downloads(const Path& root, const std::set<std::string>& needed, unsigned __int128 now);

}  // namespace qm
