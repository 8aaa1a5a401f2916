// Starting an installed game.
//
// Before anything starts, the game's installed copy passes its checks once more: the signed
// manifest stored with it must still verify with the launcher's release keys and name this
// game and this release, and its executable must still be a Windows program inside the
// install folder. The game then runs through the platform's process launcher (Wine here) and
// enters the running set with its process, which the watcher polls for its exit.
#pragma once

#include <string_view>

#include "engine/engine.h"

namespace qm {

// Starts the game and returns its view ("running"), also emitted as GameChanged. Errors, the
// first that applies, with nothing changed and nothing emitted:
//   invalid_path "identifiant de jeu invalide"
//   game_running "le jeu est déjà en cours d'exécution"      launched, or found running
//   busy "installation en cours"                              its task is verifying or installing
//   busy "une opération est en cours pour ce jeu"             it is being uninstalled, or the
//                                                             library is being moved
//   not_installed "jeu non installé"
//   revoked "cette version a été retirée pour raison de sécurité"
//   verify_release_signature's errors, unchanged
//   signature_invalid "métadonnées locales incohérentes"      manifest's game or release differs
//   check_game_executable's errors, unchanged
//   map_launch_error of a start failure: exe_missing "exécutable introuvable" for a missing
//     file, blocked_by_windows, or "lancement du jeu : <cause>" (a missing Wine reads
//     "lancement du jeu : Wine introuvable ...")
// A queued, paused or downloading task does not prevent a launch. The engine lock is held
// from the first check to the end of the bookkeeping, the start included. After the start,
// last_played_at is set and library.json saved; a failure of that save is ignored.
Result<GameView> launch_game_blocking(Engine& engine, std::string_view game_id);

}  // namespace qm
