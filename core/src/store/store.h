// The launcher's local state: the user's settings, the library of installed games and the task
// list, their JSON files in "<data>/Config", and the rules that turn the settings into the
// library folder in effect.
//
// The three files are "settings.json", "library.json" and "tasks.json". They are written by
// save_json (fsutil.h: pretty JSON, a final line feed, atomic replacement, a ".bak" copy) with
// their members in a fixed order, and read back by the loaders below, which never fail: they
// say whether the file was loaded, missing or invalid, and the engine's opening decides between
// the file, its ".bak" copy and the defaults.
//
// Thread-safety: the records are plain values with no shared state. The functions here keep no
// state of their own and may be called from any thread; the engine serialises the saves of one
// file by holding its lock while it writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"
#include "fsutil/fsutil.h"
#include "json/json.h"

namespace qm {

// Name of the library root inside the folder the user chose.
inline constexpr std::string_view kLibraryFolderName = "QUELMORIA";
// A state file above this size is invalid and is not read (exactly 64 MiB is read).
inline constexpr std::uint64_t kMaxStateFileBytes = 64ull * 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// Records

struct Settings {
  std::string language = "system";  // "fr", "en" or "system"
  bool auto_update_games = true;
  bool minimize_on_launch = false;
  // The folder the user chose; the library root is its "QUELMORIA" sub-folder. Kept exactly as
  // read, even when empty or relative (effective_library_root ignores such a value).
  std::optional<Path> library_dir;

  // The settings of a first start (the member defaults above).
  static Settings defaults() { return Settings{}; }
  friend bool operator==(const Settings&, const Settings&) = default;
};

// One installed game. Copied as a whole value by the jobs that launch, verify or uninstall.
struct InstalledGame {
  std::string game_id;
  std::string release_id;
  std::string version;
  std::uint64_t revision = 0;
  Path install_dir;
  std::uint64_t size_bytes = 0;
  std::string installed_at;                   // UTC time stamp
  std::optional<std::string> last_played_at;  // UTC time stamp of the last launch
  std::string manifest;                       // the signed release manifest
  std::string signature;
  std::string key_id;
  std::string archive_sha256;  // lower-case hex, or empty
  friend bool operator==(const InstalledGame&, const InstalledGame&) = default;
};

// A game's anti-rollback record.
struct GameSecurity {
  std::string game_id;
  std::uint64_t max_revision = 0;      // highest revision ever accepted
  std::string max_revision_sha256;     // archive digest recorded with it, possibly empty
  std::vector<std::uint64_t> revoked;  // revisions known to be revoked
  friend bool operator==(const GameSecurity&, const GameSecurity&) = default;
};

// Both maps are keyed by game id and ordered by its bytes (std::less<std::string>), which is
// the order the games are written in.
struct LibraryState {
  std::map<std::string, InstalledGame> games;
  std::map<std::string, GameSecurity> security;
  std::vector<Path> roots;  // every library root ever used, in the order they were added
  friend bool operator==(const LibraryState&, const LibraryState&) = default;
};

// One queued or active install, update or repair, as the task list stores it.
struct Task {
  std::string game_id;
  std::string release_id;
  std::string version;
  std::string kind;   // "install", "update" or "repair"
  std::string phase;  // the engine's phase text ("queued", "paused", "downloading", ...)
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::optional<CoreError> error;  // the last failure
  std::string created_at;          // UTC time stamps
  std::string updated_at;
  bool is_auto = false;  // "auto" in the file: created by the automatic update pass
  friend bool operator==(const Task&, const Task&) = default;
};

// ---------------------------------------------------------------------------------------------
// Loading

enum class LoadState : std::uint8_t { Loaded, Missing, Invalid };

// What a loader found: a value, no file at all, or a file it could not use (unreadable, not a
// regular file, over 64 MiB, not UTF-8 JSON, or content that breaks the file's rules).
template <typename T>
class LoadOutcome {
 public:
  static LoadOutcome loaded(T value) { return LoadOutcome(LoadState::Loaded, std::move(value)); }
  static LoadOutcome missing() { return LoadOutcome(LoadState::Missing, std::nullopt); }
  static LoadOutcome invalid() { return LoadOutcome(LoadState::Invalid, std::nullopt); }

