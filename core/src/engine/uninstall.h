// Removing an installed game: its folder, its installed-file record and its library entry.
//
// Every situation in which that could hurt is refused first: a running game, a task of the
// game in any phase, a library move, a folder that is not where the library puts games. The
// folder is removed with the engine lock released; meanwhile the game is busy (no install,
// update, launch or second uninstall of it), so nothing can start from, or write into, a
// folder that is going away.
#pragma once

#include <string_view>

#include "engine/engine.h"

namespace qm {

// Uninstalls the game and returns its new view ("not_installed" or "unavailable"), also
// emitted as GameChanged, after the log line "jeu désinstallé : <id>". Errors, the first that
// applies:
//   invalid_path "identifiant de jeu invalide"
//   game_running "le jeu est en cours d'exécution"
//   busy "une opération est en cours pour ce jeu"   a task of the game, a library move, or an
//                                                   uninstall of it already running; also,
//                                                   after the removal step, when the library
//                                                   no longer names the folder that was
//                                                   checked (the game stays, its folder back)
//   not_installed "jeu non installé"
//   the refusals of settle_waiting_journal          a journal of the game still waits and
//                                                   cannot be settled (waiting_journal.h);
//                                                   one that can is settled first
//   invalid_path "dossier d'installation inattendu : suppression refusée"   the folder is not
//                                                   <root>/Games/<id> under a library root
//   io "le dossier de la bibliothèque est introuvable : le disque est-il branché ?"
//                                                   that root is not in place (its drive not
//                                                   connected): the game is kept
//   invalid_path "le dossier du jeu n'est pas un dossier ordinaire"         a link, a file ...
//   "suppression du jeu : <cause>"                  the folder's type cannot be read (other than
//                                                   it being gone) or its removal failed;
//                                                   the library entry stays (after a failed
//                                                   removal, with what is left of the folder
//                                                   back in place and the game marked broken,
//                                                   emitted as GameChanged)
//   save_json's error for library.json              the game is out of memory already
// These refusals change nothing. A folder already deleted by hand is not an error. The
// record's ".bak" copy and the game's anti-rollback record stay.
//
// With `when_missing` Forget, a library that is not in place no longer refuses: the game is
// forgotten instead (a drive that died, a library deleted after a copy: without this the game
// could never leave). Its library entry, its installed-file record, its broken mark and its
// last finished task go, library.json is saved, and no file of the library is touched, not even
// looked at beyond the root's marker; the log says "jeu oublié, bibliothèque introuvable : <id>".
// Every other refusal above still applies, and a library found in place gets the ordinary
// uninstall (the player asked for that first). A game with a journal that waits on that
// library is not forgotten: io "ce jeu ne peut pas être oublié : une opération inachevée garde
// son ancien dossier sur le disque de la bibliothèque ; branchez ce disque, puis réessayez"
// (the journal would name folders of a library that no longer records the game, and the
// opening would drop it and clean the trash holding the game's previous folder).
enum class MissingLibrary { Refuse, Forget };
Result<GameView> uninstall_game_blocking(Engine& engine, std::string_view game_id,
                                         MissingLibrary when_missing = MissingLibrary::Refuse);

}  // namespace qm
