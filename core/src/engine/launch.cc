#include "engine/launch.h"

#include <memory>
#include <string>
#include <utility>

#include "engine/install_records.h"
#include "engine/tasks.h"
#include "engine/views.h"
#include "ids/ids.h"
#include "log/log.h"
#include "platform/process.h"
#include "release/exe_check.h"
#include "release/manifest.h"

namespace qm {
namespace {

bool task_is_working(const Task& task) {
  return task.phase == task_phase_text(TaskPhase::Verifying) || task.phase == task_phase_text(TaskPhase::Installing);
}

}  // namespace

Result<GameView> launch_game_blocking(Engine& engine, std::string_view game_id) {
  if (Status<CoreError> valid = check_game_id(game_id); !valid.ok()) return valid.error();

  // Held to the end: nothing may change the game between its checks and its start.
  EngineLock lock(engine);
  EngineState& state = lock.state();
  if (state.running.find(game_id) != state.running.end()) {
    return core_error_new(ErrorCode::GameRunning, "le jeu est déjà en cours d'exécution");
  }
  if (const Task* task = state.find_task(game_id); task != nullptr && task_is_working(*task)) {
    return core_error_new(ErrorCode::Busy, "installation en cours");
  }
  // The folder is being deleted, or copied elsewhere: a game started now would run from files
  // that are going away.
  if (state.uninstalling.count(game_id) != 0 || state.moving) {
    return core_error_new(ErrorCode::Busy, "une opération est en cours pour ce jeu");
  }
  auto installed = state.library.games.find(std::string(game_id));
  if (installed == state.library.games.end()) return core_error_new(ErrorCode::NotInstalled, "jeu non installé");
  InstalledGame& game = installed->second;
  if (is_revision_revoked(state, game_id, game.revision)) {
    return core_error_new(ErrorCode::Revoked, "cette version a été retirée pour raison de sécurité");
  }

  Result<ReleaseManifest> manifest =
      verify_release_signature(game.manifest, game.signature, game.key_id, engine.config().release_keys);
  if (!manifest.ok()) return manifest.error();
  if (manifest->game_id != game_id || manifest->release_id != game.release_id) {
    return core_error_new(ErrorCode::SignatureInvalid, "métadonnées locales incohérentes");
  }
  Result<platform::Path> executable = check_game_executable(game.install_dir, manifest->executable);
  if (!executable.ok()) {
    // An executable missing with its whole library (a drive not connected) is not a damaged
    // install: a repair could do nothing there.
    std::optional<Path> root = recorded_library_root(state, game_id);
    if (root && !library_root_in_place(*root, engine.config().data_dir)) return library_missing_error();
    return executable.error();
  }

  auto started = platform::current_process_launcher().start_game(executable.value());
  if (!started.ok()) return map_launch_error(started.error());
  std::shared_ptr<platform::ChildProcess> child = std::move(started).value();
  const std::uint32_t pid = child->pid();
  log::info(log::kEngine, "jeu lancé : " + std::string(game_id) + " (processus " + std::to_string(pid) + ")");

  state.running.insert_or_assign(std::string(game_id), RunningGame{pid, std::move(child)});
  game.last_played_at = format_utc(unix_now());
  // The game runs whatever happens to this save: last_played_at is only a convenience, and
  // the next save of the library writes it.
  (void)save_json(library_file(engine.config().data_dir), library_to_json(state.library));

  GameView view = game_view(state, game_id);
  lock.emit(EngineEvent::game_changed(view));
  return view;
}

}  // namespace qm