  LoadState state() const { return state_; }
  bool is_loaded() const { return state_ == LoadState::Loaded; }
  bool is_missing() const { return state_ == LoadState::Missing; }
  bool is_invalid() const { return state_ == LoadState::Invalid; }
  // Only when is_loaded().
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }

 private:
  LoadOutcome(LoadState state, std::optional<T> value) : state_(state), value_(std::move(value)) {}
  LoadState state_;
  std::optional<T> value_;
};

// The shared first steps of the three loaders: metadata following links (not found: missing;
// any other failure: invalid); anything but a regular file is invalid (a FIFO would block the
// read); a size above kMaxStateFileBytes is invalid without opening the file; the whole file
// is read through the platform and parsed with parse_json_bytes (any failure: invalid). The
// read follows a link in the last component as the size check did: a state file may be a
// link the user made on purpose; a link to anything but a regular file is invalid.
LoadOutcome<JsonValue> read_state_file(const Path& path);

LoadOutcome<Settings> load_settings(const Path& path);
LoadOutcome<LibraryState> load_library(const Path& path);
LoadOutcome<std::vector<Task>> load_tasks(const Path& path);

// The content rules of each file, on an already parsed value; nothing when the value breaks
// them. Members not named by the rules are ignored.
std::optional<Settings> settings_from_json(const JsonValue& value);
std::optional<LibraryState> library_from_json(const JsonValue& value);
// An array of tasks; elements task_from_json refuses are skipped. Nothing unless an array.
std::optional<std::vector<Task>> tasks_from_json(const JsonValue& value);
// One element of the task list, or nothing when it lacks a required member or its kind is not
// "install", "update" or "repair".
std::optional<Task> task_from_json(const JsonValue& value);

// ---------------------------------------------------------------------------------------------
// Writing. Members in the files' fixed order; paths as text with invalid UTF-8 replaced by
// U+FFFD (path_text).

JsonValue settings_to_json(const Settings& settings);
JsonValue library_to_json(const LibraryState& library);
JsonValue task_to_json(const Task& task);
JsonValue tasks_to_json(const std::vector<Task>& tasks);

// Saves "<data_dir>/Config/tasks.json". A failure is logged (warn, quelmoria_core::engine,
// "file des tâches non enregistrée : <error>") and otherwise ignored: the task list in memory
// is the truth and the next save writes it again.
void save_tasks(const Path& data_dir, const std::vector<Task>& tasks);

Path config_dir(const Path& data_dir);     // <data>/Config
Path settings_file(const Path& data_dir);  // <data>/Config/settings.json
Path library_file(const Path& data_dir);   // <data>/Config/library.json
Path tasks_file(const Path& data_dir);     // <data>/Config/tasks.json

// The path's bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed subpart), so that any path can travel in JSON.
std::string path_text(const Path& path);

// ---------------------------------------------------------------------------------------------
// The library folder

// The library root in effect: "<library_dir>/QUELMORIA" when a folder is chosen, otherwise the
// data folder. An empty or relative library_dir counts as no folder chosen (it could only
// resolve against whatever the working folder happens to be), and so does one holding a NUL
// byte (every system call would cut it short and name another folder).
Path effective_library_root(const Settings& settings, const Path& data_dir);

// The settings as the page receives them: the four settings.json members, with "library_dir"
// holding the text of the root in effect (never null), then "default_library_dir" holding the
// data folder's text.
using SettingsView = JsonValue;
SettingsView settings_view(const Settings& settings, const Path& data_dir);

// A folder accepted for the library: its root ("<chosen>/QUELMORIA", created) and the free
// bytes on the root's volume (0 when unknown).
struct LibraryDirChoice {
  Path root;
  std::uint64_t free_bytes = 0;
};

// The refusal of a folder whose path is not valid UTF-8 or holds U+FFFD (validate_library_dir);
// the page shows it with a text of its own.
inline constexpr std::string_view kUnreadableFolderName =
    "le chemin de ce dossier contient des caractères illisibles : renommez le dossier ou choisissez-en un autre";

