/*
 * Turns the engine's in-memory state into the JSON values handed to callers: one game, one task,
 * the network status, or a snapshot of the whole catalog. The builders only read a const
 * EngineState and take no lock, so the caller holds the engine lock around them; the two functions
 * at the end take it themselves. A game's view is one state word plus its installed record and
 * task, and the word comes from the first source that applies: a current task, a running game, the
 * library entry, then the last outcome and the catalog.
 */
#include "engine/views.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "engine/tasks.h"

namespace qm {
namespace {

JsonValue text(std::string_view value) { return json_string(value); }
JsonValue number(std::uint64_t value) { return JsonValue::unsigned_int(value); }

// The smoothed speed as a whole number of bytes per second: truncated toward zero, negative
// and NaN as 0, beyond the unsigned 64-bit range as its maximum.
std::uint64_t whole_speed(double speed) {
  // Written as a negated test because every comparison with NaN is false: `speed <= 0.0` would let
  // NaN through to the cast.
  if (!(speed > 0.0)) return 0;
  // The bound is 2^64, the first double past the range; casting it or anything larger to a 64-bit
  // integer is undefined behaviour, so it is caught before the cast.
  if (speed >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(speed);
}

// The state word a task's phase gives: the five phases the list holds, anything else reads
// "queued" (a hand-edited or older tasks.json may hold any text).
std::string_view task_state(const Task& task) {
  std::optional<TaskPhase> phase = task_phase_from_text(task.phase);
  // An unknown text becomes Queued here and ends in the default branch, so `*phase` below is
  // reached only when the optional holds a value.
  switch (phase.value_or(TaskPhase::Queued)) {
    case TaskPhase::Paused:
    case TaskPhase::Verifying:
    case TaskPhase::Installing:
    case TaskPhase::Downloading: return task_phase_text(*phase);
    default: return task_phase_text(TaskPhase::Queued);
  }
}

// The pointer leads into the state's catalog, so it must not be kept once the engine lock is
// released. Null means no catalog or no release listed for the game.
const CatalogRelease* current_release(const EngineState& state, std::string_view game_id) {
  if (!state.catalog) return nullptr;
  auto it = state.catalog->releases.find(std::string(game_id));
  return it == state.catalog->releases.end() ? nullptr : &it->second;
}

// The order sets the precedence: a revoked revision hides a broken mark, which hides an update.
// With revision 3 installed and 5 in the catalog the word is "update_available", but if 5 is
// itself revoked it stays "installed"; an equal or lower catalog revision offers nothing.
std::string_view installed_state(const EngineState& state, const InstalledGame& game) {
  if (is_revision_revoked(state, game.game_id, game.revision)) return "revoked";
  if (state.broken.count(game.game_id) != 0) return "broken";
  const CatalogRelease* release = current_release(state, game.game_id);
  if (release != nullptr && release->revision > game.revision &&
      !is_revision_revoked(state, game.game_id, release->revision)) {
    return "update_available";
  }
  return "installed";
}

// A failed last outcome wins over the catalog, so the game reads "failed" even when no release is
// listed any more. Other outcomes fall through to what the catalog offers.
std::string_view absent_state(const EngineState& state, std::string_view game_id) {
  auto outcome = state.outcomes.find(game_id);
  if (outcome != state.outcomes.end() && outcome->second.phase == task_phase_text(TaskPhase::Failed)) {
    return "failed";
  }
  const CatalogRelease* release = current_release(state, game_id);
  if (release == nullptr || is_revision_revoked(state, game_id, release->revision)) return "unavailable";
  return "not_installed";
}

}  // namespace

JsonValue installed_info(const InstalledGame& game) {
  return json_object({
      {"game_id", text(game.game_id)},
      {"release_id", text(game.release_id)},
      {"version", text(game.version)},
      {"revision", number(game.revision)},
      {"install_dir", text(path_text(game.install_dir))},
      {"size_bytes", number(game.size_bytes)},
      {"installed_at", text(game.installed_at)},
      {"last_played_at", game.last_played_at ? text(*game.last_played_at) : JsonValue::null()},
  });
}

// `control` carries the live figures and may be null, as for a finished task: speed is then 0 and
// the ETA null. "phase" is the task's raw text, whereas the game's state word maps unknown phases
// to "queued".
TaskView task_view(const Task& task, const JobControl* control) {
  JsonValue eta = JsonValue::null();
  if (control != nullptr && control->eta) eta = number(*control->eta);
  return json_object({
      {"game_id", text(task.game_id)},
      {"release_id", text(task.release_id)},
      {"version", text(task.version)},
      {"kind", text(task.kind)},
      {"phase", text(task.phase)},
      {"bytes_done", number(task.bytes_done)},
      {"bytes_total", number(task.bytes_total)},
      {"speed_bps", number(control != nullptr ? whole_speed(control->speed_ema) : 0)},
      {"eta_seconds", std::move(eta)},
      {"error", task.error ? core_error_to_json(*task.error) : JsonValue::null()},
      {"created_at", text(task.created_at)},
      {"updated_at", text(task.updated_at)},
  });
}

// Either source is enough: the library's own list applies even with no catalog loaded, and a
// catalog that does not list a revision does not lift a revocation the library holds.
bool is_revision_revoked(const EngineState& state, std::string_view game_id, std::uint64_t revision) {
  auto security = state.library.security.find(std::string(game_id));
  if (security != state.library.security.end()) {
    const auto& revoked = security->second.revoked;
    if (std::find(revoked.begin(), revoked.end(), revision) != revoked.end()) return true;
  }
  if (state.catalog) {
    auto listed = state.catalog->revoked.find(std::string(game_id));
    if (listed != state.catalog->revoked.end() &&
        std::find(listed->second.begin(), listed->second.end(), revision) != listed->second.end()) {
      return true;
    }
  }
  return false;
}

GameView game_view(const EngineState& state, std::string_view game_id) {
  auto installed_game = state.library.games.find(std::string(game_id));
  const InstalledGame* installed = installed_game == state.library.games.end() ? nullptr : &installed_game->second;

  std::string_view word;
  JsonValue task = JsonValue::null();
  if (const Task* current = state.find_task(game_id)) {
    word = task_state(*current);
    task = task_view(*current, state.find_runner(game_id));
  } else {
    if (state.running.find(game_id) != state.running.end()) {
      word = "running";
    } else if (installed != nullptr) {
      word = installed_state(state, *installed);
    } else {
      word = absent_state(state, game_id);
    }
    // The last finished task is shown only when no current one exists. After a failed update of an
    // installed game, the word can still be "installed" while this task carries the error.
    if (auto outcome = state.outcomes.find(game_id); outcome != state.outcomes.end()) {
      task = task_view(outcome->second, nullptr);
    }
  }
  return json_object({
      {"game_id", text(game_id)},
      {"state", text(word)},
      {"installed", installed != nullptr ? installed_info(*installed) : JsonValue::null()},
      {"task", std::move(task)},
  });
}

NetStatus net_status_view(const EngineState& state) {
  return json_object({
      {"online", JsonValue::boolean(state.online)},
      {"last_sync_at", state.last_sync_at ? text(*state.last_sync_at) : JsonValue::null()},
  });
}

std::vector<std::string> listed_game_ids(const EngineState& state) {
  std::vector<std::string> ids;
  // These views point at strings owned by the state, not at the copies in `ids`, which move when
  // the vector grows.
  std::set<std::string_view> seen;
  if (state.catalog) {
    for (const std::string& id : state.catalog->game_ids) {
      if (seen.insert(id).second) ids.push_back(id);
    }
  }
  // A game the catalog no longer lists still matters to the player while the library holds it
  // or the engine holds a task for it (a paused first install of a withdrawn game can still be
  // resumed or cancelled): those follow, in id order.
  std::set<std::string_view> others;
  for (const auto& [id, game] : state.library.games) others.insert(id);
  for (const Task& task : state.tasks) others.insert(task.game_id);
  // With catalog order b, a, b, a library holding a and c, and a task for d, the result is b, a,
  // c, d.
  for (std::string_view id : others) {
    if (seen.count(id) == 0) ids.emplace_back(id);
  }
  return ids;
}

CatalogSnapshot catalog_snapshot(const EngineState& state) {
  JsonValue games = JsonValue::array();
  // Without a catalog the list still holds the library's games and those with tasks, so "games"
  // can be filled while "catalog" is null.
  for (const std::string& id : listed_game_ids(state)) games.push_element(game_view(state, id));
  return json_object({
      {"catalog", state.catalog ? json_clone(state.catalog->document) : JsonValue::null()},
      {"net", net_status_view(state)},
      {"games", std::move(games)},
  });
}

NetStatus net_status_locked(Engine& engine) {
  EngineLock lock(engine);
  // The view is built before the lock is released and returned by value, so the caller can use it
  // without the lock.
  return net_status_view(lock.state());
}

// For callers that do not hold the engine lock; code already inside it calls game_view directly,
// so that the view matches the change just made.
GameView game_view_locked(Engine& engine, std::string_view game_id) {
  EngineLock lock(engine);
  return game_view(lock.state(), game_id);
}

}  // namespace qm
