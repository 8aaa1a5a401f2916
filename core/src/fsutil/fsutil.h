// Safe file writing and folder-tree helpers shared by the engine's jobs.
//
// write_atomic / save_json never leave a half-written file under the target's name: the
// bytes go to "<target>.tmp", are flushed to disk and renamed over the target, and the folder
// is flushed so the rename survives a power loss. Writers of the same target inside this
// process are serialised (they share the ".tmp" name); save_json holds its target's lock
// across the file and its ".bak" copy, so concurrent saves leave the two alike.
//
// Tree helpers never follow symbolic links and never descend into another mount: a folder
// on another device than the top of the walk, or on another mount of the same device (a bind
// mount), or anything the system marks as a mount root. They all walk through
// fsutil/tree_walker.h: a few open descriptors and no recursion whatever the depth, so a
// folder chain thousands deep is removed, measured and copied like any other tree.
//
// Paths are compared component by component, byte-exact (file names are case-sensitive
// here); the Windows comparison rules live in platform/windows_rules.h as pure functions.
//
// Every OS access goes through platform::current(). All functions are thread-safe; trees
// changed by others during a walk give that walk's errors, never a walk outside the tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "digest/digest.h"
#include "error/error.h"
#include "fsutil/job_control.h"
#include "json/json.h"
#include "platform/platform.h"

namespace qm {

using Path = platform::Path;

// --- safe writing ---
// Creates the parent folders, writes "<target>.tmp", flushes and closes it, renames it over
// the target (rename_retry) and flushes the folder. A target without a parent folder fails
// with InvalidInput "chemin sans dossier parent". A write, flush or close failure is returned
// and leaves the ".tmp" file; a rename failure deletes it. A failure to flush the folder
// after the rename is returned too, with its kind and code and the text "fichier remplacé,
// dossier non synchronisé : <kind> (code <n>)": the target already holds the new bytes,
// but they may not survive a power loss until a write succeeds.
IoStatus write_atomic(const Path& target, std::string_view bytes);
// write_atomic into a folder that is already there: creates no folder (a missing one fails
// with NotFound). For files inside a library root, whose path must never be made again on the
// system disk when the drive that holds it is not connected.
IoStatus write_atomic_in_place(const Path& target, std::string_view bytes);
// Pretty JSON plus a line feed, atomically, then the same to "<target>.bak" (a failure there
// only logs a warning). Errors: "création du dossier de configuration" / "enregistrement de
// l'état local" through core_error_from_io, the latter also when only the folder flush after
// the rename failed (the backup is written all the same, so the two stay alike).
Status<CoreError> save_json(const Path& target, const JsonValue& value);
// rename over the target, retried while access is denied or the target is busy (10 attempts,
// 25 ms apart); any other failure is returned at once.
IoStatus rename_retry(const Path& from, const Path& to);
// The path with `suffix` appended to its last component; a path without one ("", "/d/")
// gets the suffix as a new last component.
Path path_with_suffix(const Path& path, std::string_view suffix);
// Sets the file and its ".bak" aside as "<name>.corrompu-<unix seconds>"; never replaces an
// earlier quarantined file. Every failure is ignored.
void quarantine_corrupt_file(const Path& path);
IoStatus remove_file_owned(const Path& path);

// --- path comparison (POSIX grammar, byte-exact components) ---
// Components of the path, root as "/"; repeated and trailing "/" add nothing, "." after the
// first component is dropped; nothing when it starts with "." or holds "..".
std::optional<std::vector<std::string>> path_components(const Path& path);
bool paths_equal(const Path& a, const Path& b);             // false when either is nothing or empty
bool path_is_inside(const Path& path, const Path& folder);  // strictly inside
bool path_is_within(const Path& path, const Path& folder);  // equal or inside

// --- trees ---
bool exists_no_follow(const Path& path);  // anything at the path, a dangling link too
bool is_plain_dir(const Path& path);      // a folder, not a link
bool is_plain_file(const Path& path);     // a regular file, not a link, FIFO, socket or device
// Removes a file, a link (never its target) or a folder with everything in it. Missing is
// success. A refused removal inside the tree is retried once after giving the owner write and
// search permission on the folder holding the entry (that folder is being removed anyway);
// the folder holding the top is never changed. A mount point at the top or inside fails with
// CrossesDevices ("un autre volume est monté dans le dossier") before anything on that volume
// is touched. Stops at the first failure, leaving the rest.
IoStatus remove_tree(const Path& path);
// Read-only here means the owner's write bit is clear: adds owner write to a file, owner
// write and search to a folder; leaves a link alone. Failures are returned.
IoStatus clear_readonly_attribute(const Path& path);
// Bytes of the regular files (and other non-folders) in the tree; links, entries that cannot
// be read and other mounts count nothing. Never fails: unreadable gives 0.
std::uint64_t dir_size(const Path& path);
// The kind is CrossesDevices (error numbers are not looked at: 17 is EEXIST here).
bool is_cross_device(const IoError& error);
// Creates `to` (one level; AlreadyExists when anything is there) and copies the tree into
// it: regular files with their bytes and mode bits, folders with their mode bits (set once
// filled), symbolic links as links holding the same text (never followed). A FIFO, socket or
// device cannot be made again: it fails with Unsupported ("fichier spécial (tube, socket ou
// périphérique) impossible à copier : « <name> »") rather than be left out. A mount point
// inside fails with CrossesDevices. Stops at the first failure; what was copied stays. The
// copy is durable when the call returns success: the target's file system is flushed
// (syncfs) last, and a failure of that flush is returned.
IoStatus copy_dir_recursive(const Path& from, const Path& to);
// Whether `copy` holds the tree of `original`, entry by entry: the same names in every
// folder, each of the same kind, files of the same size, links with the same text. Reads no
// file contents. Anything that cannot be read, a FIFO, socket or device, and another mount
// inside `original` count as a difference: callers remove `original` only on true.
bool trees_match(const Path& original, const Path& copy);

struct HashCancelled {};
// SHA-256 of a regular file, read 1 MiB at a time into one buffer; the control byte is read
// after each read and a cancel (2) stops it (an empty file still gives its digest). A FIFO,
// socket, device, folder or link gives an IoError at once (open_for_read).
std::variant<Sha256Digest, HashCancelled, IoError> sha256_file(const Path& path, const ControlByte& control);

// The path itself or its nearest ancestor whose metadata (following links) can be read;
// nothing when none is left (past the root, or an empty relative parent).
std::optional<Path> nearest_existing_ancestor(const Path& path);
// Bytes available to this user on the volume of the nearest existing ancestor; nothing when
// there is none, the path holds a NUL, or the look-up fails.
std::optional<std::uint64_t> free_space(const Path& path);
// The folder and the name joined as text: a name starting with "/" never replaces the folder.
Path join_name(const Path& folder, const std::string& name);
Path journal_dir(const Path& data_dir);   // <data>/Config/journal
Path installs_dir(const Path& data_dir);  // <data>/Config/installs

}  // namespace qm
