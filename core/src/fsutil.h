// Safe file writing and folder-tree helpers shared by the engine's jobs.
//
// write_atomic / save_json never leave a half-written file under the target's name: the
// bytes go to "<target>.tmp", are flushed to disk and renamed over the target. Writers of the
// same target inside this process are serialised (they share the ".tmp" name).
//
// Tree helpers never follow symbolic links and never descend into another mount. Paths are
// compared component by component, byte-exact (file names are case-sensitive here); the
// Windows comparison rules live in platform/windows_paths.h as pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "digest.h"
#include "error.h"
#include "job_control.h"
#include "json.h"
#include "platform/platform.h"

namespace qm {

using Path = platform::Path;

// --- safe writing ---
IoStatus write_atomic(const Path& target, std::string_view bytes);
// Pretty JSON plus a line feed, atomically, then the same to "<target>.bak" (warning only).
Status<CoreError> save_json(const Path& target, const JsonValue& value);
// rename over the target, retried while access is denied (10 attempts, 25 ms apart).
IoStatus rename_retry(const Path& from, const Path& to);
Path path_with_suffix(const Path& path, std::string_view suffix);
// Sets the file and its ".bak" aside as "<name>.corrompu-<unix seconds>"; never replaces.
void quarantine_corrupt_file(const Path& path);
IoStatus remove_file_owned(const Path& path);

// --- path comparison (POSIX grammar, byte-exact components) ---
// Components of the path, root as "/"; nothing when it holds "." (after the first) or "..".
std::optional<std::vector<std::string>> path_components(const Path& path);
bool paths_equal(const Path& a, const Path& b);
bool path_is_inside(const Path& path, const Path& folder);  // strictly inside
bool path_is_within(const Path& path, const Path& folder);  // equal or inside

// --- trees ---
bool is_plain_dir(const Path& path);   // a folder, not a link
bool is_plain_file(const Path& path);  // a regular file, not a link, FIFO, socket or device
IoStatus remove_tree(const Path& path);
IoStatus clear_readonly_attribute(const Path& path);
std::uint64_t dir_size(const Path& path);
bool is_cross_device(const IoError& error);
IoStatus copy_dir_recursive(const Path& from, const Path& to);

struct HashCancelled {};
// SHA-256 of a regular file, read 1 MiB at a time; a cancel (control 2) stops it.
std::variant<Sha256Digest, HashCancelled, IoError> sha256_file(const Path& path, const ControlByte& control);

std::optional<Path> nearest_existing_ancestor(const Path& path);
std::optional<std::uint64_t> free_space(const Path& path);
Path join_name(const Path& folder, std::string name);
Path journal_dir(const Path& data_dir);   // <data>/Config/journal
Path installs_dir(const Path& data_dir);  // <data>/Config/installs

}  // namespace qm
