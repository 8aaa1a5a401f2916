// The one door every job of a game goes through before it touches the game's folders.
//
// A journal left by a swap or an uninstall that could not be settled (its undo failed, its
// drive was not connected at the opening, another launcher held its library root then) is the
// only way back to the game's previous folder, which waits in the library's trash. A new job
// of that game would write its own journal over it, or remove it, and the next opening would
// then empty the trash: the previous folder and the player's files in it would be lost.
//
// So the install, update and repair job, the uninstall and its "forget", and the library
// move (for each game it moves) first call settle_waiting_journal: a journal of the game is
// settled as the opening would settle it, with its library root held for the time it takes;
// a journal that cannot be settled refuses the job, and nothing is touched.
#pragma once

#include <string_view>

#include "engine/engine.h"
#include "error/error.h"

namespace qm {

// The text of a journal whose previous folder could not be put back (io).
inline constexpr std::string_view kJournalStillWaits =
    "une opération précédente sur ce jeu n'a pas pu être terminée : son ancien dossier est gardé dans la "
    "corbeille de la bibliothèque ; rien n'a été modifié, réessayez plus tard";

// Success when the game has no journal, or once its journal is settled (its folders then
// agree with library.json, as after an opening). Otherwise the refusal, with nothing changed:
//   - the journal's library root is not in place: the missing-library error (store.h);
//   - another launcher holds that root: library_in_use_error (root_locks.h);
//   - the previous folder still cannot be put back: io kJournalStillWaits.
// Caller: without the engine lock, with the game kept from any other job (a task, an
// uninstall or a move in progress).
Status<CoreError> settle_waiting_journal(Engine& engine, std::string_view game_id);

}  // namespace qm
