// The running-games watcher, `watch_running_games` (engine.h), body of the thread "qm-jeux".
//
// Once per interval it polls, without blocking, the process of every game this launcher
// started; a game whose process has ended leaves the running set with its exit code. Every
// third pass it also asks the platform which programs run on the whole machine and compares
// their paths with the install folders, so that a game started outside the launcher (from its
// own shortcut, or by a launcher stub of the game) shows as running too, and stops showing so
// once no program runs from its folder any more.
//
// A game that leaves the running set is announced, in this order: the log line
// "jeu terminé : <id> (code <n>)" (or "(code inconnu)" when no code is known), GameExited,
// then GameChanged with its new view; the queue worker is woken afterwards, since an automatic
// update may have been waiting for the game to end. A game found running gets GameChanged.
// Exits seen by the poll are announced before those seen by a scan.
//
// Nothing in here stops the watcher: a poll or a scan that fails only drops that item for the
// pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace qm {

// One exit poll of the games the launcher started. Returns false, doing nothing, once `stop`
// is set (the watcher then ends).
bool poll_running_games(Engine& engine);

// One machine-wide scan: the process list is taken without the engine lock, then compared with
// every installed game's folder ("strictly inside", component by component). A game without a
// launched process enters the running set when a program runs from its folder and leaves it
// (exit without a code) when none does any more; a game the launcher started is left to the
// poll. A found-running entry whose game is no longer installed leaves the set as well.
void scan_running_games(Engine& engine);

// "jeu terminé : <id> (code <n>)" with the code in decimal, or "(code inconnu)" when the game
// left without one (killed by a signal, or seen gone by the scan).
std::string game_exited_log_line(std::string_view game_id, std::optional<std::int32_t> code);

}  // namespace qm
