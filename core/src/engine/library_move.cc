#include "engine/library_move.h"

#include <string>
#include <utility>
#include <vector>

#include "engine/catalog_sync.h"
#include "engine/download.h"
#include "engine/game_folder_mounts.h"
#include "engine/install_records.h"
#include "engine/move_journal.h"
#include "engine/verify.h"
#include "engine/waiting_journal.h"
#include "fsutil/fsutil.h"
#include "ids/ids.h"
#include "log/log.h"
#include "platform/platform.h"
#include "store/store.h"

namespace qm {
namespace {

constexpr std::string_view kBusy = "attendez la fin des téléchargements";
constexpr std::string_view kGameRunning = "fermez les jeux en cours avant de déplacer la bibliothèque";
constexpr std::string_view kInsideLibrary = "ce dossier fait partie de la bibliothèque actuelle";
constexpr std::string_view kProgramFolder = "ce dossier appartient au programme QUELMORIA";
constexpr std::string_view kNotPlainRoot = "le dossier choisi n'est pas un dossier ordinaire";
constexpr std::string_view kTargetExists = "un dossier de jeu existe déjà à cet emplacement";
constexpr std::string_view kNotPlainGameFolder = "le dossier du jeu n'est pas un dossier ordinaire";
constexpr std::string_view kRenameContext = "déplacement du jeu";
constexpr std::string_view kCopyContext = "copie du jeu vers le nouveau dossier";

bool has_root(const std::vector<Path>& roots, const Path& root) {
  for (const Path& r : roots) {
    if (paths_equal(r, root)) return true;
  }
  return false;
}

// A library inside the folders the launcher fills and empties by itself would be emptied
// with them: "Games" (its ".staging" and ".trash" are cleared at every start, a game's folder
// is removed by its uninstall), "Downloads" (stale files deleted), the data folder's
// "Cache" (cleared on request) and "Config". ("Games" covers every game folder a library made.)
Status<CoreError> refuse_launcher_folders(const EngineState& state, const Path& data_dir, const Path& new_root) {
  for (const Path& root : state.library.roots) {
    if (path_is_within(new_root, games_dir(root)) || path_is_within(new_root, downloads_dir(root))) {
      return invalid_path_error(kInsideLibrary);
    }
  }
  if (path_is_within(new_root, config_dir(data_dir)) || path_is_within(new_root, cache_dir(data_dir))) {
    return invalid_path_error(kProgramFolder);
  }
  return Status<CoreError>::success();
}

// Whether `root` is a library that exists already: the one in effect, or one that
// library.json records a game in. (A root the library only remembers, holding no game, may be
// chosen again and made anew.)
bool library_was_made(const EngineState& state, const EngineConfig& config, const Path& root) {
  if (paths_equal(root, library_root(state, config))) return true;
  for (const auto& [game_id, game] : state.library.games) {
    std::optional<Path> recorded = game_folder_root(game.install_dir, game_id, state.library.roots);
    if (recorded && paths_equal(*recorded, root)) return true;
  }
  return false;
}

void emit_progress(Engine& engine, LibraryMoveProgress payload) {
  EngineLock lock(engine);
  lock.emit(EngineEvent::library_move(std::move(payload)));
}

// Clears `moving` when the move leaves by an exception, so that the library does not stay
// locked until the next start.
class MovingFlag {
 public:
  explicit MovingFlag(Engine& engine) : engine_(engine) {}
  ~MovingFlag() {
    if (!armed_) return;
    EngineLock lock(engine_);
    lock->moving = false;
  }
  MovingFlag(const MovingFlag&) = delete;
  MovingFlag& operator=(const MovingFlag&) = delete;
  void disarm() { armed_ = false; }

