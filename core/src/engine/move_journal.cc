#include "engine/move_journal.h"

#include <string>
#include <utility>

#include "engine/install_records.h"
#include "ids/ids.h"
#include "platform/platform.h"

namespace qm {
namespace {

constexpr std::string_view kCopyInfix = ".copie-";

// "<anything>/Games/<game id>": the only kind of folder a move takes a game from or to.
bool is_game_folder(const Path& path, std::string_view game_id) {
  std::optional<std::vector<std::string>> parts = path_components(path);
  return parts && parts->size() >= 3 && parts->back() == game_id && (*parts)[parts->size() - 2] == "Games";
}

bool is_copy_beside(const Path& copy, const Path& to, std::string_view game_id) {
  std::optional<std::vector<std::string>> parts = path_components(copy);
  if (!parts || parts->size() < 3) return false;
  const std::string prefix = std::string(game_id) + std::string(kCopyInfix);
  const std::string& name = parts->back();
  return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         paths_equal(copy.parent_path(), to.parent_path());
}

// Whether anything is at the path. A failure other than "not found" counts as something
// there: settling then leaves it alone, or fails, rather than act on a guess.
bool something_at(const Path& path) {
  auto info = platform::current().symlink_metadata(path);
  return info.ok() || info.error().kind != IoErrorKind::NotFound;
}

bool remove_and_flush(const Path& path) {
  if (!something_at(path)) return true;
  if (!remove_tree(path).ok()) return false;
  // The removal must reach the disk before the journal that asked for it goes.
  return platform::current().sync_dir(path.parent_path()).ok();
}

bool rename_and_flush(const Path& from, const Path& to) {
  platform::Platform& os = platform::current();
  if (!os.rename_noreplace(from, to).ok()) return false;
  const bool target_synced = os.sync_dir(to.parent_path()).ok();
  const bool source_synced = os.sync_dir(from.parent_path()).ok();
  return target_synced && source_synced;
}

}  // namespace

Path move_journal_file(const Path& data_dir) { return config_dir(data_dir) / "library-move.json"; }

JsonValue move_journal_json(const MoveJournal& journal) {
  return json_object({{"game_id", JsonValue::string(journal.game_id)},
                      {"from", JsonValue::string(path_text(journal.from))},
                      {"to", JsonValue::string(path_text(journal.to))},
                      {"copy", JsonValue::string(path_text(journal.copy))},
                      {"copying", JsonValue::boolean(journal.copying)}});
}

std::optional<MoveJournal> move_journal_from_json(const JsonValue& value) {
  auto game_id = json_get_str(value, "game_id");
  auto from = json_get_str(value, "from");
  auto to = json_get_str(value, "to");
  auto copy = json_get_str(value, "copy");
  const JsonValue* copying = json_get(value, "copying");
  if (!game_id || !from || !to || !copy || copying == nullptr || !copying->is_bool()) return std::nullopt;
  MoveJournal journal{std::string(*game_id), Path(std::string(*from)), Path(std::string(*to)), Path(std::string(*copy)),
                      copying->as_bool()};
  if (!is_valid_slug(journal.game_id)) return std::nullopt;
  if (!is_game_folder(journal.from, journal.game_id) || !is_game_folder(journal.to, journal.game_id))
    return std::nullopt;
  if (!is_copy_beside(journal.copy, journal.to, journal.game_id)) return std::nullopt;
  return journal;
}

IoStatus write_move_journal(const Path& data_dir, const MoveJournal& journal) {
  return write_atomic(move_journal_file(data_dir), json_to_string(move_journal_json(journal), true) + "\n");
}

IoStatus remove_move_journal(const Path& data_dir) {
  platform::Platform& os = platform::current();
  const Path file = move_journal_file(data_dir);
  if (IoStatus removed = os.remove_file(file); !removed.ok() && removed.error().kind != IoErrorKind::NotFound) {
    return removed;
  }
  return os.sync_dir(file.parent_path());
}

bool settle_moved_game(const MoveJournal& journal, const std::optional<Path>& recorded) {
  // Whether the copy is still under its own name, i.e. never took the target's.
  const bool copy_left = something_at(journal.copy);
  // Only a copy that took the target's name and was recorded there is ever the game.
  bool settled = remove_and_flush(journal.copy);
  if (!recorded) return settled;

  if (paths_equal(*recorded, journal.to)) {
    if (!something_at(journal.to)) {
      // Recorded at the target after a same-volume rename that did not last: the folder can
      // only still be where it was. (A copy is recorded only once it holds the target's name;
      // if that folder went away since, nothing here can bring it back.)
      if (!journal.copying && is_plain_dir(journal.from)) {
        settled = rename_and_flush(journal.from, journal.to) && settled;
      }
    } else if (journal.copying && is_plain_dir(journal.to)) {
      // The copy was checked, took the target's name and was recorded: the old folder is a
      // leftover.
      settled = remove_and_flush(journal.from) && settled;
    }
  } else if (paths_equal(*recorded, journal.from)) {
    if (something_at(journal.from)) {
      // The old folder is whole (it goes only once the target is recorded). A folder at the
      // target is the finished copy, unless the copy itself is still there (then the target
      // is not ours: this move checked it was free before starting).
      if (journal.copying && !copy_left && is_plain_dir(journal.to)) {
        settled = remove_and_flush(journal.to) && settled;
      }
    } else if (!journal.copying && is_plain_dir(journal.to)) {
      // Renamed on the same volume but never recorded: rename it back.
      settled = rename_and_flush(journal.to, journal.from) && settled;
    }
  }
  return settled;
}

std::optional<std::optional<Path>> move_journal_record(const MoveJournal& journal, const LibraryState& library,
                                                       const Path& current_root) {
  std::vector<Path> roots = library.roots;
  roots.push_back(current_root);
  const std::optional<Path> from_root = game_folder_root(journal.from, journal.game_id, roots);
  const std::optional<Path> to_root = game_folder_root(journal.to, journal.game_id, roots);
  if (!from_root || !to_root || paths_equal(*from_root, *to_root)) return std::nullopt;
  auto game = library.games.find(journal.game_id);
  if (game == library.games.end()) return std::optional<Path>();
  const Path& recorded = game->second.install_dir;
  if (!paths_equal(recorded, journal.from) && !paths_equal(recorded, journal.to)) return std::nullopt;
  return std::optional<Path>(recorded);
}

void replay_library_move(const Path& data_dir, const LibraryState& library, const Path& current_root,
                         const LibraryRootLocks* held) {
  const Path file = move_journal_file(data_dir);
  if (!something_at(file)) return;
  LoadOutcome<JsonValue> read = read_state_file(file);
  std::optional<MoveJournal> journal = read.is_loaded() ? move_journal_from_json(read.value()) : std::nullopt;
  std::optional<std::optional<Path>> recorded =
      journal ? move_journal_record(*journal, library, current_root) : std::nullopt;
  if (recorded) {
    // Both libraries must be in place: with one of their drives not connected, its folder
    // reads as gone and settling would remove or rename the only copy there is. The journal
    // waits for the drive.
    std::vector<Path> roots = library.roots;
    roots.push_back(current_root);
    for (const Path& folder : {journal->from, journal->to}) {
      std::optional<Path> root = game_folder_root(folder, journal->game_id, roots);
      if (root && !library_root_in_place(*root, data_dir)) return;
      if (root && held != nullptr && !held->holds(*root)) return;
    }
  }
  // Kept when something could not be done: the next opening tries again, and no folder that
  // may be the only copy of the game is given up.
  if (recorded && !settle_moved_game(*journal, *recorded)) return;
  (void)remove_move_journal(data_dir);
}

}  // namespace qm
