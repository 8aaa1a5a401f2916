/*
 * Builds the paths and records that the jobs on installed games share, and enters a finished
 * install into the library. The path helpers only compose names and touch no disk, so the folder
 * layout is decided here alone. The last function changes the engine's state in memory first, then
 * saves it, and undoes the change when the save fails; it expects the game's folder and its
 * installed-file record to be written already.
 */
#include "engine/install_records.h"

#include <utility>

#include "ids/ids.h"

namespace qm {

Path games_dir(const Path& root) { return root / std::string(kGamesFolderName); }
Path staging_dir(const Path& root) { return games_dir(root) / ".staging"; }
Path trash_dir(const Path& root) { return games_dir(root) / ".trash"; }

std::optional<Path> game_folder_root(const Path& folder, std::string_view game_id, const std::vector<Path>& roots) {
  for (const Path& root : roots) {
    // The whole path must match: with root "/a" and id "x", "/a/Games/x" gives "/a", while
    // "/a/Games/x/bin" gives nothing.
    if (paths_equal(folder, join_name(games_dir(root), std::string(game_id)))) return root;
  }
  return std::nullopt;
}

std::optional<Path> recorded_library_root(const EngineState& state, std::string_view game_id) {
  auto game = state.library.games.find(std::string(game_id));
  if (game == state.library.games.end()) return std::nullopt;
  return game_folder_root(game->second.install_dir, game_id, state.library.roots);
}

CoreError foreign_game_folder_error(const Path& folder) {
  return core_error_new(ErrorCode::InvalidPath, std::string(kForeignGameFolder) + path_text(folder));
}

// The name depends on the id alone, so a game has at most one journal and a new one replaces the
// last.
Path journal_file(const Path& data_dir, std::string_view game_id) {
  return join_name(journal_dir(data_dir), std::string(game_id) + ".json");
}

Path install_record_file(const Path& data_dir, std::string_view game_id) {
  return join_name(installs_dir(data_dir), std::string(game_id) + ".json");
}

JsonValue files_list_json(const std::vector<ExtractedFile>& files) {
  JsonArray list;
  list.reserve(files.size());
  for (const ExtractedFile& file : files) {
    list.push_back(JsonValue::array(
        {JsonValue::string(file.name), JsonValue::unsigned_int(file.size), JsonValue::string(hex_lower(file.sha256))}));
  }
  return JsonValue::array(std::move(list));
}

JsonValue install_record_json(std::string_view release_id, const std::vector<ExtractedFile>& files) {
  return json_object({{"release_id", JsonValue::string(std::string(release_id))}, {"files", files_list_json(files)}});
}

Status<CoreError> record_installed_game(Engine& engine, const Status<CoreError>& record_written, InstalledGame game,
                                        std::uint64_t revision, std::string_view archive_sha256, const Path& root) {
  if (!record_written.ok()) return record_written;
  // Held through the save and the undo, so no other holder of the lock sees a game that
  // library.json did not take.
  EngineLock lock = engine.lock();
  EngineState& state = lock.state();
  // One copy covers the games, security records and roots changed below; `broken` lies outside the
  // library and needs its own flag.
  LibraryState before = state.library;
  const bool was_broken = state.broken.contains(game.game_id);

  // Copied first, because the move on the next line takes `game` and its id with it.
  const std::string game_id = game.game_id;
  state.library.games.insert_or_assign(game_id, std::move(game));
  auto [security, created] = state.library.security.try_emplace(game_id);
  if (created) security->second.game_id = game_id;
  // An older release never lowers the mark: with 7 accepted, installing 5 keeps 7 and its hash,
  // while installing 7 again stores the new archive's hash.
  if (revision >= security->second.max_revision) {
    security->second.max_revision = revision;
    security->second.max_revision_sha256 = std::string(archive_sha256);
  }
  state.broken.erase(game_id);
  bool known_root = false;
  for (const Path& r : state.library.roots) known_root = known_root || paths_equal(r, root);
  if (!known_root) state.library.roots.push_back(root);

  Status<CoreError> saved = save_json(library_file(engine.config().data_dir), library_to_json(state.library));
  if (!saved.ok()) {
    // library.json still names the previous version, which the caller puts back: memory must
    // say the same, or the next save would record a game whose folder is gone.
    state.library = std::move(before);
    if (was_broken) state.broken.insert(game_id);
  }
  return saved;
}

}  // namespace qm
