// What the install job leaves on disk besides the game: the library's working folders, the
// swap journal and the installed-file record, and the library record of an installed game.
//
// Library folders under a library root:
//   "Games"                 one folder per installed game, named by its id
//   "Games/.staging"        one extraction folder per job: "<game id>-<unique name>"
//   "Games/.trash"          the previous version during a swap: "<game id>-<unique name>"
// Staging and trash live inside "Games" so that both renames of a swap stay on one volume.
//
// The journal ("<data>/Config/journal/<game id>.json", written with save_json) says how far a
// swap got: "swap" while the old folder may be aside and the new version is not yet recorded,
// "recorded" once library.json names the new version. Its members and how the engine's
// opening settles what a crash leaves are in install_journal.h.
//
// The installed-file record ("<data>/Config/installs/<game id>.json") lists every extracted
// file with its size and SHA-256; verify reads it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/extract.h"
#include "engine/engine.h"
#include "error/error.h"
#include "fsutil/fsutil.h"
#include "json/json.h"
#include "store/store.h"

namespace qm {

inline constexpr std::string_view kGamesFolderName = "Games";
inline constexpr std::string_view kJournalStageSwap = "swap";
inline constexpr std::string_view kJournalStageRecorded = "recorded";

Path games_dir(const Path& root);    // <root>/Games
Path staging_dir(const Path& root);  // <root>/Games/.staging
Path trash_dir(const Path& root);    // <root>/Games/.trash

// The library root whose "Games/<game id>" library.json records as the game's folder, among
// the library's roots; nothing when the game is not installed or its folder is elsewhere (a
// hand-edited record). Caller holds the engine lock.
std::optional<Path> recorded_library_root(const EngineState& state, std::string_view game_id);

// The first of `roots` whose "<root>/Games/<game id>" is `folder` (paths_equal), or nothing.
// Those are the only folders the engine makes for a game: a folder named anywhere else (by a
// hand-edited library.json or journal) is never moved or removed.
std::optional<Path> game_folder_root(const Path& folder, std::string_view game_id, const std::vector<Path>& roots);

// invalid_path kForeignGameFolder followed by `folder`: a game folder this data folder does not
// record (another launcher's on a shared library, a leftover), which no job adopts, replaces
// or deletes.
inline constexpr std::string_view kForeignGameFolder = "ce dossier de jeu n'a pas été installé par ce QUELMORIA : ";
CoreError foreign_game_folder_error(const Path& folder);

// <data>/Config/journal/<game id>.json and <data>/Config/installs/<game id>.json.
Path journal_file(const Path& data_dir, std::string_view game_id);
Path install_record_file(const Path& data_dir, std::string_view game_id);

// One [name, size, sha256 hex] array per file, in extraction order.
JsonValue files_list_json(const std::vector<ExtractedFile>& files);

// {"release_id", "files"}.
JsonValue install_record_json(std::string_view release_id, const std::vector<ExtractedFile>& files);

// Records an installed game once its folder is in place. `record_written` is the result of
// writing its installed-file record: a failure there is returned as is, nothing changed.
// Otherwise, under the engine lock: the game's library record is replaced; its security
// record (created when missing) takes the installed revision and `archive_sha256` when that
// revision is not below its highest accepted one; the game leaves `broken`; `root` joins the
// library's roots unless an equal path is there; library.json is saved.
//
// When that save fails, the library and `broken` in memory are put back as they were, so that
// memory keeps matching library.json, and the save's error is returned: the caller then puts
// the previous folder back.
Status<CoreError> record_installed_game(Engine& engine, const Status<CoreError>& record_written, InstalledGame game,
                                        std::uint64_t revision, std::string_view archive_sha256, const Path& root);

}  // namespace qm
