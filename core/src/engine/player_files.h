// The files a game wrote into its own folder (saves, settings beside its program), carried
// over to the folder of its next version by an update or a repair.
//
// A file of the old folder belongs to the player when the old installed-file record does not
// list it, or lists it with another size or SHA-256: the game rewrote it (default settings, a
// placeholder save). Only a listed file the new release drops is hashed, and only when its
// size still matches: a file the new release uses is replaced whatever it holds. It goes into
// the new (staging) folder before the swap, unless the new release uses its path (as one of
// its files, or as a folder holding some): then the release's file wins and the player's
// stays with the old folder in the trash. It goes by a hard link where the file system takes
// one, else (another volume, a drive without hard links such as FAT and exFAT, a file of
// another account refused by protected hard links) by a copy that keeps the mode bits. So
// until the old folder is removed the files stand in both places, and a crash at any point
// leaves them in the folder that library.json ends up naming.
//
// Paths compare without letter case, as a Windows program sees them (games run through
// Wine, where "Saves" and "saves" are one folder): a player's file goes under the new
// release's spelling of its folders, and one whose path is a release file's, letter case
// aside, stays with the old folder. Two of the player's paths that differ only in letter case
// would become one: the first carried wins, the other stays with the old folder.
//
// The old folder is read by the one tree walk (fsutil/tree_walker.h), under its rules: links
// in the game folder are carried as links (a second name for the link, or a new link with the
// same text), never followed; a folder reached through a link is never entered. Another
// mount inside the game folder stops the carry (the jobs refuse such a folder before they
// start, game_folder_mounts.h; one mounted since is refused here). FIFOs, sockets and devices
// hold no data and stay behind (where a copy of a whole folder refuses them, since the copy
// stands for the folder; here they would block the update for nothing to keep). Folders are
// made in the new folder only where something is carried into them, with the old folder's
// mode bits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/extract.h"
#include "error/error.h"
#include "fsutil/fsutil.h"
#include "json/json.h"

namespace qm {

// A file as the release that installed it shipped it.
struct ShippedFile {
  std::uint64_t size = 0;
  std::string sha256;  // hex, lower case, as the record holds it
  friend bool operator==(const ShippedFile&, const ShippedFile&) = default;
};
using ShippedFiles = std::map<std::string, ShippedFile>;  // by name, "/" between folders

// The files an installed-file record lists ("files": [[name, size, sha256], ...]); nothing
// when the record does not have that shape.
std::optional<ShippedFiles> recorded_files(const JsonValue& record);

// Carries the player's files of `old_dir` into `new_dir`. `old_release`: the files the old
// record lists (nothing: no usable record, so every file is taken as the player's);
// `new_release`: the files just extracted into `new_dir`. Any depth of folders goes through
// with a bounded number of open descriptors and no call-stack frame per level (the walk's,
// and a folder chain of the same kind in `new_dir`). When something was carried, the file
// system of `new_dir` is flushed before returning, so the carried names survive a power loss.
// Stops at the first failure (the caller then gives the update up: nothing of the old folder
// has changed).
IoStatus carry_player_files(const Path& old_dir, const Path& new_dir, const std::optional<ShippedFiles>& old_release,
                            const std::vector<ExtractedFile>& new_release);

}  // namespace qm
