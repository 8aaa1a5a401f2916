// Task records and their phases.
//
// A task is one queued or active install, update or repair, held in the engine's ordered task
// list (what tasks.json stores). Its kind is fixed when it is made; its phase moves as the job
// runs. The list holds only the first five phases; "completed", "failed" and "cancelled" exist
// only in the engine's last-outcome records, one per game.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "catalog/catalog_types.h"
#include "engine/engine.h"
#include "store/store.h"

namespace qm {

enum class TaskKind : std::uint8_t { Install, Update, Repair };

// "install", "update", "repair".
std::string_view task_kind_text(TaskKind kind);

enum class TaskPhase : std::uint8_t {
  Queued,
  Downloading,
  Verifying,
  Installing,
  Paused,
  Completed,
  Failed,
  Cancelled,
};

// "queued", "downloading", "verifying", "installing", "paused", "completed", "failed",
// "cancelled".
std::string_view task_phase_text(TaskPhase phase);
// The phase a text names, or nothing for any other text (tasks.json may hold anything).
std::optional<TaskPhase> task_phase_from_text(std::string_view text);

// A new "queued" task for the release: its game id, release id and version, that kind,
// 0 bytes done of the release's archive size, no error, created_at and updated_at both the
// present UTC time (one text), and the given automatic flag.
Task new_task(const CatalogRelease& release, TaskKind kind, bool is_auto);

// Under the engine lock: the game's first task gets the phase, both counts and updated_at
// now (no task: nothing changes); tasks.json is saved either way; the game's view is queued
// as GameChanged and delivered after the lock is released.
void set_task_phase(Engine& engine, std::string_view game_id, TaskPhase phase, std::uint64_t bytes_done,
                    std::uint64_t bytes_total);

}  // namespace qm
