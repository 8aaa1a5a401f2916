// A game's folder holding another mounted volume (a saves folder mounted from elsewhere, a
// disk mounted by hand) must not be renamed, set aside or removed: the volume would go into
// "Games/.trash" with it, the game would lose the folder, and the trash could never be
// emptied (the removal stops at the mount). Update, repair, uninstall and move refuse such a
// folder before they rename anything, with a message naming where the volume is mounted.
#pragma once

#include <optional>
#include <string_view>

#include "error/error.h"
#include "fsutil/fsutil.h"

namespace qm {

// The fixed beginning of the refusal's message; the mount point's full path follows it.
inline constexpr std::string_view kVolumeInsideGameFolder = "un autre volume est monté dans le dossier du jeu : ";

// Where another mount lies inside `folder`, or is `folder` itself (the first met by the one
// tree walk, fsutil/tree_walker.h: a mount root, another mount id, or a folder on another
// device); nothing when there is none, or no plain folder at `folder` (nothing there, or a
// link or a file, which the jobs refuse on their own). Links are not followed. What cannot
// be read cannot be shown free of mounts: its error comes back.
IoResult<std::optional<Path>> find_mount_inside(const Path& folder);

// Success when `game_folder` holds no other mount. Else an Io error whose message is
// kVolumeInsideGameFolder and the mount point's path, or the walk's failure through the
// file-error mapping with `context` (the job's own words for its work on the folder).
Status<CoreError> refuse_volume_inside(const Path& game_folder, std::string_view context);

}  // namespace qm
