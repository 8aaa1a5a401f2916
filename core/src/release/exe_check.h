// The game-executable check: is the manifest's executable a Windows program file inside the
// game folder?
//
// Run on a freshly extracted staging folder before it is swapped into place, on the installed
// folder before a launch, and by the installed-games health check. It proves only that the
// name is safe, that the file is a plain file inside the folder once every link is resolved,
// and that it starts like a Windows program ("MZ"); nothing else of the file is read.
#pragma once

#include <string_view>

#include "error/error.h"
#include "platform/platform.h"

namespace qm {

// Checks `executable` (the manifest's relative name, "/" separators) inside `game_dir` and
// returns the executable's canonical full path. Failures, first one wins:
//   manifest_invalid "exécutable invalide"                  the name breaks the executable rule
//                                                           (the disk is not touched)
//   exe_missing "l'exécutable du jeu est introuvable"       folder or file cannot be resolved,
//                                                           opened, or holds fewer than 2 bytes
//   invalid_path "exécutable hors du dossier du jeu"        resolves outside the folder, or the
//                                                           named path is not a plain file (a
//                                                           link, a folder, a FIFO ...)
//   exe_missing "l'exécutable du jeu n'est pas un programme Windows"   first bytes are not "MZ"
// The messages name neither the folder nor the file. Changes nothing on disk, holds no lock;
// safe to call from any thread.
Result<platform::Path> check_game_executable(const platform::Path& game_dir, std::string_view executable);

}  // namespace qm
