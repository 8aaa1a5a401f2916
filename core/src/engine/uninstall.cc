#include "engine/uninstall.h"

#include <string>
#include <utility>

#include "engine/game_folder_mounts.h"
#include "engine/install_journal.h"
#include "engine/install_records.h"
#include "engine/views.h"
#include "engine/waiting_journal.h"
#include "fsutil/fsutil.h"
#include "ids/ids.h"
#include "log/log.h"
#include "store/store.h"

namespace qm {
namespace {

constexpr std::string_view kForgetRefused =
    "ce jeu ne peut pas être oublié : une opération inachevée garde son ancien dossier sur le disque de la "
    "bibliothèque ; branchez ce disque, puis réessayez";

CoreError busy() { return core_error_new(ErrorCode::Busy, "une opération est en cours pour ce jeu"); }

// What an uninstall removes: the game's folder and the library root it lies in.
struct GameFolder {
  Path folder;
  Path root;
};

// The refusals of an uninstall, under the lock; the install folder when none applies.
Result<GameFolder> check_uninstall(const EngineState& state, std::string_view game_id) {
  if (state.running.find(game_id) != state.running.end()) {
    return core_error_new(ErrorCode::GameRunning, "le jeu est en cours d'exécution");
  }
  if (state.find_task(game_id) != nullptr || state.moving || state.uninstalling.count(game_id) != 0) return busy();
  auto installed = state.library.games.find(std::string(game_id));
  if (installed == state.library.games.end()) return core_error_new(ErrorCode::NotInstalled, "jeu non installé");
  const Path& folder = installed->second.install_dir;
  // Only a folder the install job could have made is removed: a hand-edited library.json must
  // not turn an uninstall into the deletion of some other folder.
  if (std::optional<Path> root = game_folder_root(folder, game_id, state.library.roots))
    return GameFolder{folder, *root};
  return core_error_new(ErrorCode::InvalidPath, "dossier d'installation inattendu : suppression refusée");
}

// Moves the install folder into the trash under an "uninstall" journal; a folder already gone
// is success (nothing then goes to the trash). The folder leaves its place in one rename, so
// a crash leaves it wholly in place or wholly in the trash, and the opening puts it back
// unless library.json had already forgotten the game.
Result<std::optional<Path>> move_install_folder_aside(const Path& data_dir, const Path& folder,
                                                      std::string_view game_id) {
  platform::Platform& os = platform::current();
  auto info = os.symlink_metadata(folder);
  if (!info.ok()) {
    const IoErrorKind kind = info.error().kind;
    if (kind == IoErrorKind::NotFound || kind == IoErrorKind::NotADirectory) return std::optional<Path>();
    // Any other failure says nothing about the folder being gone: forgetting the game now
    // would leave its files on disk with nothing pointing at them.
    return *uninstall_context(info.error());
  }
  if (info.value().type != platform::FileType::Directory) {
    return core_error_new(ErrorCode::InvalidPath, "le dossier du jeu n'est pas un dossier ordinaire");
  }
  const Path games = folder.parent_path();
  const Path trash = join_name(games / ".trash", job_folder_name(game_id, data_dir));
  // One level, beneath the "Games" folder that holds the game: never the library's own path.
  if (IoStatus made = create_library_folder(trash.parent_path()); !made.ok()) return *uninstall_context(made.error());
  const Path journal = journal_file(data_dir, game_id);
  InstallJournal record{std::string(kJournalStageUninstall), folder, trash, Path(), std::nullopt, std::nullopt};
  if (Status<CoreError> written = save_json(journal, swap_record(record)); !written.ok()) {
    return written.error();
  }
  if (IoStatus aside = os.rename_noreplace(folder, trash); !aside.ok()) {
    (void)remove_install_journal(journal);
    return *uninstall_context(aside.error());
  }
  // Both sides of the rename are flushed before library.json forgets the game.
  (void)os.sync_dir(games);
  (void)os.sync_dir(trash.parent_path());
  return std::optional<Path>(trash);
}

// Puts the folder back from the trash (the library still names the game); the journal goes
// only when it did, since it is then the only way back to the folder.
void put_folder_back(const Path& data_dir, const Path& folder, const Path& trash, std::string_view game_id) {
  if (platform::current().rename_noreplace(trash, folder).ok()) {
    (void)platform::current().sync_dir(folder.parent_path());
    (void)remove_install_journal(journal_file(data_dir, game_id));
  }
}

// After the folder's removal failed, part of the game may be gone: what is left comes back
// under its name with the library entry, marked broken (a repair or another uninstall are
// offered). When library.json cannot name the game again, memory follows it: the game stays
// forgotten, and the journal and what is in the trash stay for the next opening to remove.
void restore_after_failed_removal(EngineState& state, const Path& data_dir, const Path& folder, const Path& trash,
                                  const std::string& game_id, InstalledGame before) {
  state.library.games.insert_or_assign(game_id, std::move(before));
  if (!save_json(library_file(data_dir), library_to_json(state.library)).ok()) {
    state.library.games.erase(game_id);
    return;
  }
  put_folder_back(data_dir, folder, trash, game_id);
  state.broken.insert(game_id);
}

// Forgets a game whose library is not in place: the records go, the library's files stay
// untouched (there is nothing to reach them with). The game is busy (uninstalling) meanwhile.
Result<GameView> forget_game(Engine& engine, const std::string& id, const Path& folder) {
  const Path& data_dir = engine.config().data_dir;
  GameView view;
  {
    EngineLock lock(engine);
    EngineState& state = lock.state();
    auto found = state.library.games.find(id);
    // As for the removal: a library that moved on meanwhile keeps the game as recorded.
    if (found == state.library.games.end() || !paths_equal(found->second.install_dir, folder)) return busy();
    InstalledGame before = std::move(found->second);
    state.library.games.erase(found);
    if (Status<CoreError> saved = save_json(library_file(data_dir), library_to_json(state.library)); !saved.ok()) {
      state.library.games.insert_or_assign(id, std::move(before));
      return saved.error();
    }
    state.broken.erase(id);
    state.outcomes.erase(id);
    // The record describes files nobody can reach any more; a new install writes its own.
    (void)platform::current().remove_file(install_record_file(data_dir, id));
    view = game_view(state, id);
    lock.emit(EngineEvent::game_changed(view));
  }
  log::info(log::kEngine, "jeu oublié, bibliothèque introuvable : " + id);
  return view;
}

}  // namespace

Result<GameView> uninstall_game_blocking(Engine& engine, std::string_view game_id, MissingLibrary when_missing) {
  if (Status<CoreError> valid = check_game_id(game_id); !valid.ok()) return valid.error();
  const std::string id(game_id);

  Path folder;
  Path root;
  {
    EngineLock lock(engine);
    Result<GameFolder> checked = check_uninstall(lock.state(), game_id);
    if (!checked.ok()) return checked.error();
    folder = std::move(checked.value().folder);
    root = std::move(checked.value().root);
    lock->uninstalling.insert(id);
  }
  // Whatever happens below, the game is no longer busy once it returns.
  struct Done {
    Engine& engine;
    const std::string& id;
    ~Done() {
      EngineLock lock(engine);
      lock->uninstalling.erase(id);
    }
  } done{engine, id};

  const Path& data_dir = engine.config().data_dir;
  // A journal of the game that still waits is the only way back to its previous folder: it
  // is settled first, or the uninstall is refused. A forget is refused too: it would leave
  // that journal to a library that no longer names the game, and the opening would then
  // clean the trash that holds the game's only whole folder.
  if (Status<CoreError> settled = settle_waiting_journal(engine, id); !settled.ok()) {
    if (when_missing == MissingLibrary::Forget && is_library_missing_error(settled.error())) {
      return core_error_new(ErrorCode::Io, kForgetRefused);
    }
    return settled.error();
  }
  // A library that is not in place (its drive not connected) says nothing about the game's
  // files: the game is forgotten only when the player, told so, asked for it (its files, should
  // the drive come back, are then unknown to the library); otherwise the answer is the error.
  if (Status<CoreError> there = require_library_root(root, data_dir); !there.ok()) {
    if (when_missing == MissingLibrary::Forget && is_library_missing_error(there.error())) {
      return forget_game(engine, id, folder);
    }
    return there.error();
  }
  // Another launcher's start-up would empty the trash under the removal: the library stays
  // this engine's until the uninstall ends (busy when another launcher holds it).
  Result<RootLease> held = engine.root_locks().hold(root);
  if (!held.ok()) return held.error();
  if (Status<CoreError> clear = refuse_volume_inside(folder, "suppression du jeu"); !clear.ok()) return clear.error();
  Result<std::optional<Path>> aside = move_install_folder_aside(data_dir, folder, game_id);
  if (!aside.ok()) return aside.error();
  const std::optional<Path>& trash = aside.value();

  std::optional<InstalledGame> before;
  {
    EngineLock lock(engine);
    EngineState& state = lock.state();
    auto found = state.library.games.find(id);
    if (found == state.library.games.end() || !paths_equal(found->second.install_dir, folder)) {
      // The library moved on while the folder was looked at (nothing should let it: a move
      // is refused while a game is being uninstalled). A folder found gone then says nothing
      // about the game's files, and one set aside is not the folder the library names: the
      // game stays as recorded and what was set aside comes back.
      if (trash) put_folder_back(data_dir, folder, *trash, game_id);
      return busy();
    }
    before = std::move(found->second);
    state.library.games.erase(found);
    Status<CoreError> saved = save_json(library_file(data_dir), library_to_json(state.library));
    if (!saved.ok()) {
      // library.json still names the game: its folder comes back, and memory says what the
      // disk says.
      state.library.games.insert_or_assign(id, std::move(*before));
      if (trash) put_folder_back(data_dir, folder, *trash, game_id);
      return saved.error();
    }
  }
  // Removed with the lock released, the game still busy. The journal stays until the folder
  // is gone: a crash meanwhile makes the next opening finish the removal (library.json has
  // forgotten the game). A removal that fails is the uninstall's failure: counting it as done
  // would forget a game whose files stay on disk.
  IoStatus removed = trash ? remove_tree(*trash) : IoStatus::success();

  GameView view;
  {
    EngineLock lock(engine);
    EngineState& state = lock.state();
    if (!removed.ok()) {
      if (before) restore_after_failed_removal(state, data_dir, folder, *trash, id, std::move(*before));
      lock.emit(EngineEvent::game_changed(game_view(state, game_id)));
      return *uninstall_context(removed.error());
    }
    // Forgotten for good: the record and the journal go now.
    state.broken.erase(id);
    state.outcomes.erase(id);
    (void)platform::current().remove_file(install_record_file(data_dir, game_id));
    (void)remove_install_journal(journal_file(data_dir, game_id));
    view = game_view(state, game_id);
    lock.emit(EngineEvent::game_changed(view));
  }
  log::info(log::kEngine, "jeu désinstallé : " + id);
  return view;
}

}  // namespace qm
