#include "engine/task_queue.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/download.h"
#include "engine/tasks.h"
#include "engine/views.h"
#include "ids/ids.h"
#include "log/log.h"
#include "telemetry/telemetry.h"

namespace qm {
namespace {

bool phase_is(const Task& task, TaskPhase phase) { return task.phase == task_phase_text(phase); }

void set_phase(Task& task, TaskPhase phase) { task.phase = std::string(task_phase_text(phase)); }

// Removes the first task of the game from the list and returns it; nothing when none.
std::optional<Task> take_task(EngineState& state, std::string_view game_id) {
  for (auto it = state.tasks.begin(); it != state.tasks.end(); ++it) {
    if (it->game_id == game_id) {
      Task task = std::move(*it);
      state.tasks.erase(it);
      return task;
    }
  }
  return std::nullopt;
}

const CatalogRelease* catalog_release(const EngineState& state, std::string_view game_id) {
  if (!state.catalog) return nullptr;
  auto it = state.catalog->releases.find(std::string(game_id));
  return it == state.catalog->releases.end() ? nullptr : &it->second;
}

bool security_revokes(const EngineState& state, std::string_view game_id, std::uint64_t revision) {
  auto it = state.library.security.find(std::string(game_id));
  if (it == state.library.security.end()) return false;
  for (std::uint64_t revoked : it->second.revoked) {
    if (revoked == revision) return true;
  }
  return false;
}

// The first queued task the worker may run now: one the user asked for, or an automatic
// update whose game is not running (it waits until the game ends; a user's task does not,
// the job itself waits before the swap).
const Task* next_runnable(const EngineState& state) {
  for (const Task& task : state.tasks) {
    if (!phase_is(task, TaskPhase::Queued)) continue;
    if (task.is_auto && state.running.find(task.game_id) != state.running.end()) continue;
    return &task;
  }
  return nullptr;
}

// A statistics event due after an outcome, sent once the lock is released.
struct DueTelemetry {
  std::string_view type;
  std::string game_id;
  std::string release_id;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string_view> category;
};

JobOutcome run_guarded(const EngineHandle& engine, const Task& task, const std::shared_ptr<ControlByte>& control) {
  try {
    return engine->run_job(engine, task.game_id, task.kind, control);
  } catch (...) {
    // A job that dies must not take the worker with it, nor leave the task looking alive.
    return JobOutcome::failed(core_error_new(ErrorCode::Unknown, "opération interrompue"));
  }
}

}  // namespace

std::string failed_task_log_line(std::string_view game_id, const CoreError& error) {
  std::string line = "tâche en échec (";
  line += game_id;
  line += ") : ";
  line += core_error_display(error);
  return line;
}

Result<GameView> request_install(Engine& engine, std::string_view game_id) {
  if (Status<CoreError> valid = check_game_id(game_id); !valid.ok()) return valid.error();

  EngineLock lock(engine);
  EngineState& state = lock.state();
  if (Task* task = state.find_task(game_id)) {
    if (phase_is(*task, TaskPhase::Paused)) {
      set_phase(*task, TaskPhase::Queued);
      task->updated_at = format_utc(unix_now());
    } else if (JobControl* runner = state.find_runner(game_id); runner != nullptr && !state.stop) {
      // A pause or cancel the running job has not acted on yet is taken back: the job goes
      // on, or is queued again if it stopped all the same (run_task_and_record).
      runner->control->exchange(static_cast<std::uint8_t>(JobControlValue::Run));
      runner->last_request = JobControlValue::Run;
    }
  } else {
    // An uninstall removing the game's folder, or a library move copying every game folder,
    // must not have a job writing into the library meanwhile.
    if (state.uninstalling.count(game_id) != 0 || state.moving) {
      return core_error_new(ErrorCode::Busy, "une opération est en cours pour ce jeu");
    }
    const bool installed = state.library.games.count(std::string(game_id)) != 0;
    if (installed && state.running.find(game_id) != state.running.end()) {
      return core_error_new(ErrorCode::GameRunning, "le jeu est en cours d'exécution");
    }
    const CatalogRelease* release = catalog_release(state, game_id);
    if (release == nullptr) return core_error_new(ErrorCode::Server, "aucune version disponible pour ce jeu");
    if (security_revokes(state, game_id, release->revision)) {
      return core_error_new(ErrorCode::Revoked, "cette version a été retirée pour raison de sécurité");
    }
    TaskKind kind = !installed                         ? TaskKind::Install
                    : state.broken.count(game_id) != 0 ? TaskKind::Repair
                                                       : TaskKind::Update;
    if (auto outcome = state.outcomes.find(game_id); outcome != state.outcomes.end()) state.outcomes.erase(outcome);
    state.tasks.push_back(new_task(*release, kind, false));
  }
  save_task_list(engine, state);
  GameView view = game_view(state, game_id);
  lock.emit(EngineEvent::game_changed(view));
  lock.unlock();
  engine.notify_worker();
  return view;
}

Result<GameView> control_task(Engine& engine, std::string_view game_id, JobControlValue value) {
  if (Status<CoreError> valid = check_game_id(game_id); !valid.ok()) return valid.error();

  EngineLock lock(engine);
  EngineState& state = lock.state();
  Task* task = state.find_task(game_id);
  if (task == nullptr || value == JobControlValue::Run) return game_view(state, game_id);

  if (JobControl* runner = state.find_runner(game_id)) {
    // The running job reacts at its next check; the worker records what it returns.
    runner->control->exchange(static_cast<std::uint8_t>(value));
    runner->last_request = value;
  } else if (value == JobControlValue::Cancel) {
    Task record = *take_task(state, game_id);
    remove_partial_download(library_root(state, engine.config()), record.release_id);
    set_phase(record, TaskPhase::Cancelled);
    state.outcomes.insert_or_assign(record.game_id, std::move(record));
  } else {
    set_phase(*task, TaskPhase::Paused);
  }
  save_task_list(engine, state);
  GameView view = game_view(state, game_id);
  lock.emit(EngineEvent::game_changed(view));
  return view;
}

void queue_auto_updates(Engine& engine) {
  {
    EngineLock lock(engine);
    EngineState& state = lock.state();
    if (!state.settings.auto_update_games || !state.catalog || state.moving) return;

    std::vector<Task> added;
    for (const auto& [game_id, game] : state.library.games) {  // ascending game id
      const CatalogRelease* release = catalog_release(state, game_id);
      if (release == nullptr || security_revokes(state, game_id, release->revision)) continue;
      if (release->revision <= game.revision || state.find_task(game_id) != nullptr) continue;
      if (state.uninstalling.count(game_id) != 0) continue;  // its folder is going away
      added.push_back(new_task(*release, TaskKind::Update, true));
    }
    for (Task& task : added) state.tasks.push_back(std::move(task));
    save_task_list(engine, state);
    for (const Task& task : state.tasks) lock.emit(EngineEvent::game_changed(game_view(state, task.game_id)));
  }
  engine.notify_worker();
}

void run_task_and_record(const EngineHandle& engine, const Task& task, const std::shared_ptr<ControlByte>& control) {
  JobOutcome outcome = run_guarded(engine, task, control);
  const Path root = library_root_locked(*engine);

  std::optional<DueTelemetry> due;
  {
    EngineLock lock(*engine);
    EngineState& state = lock.state();
    // Only this job's entry: a runner of a newer job for the game is not ours to remove.
    std::optional<JobControlValue> last_request;
    if (JobControl* runner = state.find_runner(task.game_id); runner != nullptr && runner->control == control) {
      last_request = runner->last_request;
      state.runners.erase(task.game_id);
    }
    Task* current = state.find_task(task.game_id);
    if (current == nullptr) return;  // cancelled meanwhile: nothing to record
    // A job stopped by a pause or a cancel ends as the last request says: a resume (or an
    // install request) that came after it queues the task again.
    bool queue_again = false;
    const bool stopped = outcome.kind == JobOutcome::Kind::Paused || outcome.kind == JobOutcome::Kind::Cancelled;
    if (stopped && last_request) {
      queue_again = *last_request == JobControlValue::Run;
      if (*last_request == JobControlValue::Pause) outcome.kind = JobOutcome::Kind::Paused;
      if (*last_request == JobControlValue::Cancel) outcome.kind = JobOutcome::Kind::Cancelled;
    }

    if (queue_again || outcome.kind == JobOutcome::Kind::Paused) {
      set_phase(*current, queue_again ? TaskPhase::Queued : TaskPhase::Paused);
      current->updated_at = format_utc(unix_now());
    } else {
      Task record = *take_task(state, task.game_id);
      switch (outcome.kind) {
        case JobOutcome::Kind::Cancelled:
          remove_partial_download(root, record.release_id);
          set_phase(record, TaskPhase::Cancelled);
          break;
        case JobOutcome::Kind::Failed: {
          CoreError error = outcome.error.value_or(core_error_new(ErrorCode::Unknown, "opération interrompue"));
          log::warn(log::kEngine, failed_task_log_line(record.game_id, error));
          due = DueTelemetry{kTelemetryDownloadFailed, record.game_id, record.release_id, std::nullopt,
                             telemetry_error_category(error.code)};
          set_phase(record, TaskPhase::Failed);
          record.error = std::move(error);
          record.updated_at = format_utc(unix_now());
          break;
        }
        case JobOutcome::Kind::Done:
        default:
          due = DueTelemetry{kTelemetryDownloadCompleted, record.game_id, record.release_id, outcome.archive_size,
                             std::nullopt};
          // The archive's size over itself: the last phase counted unpacked bytes.
          record.bytes_done = record.bytes_total = outcome.archive_size;
          set_phase(record, TaskPhase::Completed);
          record.updated_at = format_utc(unix_now());
          break;
      }
      state.outcomes.insert_or_assign(record.game_id, std::move(record));
    }
    save_task_list(*engine, state);
    lock.emit(EngineEvent::game_changed(game_view(state, task.game_id)));
  }
  if (due) {
    send_telemetry(engine->config().service_base, engine->transport(), due->type, due->game_id, due->release_id,
                   due->bytes, due->category);
  }
}

// The handle is the thread's own reference to the engine, dropped as the loop returns and so
// before the thread reports its end (Engine::start_thread).
// NOLINTNEXTLINE(performance-unnecessary-value-param): by value to own it, see above
void task_worker_loop(EngineHandle engine) {
  for (;;) {
    Task task;
    std::shared_ptr<ControlByte> control;
    {
      EngineLock lock(*engine);
      if (lock->stop) return;
      const Task* next = nullptr;
      while ((next = next_runnable(lock.state())) == nullptr) {
        engine->worker_wake_.wait_for(lock.native(), engine->tuning().worker_wait);
        if (lock->stop) return;
      }
      task = *next;
      JobControl runner;
      runner.last_emit = runner.last_save = engine->monotonic_now();
      control = runner.control;
      lock->runners.insert_or_assign(task.game_id, std::move(runner));
    }
    run_task_and_record(engine, task, control);
  }
}

}  // namespace qm
