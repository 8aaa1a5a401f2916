// Moving the library to another folder, with or without the installed games.
//
// The chosen folder is checked (validate_library_dir) and its "QUELMORIA" sub-folder becomes
// the new root. While the move runs, `moving` is set: a second move, an uninstall, new
// install and update requests and launches are refused, and the self-update waits; a move is
// refused while a game is being uninstalled. Each game is moved in turn, by a rename on the
// same volume, or across volumes by a copy beside the target ("<target>.copie-<unique>"; links
// copied as links), checked entry by entry (kind, size, link text: trees_match), renamed to the
// target, and only then, once library.json names the target, the old folder removed. Each
// game's move is journaled (move_journal.h), so a crash, or a failure of any step, leaves every
// game wholly in its old place or wholly in its new one, with library.json naming that place.
//
// The page follows the move through LibraryMove events: one before each game
// {"game_id", "done": i, "total": n, "finished": false, "error": null, "left_behind": 0}, and
// one at the end {"game_id": null, "done": m, "total": m, "finished": true, "error": the stop
// or null, "left_behind": k}, m being the number of installed games then and k the number of
// games that stayed recorded in a library that is not in place. Events are sent with the
// engine lock released.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/engine.h"

namespace qm {

// {"game_id" (text or null), "done", "total", "finished", "error" (null or {"code", "message"}),
// "left_behind"}.
LibraryMoveProgress move_progress_payload(std::optional<std::string_view> game_id, std::uint64_t done,
                                          std::uint64_t total, bool finished, const std::optional<CoreError>& error,
                                          std::uint64_t left_behind);

// Moves the library root to "<chosen>/QUELMORIA" and, when `move_games`, every installed
// game into its "Games" folder. Returns the settings view, or the error that refused or
// stopped the move.
//
// Refusals, with nothing changed and nothing emitted:
//   - a new root inside a library folder that holds games or downloads ("Games" or
//     "Downloads" of any library root): invalid_path
//     "ce dossier fait partie de la bibliothèque actuelle"; inside the data folder's
//     "Config" or "Cache" (emptied or rewritten by the launcher itself): invalid_path
//     "ce dossier appartient au programme QUELMORIA". Checked before the folder is created;
//   - a new root that is a library already made (the one in effect, or one that records a
//     game) and is not in place: io "le dossier de la bibliothèque est introuvable : le
//     disque est-il branché ?" (it is never made again beneath its drive's mount point);
//   - the errors of validate_library_dir;
//   - a move in progress, any task or an uninstall in progress: busy "attendez la fin des
//     téléchargements";
//   - any game running: game_running "fermez les jeux en cours avant de déplacer la bibliothèque".
// Stops (reported by the final event and returned; games already moved stay moved and
// recorded, the others stay where they were; settings keep the old folder):
//   - "Games" or "Downloads" cannot be made: the file-error form with "création du dossier
//     des jeux" / "création du dossier des téléchargements"; either is a link:
//     invalid_path "le dossier choisi n'est pas un dossier ordinaire";
//   - a game's journal that still waits and cannot be settled: settle_waiting_journal's
//     refusal (waiting_journal.h); one that can is settled before the game moves;
//   - an earlier game's move journal that cannot be settled (its old folder could not be
//     removed): io "déplacement du jeu : un déplacement précédent n'a pas pu être terminé"
//     (one journal file serves the whole move; it stays, and the next start settles it);
//   - something at a game's target: invalid_path "un dossier de jeu existe déjà à cet emplacement";
//   - a game folder that is a link: invalid_path "le dossier du jeu n'est pas un dossier ordinaire";
//   - a rename on the same volume fails: the file-error form with "déplacement du jeu";
//   - across volumes, a target volume without room for the game (checked before copying):
//     disk_space "copie du jeu vers le nouveau dossier : espace disque insuffisant"; the copy or
//     its rename fails: the file-error form with "copie du jeu vers le nouveau dossier" (also
//     for a FIFO, socket or device in the game's folder, which no copy can make again); the
//     copy differs from the folder: io "copie du jeu vers le nouveau dossier : copie incomplète";
//   - library.json cannot be saved with the new root among its roots (done before the first
//     game moves, so that the opening can check a journal against it), the journal or
//     library.json cannot be saved: its error (the game goes back).
// A game whose library is not in place (its drive not connected, or gone for good) does not
// stop the move: it stays recorded where it is (its root stays among the library's roots, so
// it is found again when the drive comes back) and is counted in the final event's
// "left_behind"; the move still counts as done and the settings take the chosen folder.
// A game whose folder is not "<root>/Games/<game id>" of a library root (a hand-edited
// library.json) is left where it is, with a warning in the log: the move never takes a
// folder it did not make. When nothing stopped the move, settings.json gets the chosen
// folder; when that save fails its error is returned at once (no final event) and the
// settings in memory stay as on disk.
Result<SettingsView> move_library_blocking(Engine& engine, const Path& chosen, bool move_games);

}  // namespace qm
