// Task requests and the queue worker.
//
// Installs, updates and repairs come into the task list from the page (request_install,
// which also resumes a paused task) and from the automatic update pass; the page pauses and
// cancels them with control_task. The worker ("qm-travail") takes the first eligible queued
// task, runs the install job with the engine lock released, and records its outcome: the
// task leaves the list for the game's last-outcome record (or stays "paused"), a log line and
// a statistics event go out, and the game's final view is emitted.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "fsutil/job_control.h"

namespace qm {

// Queues an install, update or repair of the game's current catalog release, or resumes its
// paused task. A task whose job is running gets its control byte set back to run (a pause or
// cancel asked just before is taken back: the last request wins); a task in any other phase
// is left alone. Errors, with nothing changed:
// invalid_path (bad id), game_running (installed, running and without a task), server
// "aucune version disponible pour ce jeu" (no catalog or no release), revoked. Saves
// tasks.json, wakes the worker and emits the view it returns.
Result<GameView> request_install(Engine& engine, std::string_view game_id);

// Pause (JobControlValue::Pause) or cancel (JobControlValue::Cancel) the game's first task.
// A running job only gets the value in its control byte (and the request is noted, so that
// the worker honours the last one when the job ends); a waiting task is paused, or
// removed with its partial download and recorded as "cancelled". A game without a task gets
// its unchanged view, nothing saved or emitted.
Result<GameView> control_task(Engine& engine, std::string_view game_id, JobControlValue value);

// With "auto_update_games" on and a catalog applied: an automatic "update" task for every
// installed game, in id order, whose catalog release is newer, not revoked and has no task
// yet. Saves tasks.json (also when nothing was added), emits the view of the game of every
// task in the list, and wakes the worker.
void queue_auto_updates(Engine& engine);

// The second half of one pass of the worker, after it put the runner entry for the task's
// game (holding `control`) and released the lock: runs the job for `task` (a copy), then
// records its outcome (a job stopped by a pause or cancel ends as the last request made while
// it ran says: paused, cancelled, or queued again after a resume), sends the statistics event and emits the game's
// final view. A job that throws counts as failed with "unknown" "opération interrompue".
void run_task_and_record(const EngineHandle& engine, const Task& task, const std::shared_ptr<ControlByte>& control);

// The text of the worker's warning for a failed task: "tâche en échec (<game>) : <error>".
std::string failed_task_log_line(std::string_view game_id, const CoreError& error);

}  // namespace qm
