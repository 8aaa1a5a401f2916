/*
 * Converts task kinds and phases to their stored texts, reads phases back, builds new queued
 * records, and moves a listed task to another phase. A phase change edits the record, saves the
 * list and emits the view within one hold of the engine lock.
 */
#include "engine/tasks.h"

#include <array>
#include <string>

#include "engine/views.h"
#include "ids/ids.h"

namespace qm {
namespace {

// Both tables are indexed by the enum's numeric value, so their order must match TaskKind and
// TaskPhase; an enumerator inserted without its text here would shift the ones after it.
constexpr std::array<std::string_view, 3> kKindTexts = {"install", "update", "repair"};
constexpr std::array<std::string_view, 8> kPhaseTexts = {
    "queued", "downloading", "verifying", "installing", "paused", "completed", "failed", "cancelled",
};

}  // namespace

std::string_view task_kind_text(TaskKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

std::string_view task_phase_text(TaskPhase phase) { return kPhaseTexts[static_cast<std::size_t>(phase)]; }

std::optional<TaskPhase> task_phase_from_text(std::string_view text) {
  // The matching index is itself the enum value: "paused" sits at 4, which is TaskPhase::Paused.
  // The comparison is exact, case included.
  for (std::size_t i = 0; i < kPhaseTexts.size(); ++i) {
    if (kPhaseTexts[i] == text) return static_cast<TaskPhase>(i);
  }
  return std::nullopt;
}

Task new_task(const CatalogRelease& release, TaskKind kind, bool is_auto) {
  Task task;
  task.game_id = release.game_id;
  task.release_id = release.release_id;
  task.version = release.version;
  task.kind = std::string(task_kind_text(kind));
  task.phase = std::string(task_phase_text(TaskPhase::Queued));
  task.bytes_done = 0;
  task.bytes_total = release.size;
  task.created_at = format_utc(unix_now());
  // Copied, because a second clock reading could differ from the first.
  task.updated_at = task.created_at;
  task.is_auto = is_auto;
  return task;
}

void set_task_phase(Engine& engine, std::string_view game_id, TaskPhase phase, std::uint64_t bytes_done,
                    std::uint64_t bytes_total) {
  EngineLock lock(engine);
  if (Task* task = lock->find_task(game_id)) {
    task->phase = std::string(task_phase_text(phase));
    task->bytes_done = bytes_done;
    task->bytes_total = bytes_total;
    task->updated_at = format_utc(unix_now());
  }
  save_task_list(engine, lock.state());
  lock.emit(EngineEvent::game_changed(game_view(lock.state(), game_id)));
}

}  // namespace qm
