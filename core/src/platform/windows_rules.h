// The Windows rules the core follows on Windows, kept as pure functions: the kind of a Windows
// error number, the numbers that mean "disk full" and "blocked by policy", the path grammar
// used to compare folders without touching the disk, the UTF-16 form handed to the system,
// and the shape of a library folder the user may choose.
//
// Nothing here calls the system; every function is pure and safe to call from any thread.
// On this platform the live code uses errno and POSIX paths (platform.h, fsutil.h); these
// functions serve a Windows build and are checked by table tests. One serves here as well:
// games are Windows programs run through Wine, so the names inside a game's folder compare
// as Windows compares them (upper_case_name).
//
// Paths are UTF-8 text. Comparison works on components turned into lower case one code point
// at a time; bytes that are not valid UTF-8 compare as U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace qm::windows {

// --- error numbers ---

// Kind of a Windows error number (GetLastError, WSAGetLastError). Every number the table does
// not list is Uncategorized (32, the sharing violation, among them).
IoErrorKind windows_error_kind(std::int32_t code);
// IoError for a Windows error number: the kind from the table, os_code = the number.
IoError io_error_from_windows(std::int32_t code);
// 112 (ERROR_DISK_FULL) and 39 (ERROR_HANDLE_DISK_FULL).
bool windows_code_is_disk_full(std::int32_t code);
// 225 (virus found), 1260 (blocked by group policy), 4551 (blocked by application control):
// the system refused to run or open the file.
bool windows_code_is_blocked(std::int32_t code);

// --- paths ---

// One file name as Windows (and Wine, which games run through) compares names without letter
// case: each character of the first plane upper-cased by its simple mapping, one for one ("ı",
// "ſ" and "ς" become "I", "S" and "Σ"; the Kelvin sign and "İ" stay what they are; "ß" stays
// "ß"), characters beyond it unchanged, invalid bytes as U+FFFD. Two names equal in this form
// are one name to a game.
std::string upper_case_name(std::string_view name);

// `\\?\C:\a\b` becomes `C:\a\b`: the drive letter as written, ":\" and the remaining
// components joined with "\". Every other path, verbatim UNC and device paths included, comes
// back unchanged.
std::string strip_verbatim_prefix(std::string_view path);

// The components of `path` for comparison, after strip_verbatim_prefix: the prefix (`C:`,
// `\\server\share`, `\\.\device`, `\\?\name`, as written), "/" for the root, then the names,
// each in lower case. `/` and `\` both separate, except after a verbatim prefix where only `\`
// does; repeated separators count as one and a trailing one adds nothing; a `.` after the
// first component is dropped.
// Nothing when the path holds `..` or starts with `.`, or when a `\\?\` path that is not a
// drive path holds `.` (the system takes it literally there): such a path names a folder
// only once resolved, and these rules never resolve.
std::optional<std::vector<std::string>> path_components_lower(std::string_view path);

// Both paths have components, the first has at least one, and the lists are equal.
// So `D:\Lib` equals `d:\lib\` and `\\?\D:\LIB`; a path holding `..` equals nothing.
bool paths_equal(std::string_view a, std::string_view b);
// `path` lies strictly inside `folder`: the folder's components are a non-empty, strictly
// shorter beginning of the path's. A path is never inside itself; `C:\Games2` is not inside
// `C:\Games`.
bool path_is_inside(std::string_view path, std::string_view folder);
// paths_equal or path_is_inside.
bool path_is_within(std::string_view path, std::string_view folder);

// The UTF-16 form the wide Windows calls take, ending with its NUL (counted in size()).
// Nothing when the text holds U+0000 (the call would see a shorter path) or is not UTF-8.
// Lone surrogates encoded in three bytes (as Windows file names may carry them) pass through
// as single units.
std::optional<std::u16string> to_wide_nul(std::string_view text);

// A folder on a disk of this computer, written in full: a drive letter, ":" and a separator
// (`C:\Jeux`, `C:/Jeux`). Refuses relative paths (`Jeux`, `\Jeux`), drive-relative ones
// (`C:Jeux`), and anything beginning with two separators (network shares, `\\?\` and `\\.\`
// paths).
bool is_drive_absolute_path(std::string_view path);

}  // namespace qm::windows
