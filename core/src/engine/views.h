// The page's views of the engine's state: a game's view, a task's view, the network status,
// the list of games a snapshot covers and the catalog snapshot itself.
//
// Every builder reads the state only; the caller holds the engine lock for the whole build,
// so a view is a consistent picture of one moment. Members are in the order listed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace qm {

// {"game_id", "state", "installed", "task"}. "state" is the first of: the phase of the game's
// task ("queued", "paused", "verifying", "installing", "downloading"; any other phase text
// reads "queued"); "running"; for an installed game "revoked", "broken", "update_available"
// or "installed"; for another "failed" (last outcome failed), "unavailable" (no current
// release, or a revoked one) or "not_installed". "task" is the game's task with its runner
// entry, else its last outcome, else null.
GameView game_view(const EngineState& state, std::string_view game_id);

// The twelve members: "game_id", "release_id", "version", "kind", "phase", "bytes_done",
// "bytes_total", "speed_bps" (the smoothed speed cut to a whole number; 0 without a runner
// entry), "eta_seconds" (null without one), "error", "created_at", "updated_at".
TaskView task_view(const Task& task, const JobControl* control);

// The game's security record lists the revision as revoked, or the applied catalog's revoked
// revisions of that game do.
bool is_revision_revoked(const EngineState& state, std::string_view game_id, std::uint64_t revision);

// {"online", "last_sync_at" (text or null)}.
NetStatus net_status_view(const EngineState& state);

// The applied catalog's game ids in catalog order, then every game it does not list that is
// installed or has a task in the queue, in id order.
std::vector<std::string> listed_game_ids(const EngineState& state);

// {"catalog" (the applied document or null), "net", "games" (a view per listed game id)}.
CatalogSnapshot catalog_snapshot(const EngineState& state);

// {"game_id", "release_id", "version", "revision", "install_dir", "size_bytes",
// "installed_at", "last_played_at"}.
JsonValue installed_info(const InstalledGame& game);

}  // namespace qm
