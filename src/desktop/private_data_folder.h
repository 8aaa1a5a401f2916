// The launcher's data folder is trusted only once no other account can write in it.
//
// The folder holds what decides where games go and what runs (settings.json, the library
// records, the tasks). A folder left group-writable (made so by an earlier build under a
// umask of 002) lets another member of the group rewrite those files; so, before anything is
// read from it, the start walks the folder and its subfolders through their descriptors
// (openat with O_NOFOLLOW | O_DIRECTORY, fstat, fchmod on the descriptor: a name swapped for a
// link meanwhile is never followed):
// - a folder of the player's is made 0700 when group or others have any access to it;
// - anything owned by another account (a folder, a file such as a settings.json put there, a
//   symbolic link planted in place of a subfolder) stops the start: its content cannot be
//   trusted, and the player, who can see what it is, decides;
// - a file or link of root's (left by a start under sudo that kept the player's home) is
//   read like the player's own: root can change any file anyway, so it is no other account's
//   word; a folder of root's still stops the start, since nothing could be saved in it;
// - a symbolic link of the player's own is left as it is and not followed (the library's
//   "Games" and "Downloads" may be links to folders the player chose);
// - the library's content ("Games" and "Downloads" when the library lies in the data folder)
//   is not walked: only those two folders themselves are checked, and everything beneath is
//   out of others' reach once the data folder is private.
// A drive that keeps no mode bits (FAT, exFAT, NTFS without permissions: chmod is refused or
// changes nothing) shows the modes its mount gives; the folder is accepted when, as shown, no
// one but the player may write in it (a mount with a umask of 022 or 077), and stops the start
// when others may (a mount giving write access to all): mode bits the drive cannot hold are no
// error, a folder others can write in still is.
// The walk holds at most one descriptor per level and never recurses on the call stack; it
// goes no deeper than kPrivateWalkDepth levels (the launcher's own folders are two deep).
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace qm::desktop {

inline constexpr int kPrivateWalkDepth = 16;

// Creates the data folder (mode 0700, with its missing parents) when it is missing, then makes
// it and its subfolders private as above. Nothing when the folder may be used; else the
// reason, in French, for the start's failure message.
std::optional<std::string> make_data_folder_private(const platform::Path& data_dir);

}  // namespace qm::desktop
