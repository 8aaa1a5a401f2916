// The install, update and repair job: the whole work behind one task, run by the queue worker
// on its own thread with the engine lock released.
//
// The three kinds run the same steps: prove the catalog's current release (signature,
// identity, rollback, revocation, minimum launcher version), download its archive with
// resume and retries, check its SHA-256 and ZIP structure, extract it into a staging folder,
// check the game's executable, wait while the game runs, carry the files the game wrote into
// its previous folder over to the new one (player_files.h), swap the new folder into place
// under a journal, then write the installed-file record and the library record. Every failure
// leaves the previous version of the game in place.
//
// An installed game is updated in the library its folder is recorded in ("<root>/Games/<id>"
// for one of the library's roots), with that library's staging and trash folders, also after
// the library folder was changed without moving the games; only the download goes to the
// library in effect. A game recorded elsewhere (a hand-edited library.json) is installed into
// the library in effect. Both libraries must be in place (store.h, require_library_root)
// before anything is sent or downloaded, else the job fails with the missing-library error
// and writes nothing; the job makes only the folders beneath their roots, one level each.
// The job then holds both roots (root_locks.h) until it ends: a root another launcher holds
// fails it with busy, before anything is downloaded. Just before the swap the staged folder
// is checked against what was extracted (every file there, at its size); a mismatch fails
// the job with the previous version and the player's files in place.
//
// Before anything else, a journal of the game that still waits is settled, or the job fails
// with its refusal (waiting_journal.h). A game folder "<root>/Games/<id>" that library.json
// does not record (another launcher's on a shared library, a leftover) is never carried
// from, set aside or replaced: the job fails with foreign_game_folder_error (install_records.h)
// before anything is downloaded, and again just before the swap should it appear meanwhile.
#pragma once

#include <memory>
#include <string>

#include "fsutil/job_control.h"

namespace qm {

class Engine;
struct JobOutcome;

// Runs the job for the first task of `game_id` in the task list. `kind` is the task's kind
// ("install", "update" or "repair": the steps are the same, it only names the work in logs).
// `control` is the job's control byte, shared with the runner entry: the download stops on
// pause or cancel, the hashing, extraction and the wait for a running game on cancel only.
// Never throws; never changes the task list except through the phase and progress updates
// and the task's release fields.
JobOutcome run_install_job(const std::shared_ptr<Engine>& engine, const std::string& game_id, const std::string& kind,
                           const std::shared_ptr<ControlByte>& control);

}  // namespace qm