 private:
  Engine& engine_;
  bool armed_ = true;
};

// Undoes or finishes the game's folders to match `recorded`; the journal goes once they do,
// and stays for the next attempt (the next move or the next start) when they do not.
void close_journal(const Path& data_dir, const MoveJournal& journal, const std::optional<Path>& recorded) {
  if (settle_moved_game(journal, recorded)) (void)remove_move_journal(data_dir);
}

// Across volumes: copy beside the target (links as links; a FIFO, socket or device stops the
// copy), check it entry by entry, give it the target's name. The old folder stays whole until
// the target is recorded.
Status<CoreError> copy_game(const Path& data_dir, MoveJournal& journal) {
  platform::Platform& os = platform::current();
  const std::uint64_t size = dir_size(journal.from);
  // Filling the other volume to the brim before failing would hurt every other program
  // writing there; the copy's own ENOSPC still covers what this estimate misses.
  if (std::optional<std::uint64_t> free = free_space(journal.to.parent_path()); free && *free < size) {
    return core_error_from_io(kCopyContext, IoError::with_text(IoErrorKind::StorageFull, "espace disque insuffisant"));
  }
  journal.copying = true;
  if (IoStatus written = write_move_journal(data_dir, journal); !written.ok()) {
    return core_error_from_io(kCopyContext, written.error());
  }
  if (IoStatus copied = copy_dir_recursive(journal.from, journal.copy); !copied.ok()) {
    return core_error_from_io(kCopyContext, copied.error());
  }
  // Entry by entry, not by byte totals: a link or an empty file left out weighs nothing.
  if (!trees_match(journal.from, journal.copy)) {
    return core_error_new(ErrorCode::Io, std::string(kCopyContext) + " : copie incomplète");
  }
  if (IoStatus renamed = os.rename_noreplace(journal.copy, journal.to); !renamed.ok()) {
    return core_error_from_io(kCopyContext, renamed.error());
  }
  if (IoStatus synced = os.sync_dir(journal.to.parent_path()); !synced.ok()) {
    return core_error_from_io(kCopyContext, synced.error());
  }
  return Status<CoreError>::success();
}

// Puts the game's folder at the target: one rename on the same volume, else a copy. Both
// folders' entries are flushed before library.json may name the target.
Status<CoreError> place_game(const Path& data_dir, MoveJournal& journal) {
  platform::Platform& os = platform::current();
  IoStatus renamed = os.rename_noreplace(journal.from, journal.to);
  if (renamed.ok()) {
    IoStatus synced = os.sync_dir(journal.to.parent_path());
    if (synced.ok()) synced = os.sync_dir(journal.from.parent_path());
    if (!synced.ok()) return core_error_from_io(kRenameContext, synced.error());
    return Status<CoreError>::success();
  }
  // Something appeared at the target since it was checked.
  if (renamed.error().kind == IoErrorKind::AlreadyExists) return invalid_path_error(kTargetExists);
  if (!is_cross_device(renamed.error())) return core_error_from_io(kRenameContext, renamed.error());
  return copy_game(data_dir, journal);
}

struct RecordOutcome {
  Status<CoreError> saved;
  // The save failed, yet library.json names the target (only its flush failed): memory
  // keeps the target too, and the folders are left for the journal's replay to settle once
  // it is known which of the two survives on disk.
  bool target_on_disk = false;
};

RecordOutcome record_game_folder(Engine& engine, const std::string& game_id, const Path& from, const Path& target) {
  const Path file = library_file(engine.config().data_dir);
  EngineLock lock(engine);
  EngineState& state = lock.state();
  auto game = state.library.games.find(game_id);
  if (game == state.library.games.end()) return {};
  game->second.install_dir = target;
  Status<CoreError> saved = save_json(file, library_to_json(state.library));
  if (saved.ok()) return {};
  LoadOutcome<LibraryState> on_disk = load_library(file);
  bool target_on_disk = false;
  if (on_disk.is_loaded()) {
    auto written = on_disk.value().games.find(game_id);
    target_on_disk = written != on_disk.value().games.end() && paths_equal(written->second.install_dir, target);
  }
  // Memory says what library.json says.
  if (!target_on_disk) game->second.install_dir = from;
  return {saved, target_on_disk};
}

// What settings.json holds after a failed save (the new file may be in place, only its flush
// having failed), read as the next start would read it; `fallback` when neither it nor its
// ".bak" can be read.
Settings settings_on_disk(const Path& data_dir, const Settings& fallback) {
  const Path file = settings_file(data_dir);
  for (const Path& candidate : {file, path_with_suffix(file, ".bak")}) {
    LoadOutcome<Settings> loaded = load_settings(candidate);
    if (loaded.is_loaded()) return loaded.value();
  }
  return fallback;
}

// What became of one game of the move.
enum class GameMove { Done, LeftBehind };

Result<GameMove> move_game(Engine& engine, const InstalledGame& game, const Path& root,
                           const std::vector<Path>& roots) {
  platform::Platform& os = platform::current();
  const Path& data_dir = engine.config().data_dir;
  const Path& from = game.install_dir;
  const Path target = join_name(games_dir(root), game.game_id);
  if (paths_equal(from, target)) return GameMove::Done;  // already in place
  const std::optional<Path> from_root = game_folder_root(from, game.game_id, roots);
  if (!from_root) {
    log::warn(log::kEngine, "jeu laissé dans son dossier, qui n'est pas celui d'une bibliothèque : " + game.game_id);
    return GameMove::Done;
  }
  // A library whose drive is not connected (or is gone for good): its games cannot move and
  // must not be taken for gone, nor keep the others from moving. They stay recorded where
  // they are, under a root the library keeps, and the move says how many.
  if (Status<CoreError> there = require_library_root(*from_root, data_dir); !there.ok()) {
    if (!is_library_missing_error(there.error())) return there.error();
    log::warn(log::kEngine, "jeu laissé dans sa bibliothèque, introuvable : " + game.game_id);
    return GameMove::LeftBehind;
  }
  // A journal of the game that still waits names folders in its old library: settled first,
  // or the move stops here.
  if (Status<CoreError> settled = settle_waiting_journal(engine, game.game_id); !settled.ok()) return settled.error();
  // The game's library stays this engine's while its folder moves (busy when another
  // launcher holds it).
  Result<RootLease> from_held = engine.root_locks().hold(*from_root);
  if (!from_held.ok()) return from_held.error();
  if (os.symlink_metadata(target).ok()) return invalid_path_error(kTargetExists);
  // A link would move as a link, leaving the files wherever it points.
  if (auto source = os.symlink_metadata(from); source.ok() && source.value().type != platform::FileType::Directory) {
    return invalid_path_error(kNotPlainGameFolder);
  }
  // Renamed, the volume would move with the folder; copied, the old folder could not be removed.
  if (Status<CoreError> clear = refuse_volume_inside(from, kRenameContext); !clear.ok()) return clear.error();

  MoveJournal journal{game.game_id, from, target,
                      join_name(games_dir(root), game.game_id + ".copie-" + unique_temp_name()), false};
  if (IoStatus written = write_move_journal(data_dir, journal); !written.ok()) {
    return core_error_from_io(kRenameContext, written.error());
  }
  if (Status<CoreError> placed = place_game(data_dir, journal); !placed.ok()) {
    close_journal(data_dir, journal, from);
    return placed.error();
  }
  RecordOutcome recorded = record_game_folder(engine, game.game_id, from, target);
  if (!recorded.saved.ok()) {
    if (!recorded.target_on_disk) close_journal(data_dir, journal, from);
    return recorded.saved.error();
  }
  // Removes the old folder of a copy. When that fails the journal stays and the next start
  // (or the next move) removes it; the game itself has moved.
  close_journal(data_dir, journal, target);
  return GameMove::Done;
}

// Creates "Games" and "Downloads" in the new root, which the check made with its marker: one
// level each, never the root's own path again. Both must be real folders, or the games would
// land wherever a link points.
Status<CoreError> make_library_folders(const Path& root) {
  const std::pair<Path, std::string_view> folders[] = {
      {games_dir(root), "création du dossier des jeux"},
      {downloads_dir(root), "création du dossier des téléchargements"},
  };
  for (const auto& [folder, context] : folders) {
    if (IoStatus made = create_library_folder(folder); !made.ok() && made.error().kind != IoErrorKind::AlreadyExists) {
      return core_error_from_io(context, made.error());
    }
    if (!is_plain_dir(folder)) return invalid_path_error(kNotPlainRoot);
  }
  // The new root and its folders may be new: their entries are flushed before a game is
  // recorded inside them, or a power loss could take the moved game with them.
  (void)platform::current().sync_dir(root);
  (void)platform::current().sync_dir(root.parent_path());
  return Status<CoreError>::success();
}

// library.json names the new root before any game's journal does: the opening trusts a move
// journal only between library roots that library.json records, so that a hand-made journal
// cannot name some other folder to move or delete.
Status<CoreError> record_new_root(Engine& engine) {
  EngineLock lock(engine);
  return save_json(library_file(engine.config().data_dir), library_to_json(lock->library));
}

// A journal an earlier move could not settle (its record is the one in memory, which matches
// library.json): settled before a new journal replaces it.
Status<CoreError> settle_earlier_move(Engine& engine) {
  const Path& data_dir = engine.config().data_dir;
  if (!platform::current().symlink_metadata(move_journal_file(data_dir)).ok()) return Status<CoreError>::success();
  LibraryState library;
  Path current_root;
  {
    EngineLock lock(engine);
    library = lock->library;
    current_root = library_root(lock.state(), engine.config());
  }
  replay_library_move(data_dir, library, current_root);
  if (platform::current().symlink_metadata(move_journal_file(data_dir)).ok()) {
    return core_error_new(ErrorCode::Io,
                          std::string(kRenameContext) + " : un déplacement précédent n'a pas pu être terminé");
  }
  return Status<CoreError>::success();
}

}  // namespace

LibraryMoveProgress move_progress_payload(std::optional<std::string_view> game_id, std::uint64_t done,
                                          std::uint64_t total, bool finished, const std::optional<CoreError>& error,
                                          std::uint64_t left_behind) {
  return json_object({{"game_id", game_id ? JsonValue::string(std::string(*game_id)) : JsonValue::null()},
                      {"done", JsonValue::unsigned_int(done)},
                      {"total", JsonValue::unsigned_int(total)},
                      {"finished", JsonValue::boolean(finished)},
                      {"error", error ? core_error_to_json(*error) : JsonValue::null()},
                      {"left_behind", JsonValue::unsigned_int(left_behind)}});
}

Result<SettingsView> move_library_blocking(Engine& engine, const Path& chosen, bool move_games) {
  const EngineConfig& config = engine.config();
  const Path new_root = chosen / kLibraryFolderName;
  bool made_before = false;
  {
    // Before the check below creates the root: a refused folder must stay untouched.
    EngineLock lock(engine);
    if (Status<CoreError> refused = refuse_launcher_folders(lock.state(), config.data_dir, new_root); !refused.ok()) {
      return refused.error();
    }
    made_before = library_was_made(lock.state(), config, new_root);
  }
  // A library already made is never made again: when its drive is not connected, the check
  // below would create its path beneath the empty mount point.
  if (made_before) {
    if (Status<CoreError> there = require_library_root(new_root, config.data_dir); !there.ok()) return there.error();
  }
  Result<LibraryDirChoice> choice = validate_library_dir(config.exe_dir, chosen);
  if (!choice.ok()) return choice.error();
  const Path root = choice->root;
  // A library another launcher uses is busy; once chosen, it is this engine's.
  Result<RootLease> root_held = engine.root_locks().hold(root);
  if (!root_held.ok()) return root_held.error();

  std::vector<InstalledGame> games;
  std::vector<Path> roots;
  {
    EngineLock lock(engine);
    EngineState& state = lock.state();
    // An uninstall sets its game's folder aside with the lock released: moving that folder
    // meanwhile would leave the uninstall to find it gone and forget a game still on disk.
    if (state.moving || !state.tasks.empty() || !state.uninstalling.empty()) {
      return core_error_new(ErrorCode::Busy, kBusy);
    }
    if (!state.running.empty()) return core_error_new(ErrorCode::GameRunning, kGameRunning);
    // Again under the lock that starts the move: a game may have been installed meanwhile.
    if (Status<CoreError> refused = refuse_launcher_folders(state, config.data_dir, root); !refused.ok()) {
      return refused.error();
    }
    state.moving = true;
    if (!has_root(state.library.roots, root)) state.library.roots.push_back(root);
    for (const auto& [game_id, game] : state.library.games) games.push_back(game);
    roots = state.library.roots;
  }
  MovingFlag moving(engine);

  Status<CoreError> stopped = make_library_folders(root);
  if (stopped.ok() && move_games && !games.empty()) stopped = record_new_root(engine);
  std::uint64_t left_behind = 0;
  if (stopped.ok() && move_games) {
    for (std::size_t i = 0; i < games.size(); ++i) {
      // One journal file serves the whole move: an earlier game's journal that is still
      // there (its old folder could not be removed) is settled before the next game's
      // replaces it, or the move stops, the journal kept.
      stopped = settle_earlier_move(engine);
      if (!stopped.ok()) break;
      emit_progress(engine, move_progress_payload(games[i].game_id, i, games.size(), false, std::nullopt, 0));
      Result<GameMove> moved = move_game(engine, games[i], root, roots);
      if (!moved.ok()) {
        stopped = moved.error();
        break;
      }
      if (moved.value() == GameMove::LeftBehind) ++left_behind;
    }
  }

  SettingsView view;
  std::uint64_t installed = 0;
  {
    EngineLock lock(engine);
    EngineState& state = lock.state();
    state.moving = false;
    moving.disarm();
    if (stopped.ok()) {
      Settings changed = state.settings;
      changed.library_dir = chosen;
      // Memory takes the new folder only with settings.json: after a failed save both name
      // the same folder (the old one, unless only the flush failed), and the games already
      // moved stay recorded where they are.
      if (Status<CoreError> saved = save_json(settings_file(config.data_dir), settings_to_json(changed)); !saved.ok()) {
        state.settings = settings_on_disk(config.data_dir, state.settings);
        return saved.error();
      }
      state.settings = std::move(changed);
      (void)engine.root_locks().pin(root);  // held already: the pin only moves
    }
    // The roots were added in memory; the games already moved saved them with their records.
    (void)save_json(library_file(config.data_dir), library_to_json(state.library));
    view = settings_view(state.settings, config.data_dir);
    installed = state.library.games.size();
  }
  check_installed_games(engine);
  std::optional<CoreError> error = stopped.ok() ? std::nullopt : std::optional<CoreError>(stopped.error());
  emit_progress(engine, move_progress_payload(std::nullopt, installed, installed, true, error, left_behind));
  if (error) return *error;
  return view;
}

}  // namespace qm
