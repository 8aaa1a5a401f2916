// Writers of the three state files and the task-list save.
#include "store/store.h"

#include <string>

#include "json/utf8.h"
#include "log/log.h"

namespace qm {

namespace {

// Every path written below passes through here, so that no raw path bytes reach the JSON text.
JsonValue path_json(const Path& path) { return JsonValue::string(path_text(path)); }

// Adding or moving a member here changes the file's layout. `last_played_at` is tested before it
// is read, and its absence is written as null.
JsonValue game_to_json(const InstalledGame& g) {
  return json_object({
      {"game_id", json_string(g.game_id)},
      {"release_id", json_string(g.release_id)},
      {"version", json_string(g.version)},
      {"revision", JsonValue::unsigned_int(g.revision)},
      {"install_dir", path_json(g.install_dir)},
      {"size_bytes", JsonValue::unsigned_int(g.size_bytes)},
      {"installed_at", json_string(g.installed_at)},
      {"last_played_at", g.last_played_at ? json_string(*g.last_played_at) : JsonValue::null()},
      {"manifest", json_string(g.manifest)},
      {"signature", json_string(g.signature)},
      {"key_id", json_string(g.key_id)},
      {"archive_sha256", json_string(g.archive_sha256)},
  });
}

// The game id is repeated inside the record because the list is an array and has no keys of its
// own.
JsonValue security_to_json(const GameSecurity& s) {
  JsonValue revoked = JsonValue::array();
  // An empty `revoked` still gives an array, never null.
  for (std::uint64_t r : s.revoked) revoked.push_element(JsonValue::unsigned_int(r));
  return json_object({
      {"game_id", json_string(s.game_id)},
      {"max_revision", JsonValue::unsigned_int(s.max_revision)},
      {"max_revision_sha256", json_string(s.max_revision_sha256)},
      {"revoked", std::move(revoked)},
  });
}

}  // namespace

// Works on the path's native bytes. Valid text comes out unchanged, while a path with ill-formed
// bytes comes out as text that names another path, so the result suits display and storage rather
// than opening files.
std::string path_text(const Path& path) { return utf8::to_lossy(path.native()); }

// The folder name is spelled only here; the three file paths below are built on it and follow any
// change to it.
Path config_dir(const Path& data_dir) { return data_dir / "Config"; }
Path settings_file(const Path& data_dir) { return config_dir(data_dir) / "settings.json"; }
Path library_file(const Path& data_dir) { return config_dir(data_dir) / "library.json"; }
Path tasks_file(const Path& data_dir) { return config_dir(data_dir) / "tasks.json"; }

// Writes the chosen folder, not the root in effect that effective_library_root works out. Null
// stands for no choice at all; a set but empty path is still written as text.
JsonValue settings_to_json(const Settings& settings) {
  return json_object({
      {"language", json_string(settings.language)},
      {"auto_update_games", JsonValue::boolean(settings.auto_update_games)},
      {"minimize_on_launch", JsonValue::boolean(settings.minimize_on_launch)},
      {"library_dir", settings.library_dir ? path_json(*settings.library_dir) : JsonValue::null()},
  });
}

// Games and security records are separate lists, so a game's anti-rollback record is written even
// when the game itself is not in `games`.
JsonValue library_to_json(const LibraryState& library) {
  // The maps iterate in game-id byte order, which is the order of the file.
  JsonValue games = JsonValue::array();
  // `id` goes unused: the record's own game_id is what reaches the file.
  for (const auto& [id, game] : library.games) games.push_element(game_to_json(game));
  JsonValue security = JsonValue::array();
  for (const auto& [id, record] : library.security) security.push_element(security_to_json(record));
  JsonValue roots = JsonValue::array();
  for (const Path& root : library.roots) roots.push_element(path_json(root));
  // "format" is a number, not a text, and opens the object ahead of the lists.
  return json_object({
      {"format", JsonValue::unsigned_int(1)},
      {"games", std::move(games)},
      {"security", std::move(security)},
      {"roots", std::move(roots)},
  });
}

// The byte counts and the phase are written as they stand at the time of the call. The last
// failure is stored as a nested value through core_error_to_json, or as null when there is none.
JsonValue task_to_json(const Task& task) {
  return json_object({
      {"game_id", json_string(task.game_id)},
      {"release_id", json_string(task.release_id)},
      {"version", json_string(task.version)},
      {"kind", json_string(task.kind)},
      {"phase", json_string(task.phase)},
      {"bytes_done", JsonValue::unsigned_int(task.bytes_done)},
      {"bytes_total", JsonValue::unsigned_int(task.bytes_total)},
      {"error", task.error ? core_error_to_json(*task.error) : JsonValue::null()},
      {"created_at", json_string(task.created_at)},
      {"updated_at", json_string(task.updated_at)},
      {"auto", JsonValue::boolean(task.is_auto)},
  });
}

// One element per task, in the order of the vector, with nothing filtered or merged.
JsonValue tasks_to_json(const std::vector<Task>& tasks) {
  JsonValue list = JsonValue::array();
  for (const Task& task : tasks) list.push_element(task_to_json(task));
  return list;
}

// Converts the full list before writing, so the file reflects `tasks` as it was at this call. As
// nothing is returned, a caller cannot rely on the file being up to date afterwards.
void save_tasks(const Path& data_dir, const std::vector<Task>& tasks) {
  Status<CoreError> saved = save_json(tasks_file(data_dir), tasks_to_json(tasks));
  // The error exists only on this branch; it must not be read from a successful status.
  if (!saved.ok()) {
    log::warn(log::kEngine, "file des tâches non enregistrée : " + core_error_display(saved.error()));
  }
}

}  // namespace qm
