#include "engine/uninstall.h"

#include <string>
#include <utility>

#include "engine/install_records.h"
#include "engine/views.h"
#include "fsutil/fsutil.h"
#include "log/log.h"
#include "store/store.h"

namespace qm {
namespace {

CoreError busy() { return core_error_new(ErrorCode::Busy, "une opération est en cours pour ce jeu"); }

// The refusals of an uninstall, under the lock; the install folder when none applies.
Result<Path> check_uninstall(const EngineState& state, std::string_view game_id) {
  if (state.running.find(game_id) != state.running.end()) {
    return core_error_new(ErrorCode::GameRunning, "le jeu est en cours d'exécution");
  }
  if (state.find_task(game_id) != nullptr || state.moving || state.uninstalling.count(game_id) != 0) return busy();
  auto installed = state.library.games.find(std::string(game_id));
  if (installed == state.library.games.end()) return core_error_new(ErrorCode::NotInstalled, "jeu non installé");
  const Path& folder = installed->second.install_dir;
  // Only a folder the install job could have made is removed: a hand-edited library.json must
  // not turn an uninstall into the deletion of some other folder.
  for (const Path& root : state.library.roots) {
    if (paths_equal(folder, games_dir(root) / std::string(game_id))) return folder;
  }
  return core_error_new(ErrorCode::InvalidPath, "dossier d'installation inattendu : suppression refusée");
}

// Removes the install folder; a folder already gone is success.
Status<CoreError> remove_install_folder(const Path& folder) {
  auto info = platform::current().symlink_metadata(folder);
  if (!info.ok()) {
    const IoErrorKind kind = info.error().kind;
    if (kind == IoErrorKind::NotFound || kind == IoErrorKind::NotADirectory) return Status<CoreError>::success();
    // Any other failure says nothing about the folder being gone: forgetting the game now
    // would leave its files on disk with nothing pointing at them.
    return *uninstall_context(info.error());
  }
  if (info.value().type != platform::FileType::Directory) {
    return core_error_new(ErrorCode::InvalidPath, "le dossier du jeu n'est pas un dossier ordinaire");
  }
  if (IoStatus removed = remove_tree(folder); !removed.ok()) return *uninstall_context(removed.error());
  return Status<CoreError>::success();
}

}  // namespace

Result<GameView> uninstall_game_blocking(Engine& engine, std::string_view game_id) {
  if (Status<CoreError> valid = check_game_id(game_id); !valid.ok()) return valid.error();
  const std::string id(game_id);

  Path folder;
  {
    EngineLock lock(engine);
    Result<Path> checked = check_uninstall(lock.state(), game_id);
    if (!checked.ok()) return checked.error();
    folder = std::move(checked).value();
    lock->uninstalling.insert(id);
  }

  Status<CoreError> removed = remove_install_folder(folder);
  if (removed.ok()) (void)platform::current().remove_file(install_record_file(engine.config().data_dir, game_id));

  EngineLock lock(engine);
  EngineState& state = lock.state();
  state.uninstalling.erase(id);
  if (!removed.ok()) return removed.error();

  state.library.games.erase(id);
  state.broken.erase(id);
  state.outcomes.erase(id);
  Status<CoreError> saved = save_json(library_file(engine.config().data_dir), library_to_json(state.library));
  GameView view = game_view(state, game_id);
  // Sent on a failed save too: the game is gone from memory and from disk, and the page must
  // not keep offering to play it.
  lock.emit(EngineEvent::game_changed(view));
  if (!saved.ok()) return saved.error();
  log::info(log::kEngine, "jeu désinstallé : " + id);
  return view;
}

}  // namespace qm
