// The health of installed games: verify (every file against the installed-file record) and
// the quick health check of every installed game (no file is hashed).
//
// Both only move games in and out of `broken`: a broken game shows "broken" and its next
// install request is a repair. Neither fails on what it finds; a bad record or a bad file is
// the answer "damaged".
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/engine.h"

namespace qm {

// Whether the files of an install folder match its installed-file record: an object whose
// "files" is an array of [path, size, sha256] entries (path relative, "/" between its parts;
// size an unsigned number; digest 64 lower-case hexadecimal digits; further items ignored).
// Damaged when the record cannot be read, is not UTF-8 JSON, lacks the array, or any entry is
// short, mistyped, names a path with an empty, "." or ".." part, names anything but a plain
// file (links are not followed), differs in size or in digest. Every entry's shape and size
// are checked first (no file is read for a game already found damaged); the digests are then
// computed by up to `threads` threads (0: one per core, at most 16), each file read once,
// 1 MiB at a time, the others stopping as soon as one file fails. An empty "files" is healthy.
bool installed_files_match(const Path& install_dir, const Path& record_file, std::size_t threads = 0);

// Verifies the game's installed files (record read from the data folder's "installs"), then
// puts the game into `broken` or takes it out, and returns its view, also emitted as
// GameChanged. Errors: invalid_path "identifiant de jeu invalide", not_installed
// "jeu non installé", busy "une opération est en cours pour ce jeu" while another verify of
// the game runs, and the missing-library error (store.h) when the library the game's folder
// lies in is not in place, before or after its files were read: `broken` is then left alone. Runs while the game runs
// or has a task; the files are read without the engine lock. When the game was uninstalled or reinstalled elsewhere
// meanwhile, the answer no longer describes it and `broken` is left alone.
Result<GameView> verify_game_blocking(Engine& engine, std::string_view game_id);

// Replaces `broken` with the installed games whose stored manifest does not parse or whose
// executable fails the executable check (signatures are not examined). A game whose library
// is not in place (its drive not connected) keeps its mark, or its lack of one. Emits
// nothing, logs nothing, never fails.
void check_installed_games(Engine& engine);

}  // namespace qm
