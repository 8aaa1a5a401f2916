// The owner name of a data folder: the "@<owner>" that ends the names of its jobs' folders in a
// library's staging and trash.
//
// Two data folders may name one library, and after a crash each one's leftovers must outlive
// the other's start-up until their own launcher settles its journals. So the name must stay the
// same for one data folder whatever happens to the folder on disk (a restore from a backup gives
// it a new inode, a disk may come up with another device number, the player may rename or move
// it), and must differ between two data folders.
//
// The owner is kept in "<data>/Config/owner.json", written once; it also records where the
// folder was (path, device, inode) when last opened, which tells a copy of a data folder from
// the folder itself: a copy whose original is still in its recorded place, holding the same
// owner, takes an owner of its own, because the two would otherwise clean each other's
// leftovers. A copy whose original is gone (a move to another disk) keeps the owner.
//
// A data folder of an older version has no such file: its first owner is the digest of its
// path and identity that the older version put in its names, so that leftovers made before
// the upgrade are still recognised as its own.
#pragma once

#include <string>

#include "fsutil/fsutil.h"

namespace qm {

Path data_folder_owner_file(const Path& data_dir);  // <data>/Config/owner.json

// For the engine's opening, under the data folder's lock: reads the owner, makes it when there
// is none (or the file is unreadable), takes a new one for a copy, and records the folder's
// place now. Returns the owner: 16 hex digits; empty only when nothing could be read or made.
std::string open_data_folder_owner(const Path& data_dir);

// The recorded owner, read only; made as open_data_folder_owner makes it when there is none
// yet (a creation that never replaces a file another call made first). Empty when neither
// works (the names then carry no owner).
std::string data_folder_owner(const Path& data_dir);

}  // namespace qm