// Checks, in order, that `chosen` may hold the library; the first failure decides:
//  1. an absolute path ("/..."), not beginning with "//", with no "." or ".." component
//     (such components would let a path slip past the checks below) -> invalid_path
//     "choisissez un dossier d'un disque de cet ordinateur";
//     then valid UTF-8 without U+FFFD -> invalid_path kUnreadableFolderName. The path travels
//     to the page and back as text: bytes that are not UTF-8 come back as U+FFFD, naming
//     another folder, which a move would then create; and a path holding U+FFFD cannot be told
//     from one that lost its bytes on the way;
//  2. no NUL byte, and the volume of its nearest existing ancestor is fixed, removable or a
//     RAM disk (network, optical, unknown, or a failed query) -> invalid_path
//     "les lecteurs réseau et optiques ne sont pas acceptés";
//  3. not within `exe_dir` (when known) -> "ce dossier appartient au programme QUELMORIA";
//  4. not within $WINDIR (when set) -> "le dossier de Windows n'est pas accepté";
//  5. "<chosen>/QUELMORIA" is created with its missing ancestors -> create_dir_error;
//  6. it is a plain folder, not a link -> "le dossier choisi n'est pas un dossier ordinaire";
//  7. a probe file ".ecriture-<unique>" holding "ok" can be written -> write_probe_error;
//     the probe is then removed (a failed removal is ignored);
//  8. the root's marker is written when it has none (write_library_marker) -> write_probe_error.
// Moves nothing. A root created in step 5 stays when a later step fails.
Result<LibraryDirChoice> validate_library_dir(const std::optional<Path>& exe_dir, const Path& chosen);

// ---------------------------------------------------------------------------------------------
// The library root's marker
//
// A library root carries a small file of its own, ".bibliotheque-quelmoria" (JSON naming the
// library and its root), written with the root. The root's path can outlive its drive: an
// unmounted volume leaves its mount point, empty, on the system disk, and a job that made the
// path again would put the games there, or find them gone. So every job that touches a library
// root first requires it in place, creates only folders beneath it, and answers
// library_missing_error when it is not: nothing is written there, forgotten or marked broken.

inline constexpr std::string_view kLibraryMarkerName = ".bibliotheque-quelmoria";

Path library_marker_file(const Path& root);  // <root>/.bibliotheque-quelmoria
// Writes the marker atomically into `root`, which must be there (no folder is created).
IoStatus write_library_marker(const Path& root);

// io "le dossier de la bibliothèque est introuvable : le disque est-il branché ?", and the
// test for it (the page shows this error with a text of its own).
CoreError library_missing_error();
bool is_library_missing_error(const CoreError& error);

// Whether `root` is a library root in place: a folder, or a link to one (a library moved by
// hand with a link left in its place), holding the marker. A root without a marker is seen in
// place, and gets its marker, when it is the data folder (which the engine makes at every
// start) or when it is a real folder holding a "Games" folder (a root that a job used before
// roots had markers); any other root, an empty folder included, is not in place. Never
// creates a folder.
bool library_root_in_place(const Path& root, const Path& data_dir);
// Success when library_root_in_place, else library_missing_error.
Status<CoreError> require_library_root(const Path& root, const Path& data_dir);
// Creates one folder beneath a root in place: that level only, never its parents, so that a
// root gone with its drive is not made again. A plain folder already there is success, and so
// is a link to a folder when the folder is the library's own "Games" or "Downloads" (the
// player may keep them on another disk); anything else there fails with AlreadyExists.
IoStatus create_library_folder(const Path& folder);

// CoreError "invalid_path" with `text`.
CoreError invalid_path_error(std::string_view text);
// Nothing for nothing; otherwise the file-error mapping with "création du dossier" or
// "écriture dans le dossier".
std::optional<CoreError> create_dir_error(const std::optional<IoError>& error);
std::optional<CoreError> write_probe_error(const std::optional<IoError>& error);

}  // namespace qm
