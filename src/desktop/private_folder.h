// Folders only this user can create names in, made and checked without trusting the umask,
// a default ACL or a name someone else may have taken first.
//
// The launcher's data folder holds its single-instance guard, and the guard is sound only
// where nobody else can create names. Under a umask of 002 (systems with user private groups)
// a folder made with the usual mode comes out group-writable, so folders the launcher makes
// get mode 0700 set on the open folder after mkdir: mkdir's mode passes through the umask,
// fchmod's does not. A folder that already exists keeps its mode.
//
// A private folder under a shared folder (/tmp) is opened without following a link and
// checked through its open descriptor: a folder of ours, with no access for anyone else.
// Whatever another user put there first (a folder, a link, a file) is refused, never used or
// changed. Every descriptor is close-on-exec. Thread-safe (no process-wide state is touched).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <variant>

#include "platform/platform.h"

namespace qm::desktop {

// The mode of a private folder: the user's alone.
inline constexpr mode_t kPrivateFolderMode = S_IRWXU;

// "<what>: <the system's text for err>", for failure messages. strerror_r, not strerror: strerror
// may write its text into one buffer shared by every thread of the program.
std::string system_failure(std::string_view what, int err);

// A folder of this user's that nobody else may write in (group and others may still read).
bool is_owned_and_closed_to_writers(const struct stat& st);

// Creates `folder` and its missing parents, each one this call creates with mode 0700 (the
// folders an application makes for a user's data, by the XDG rule). Empty on success; else
// what failed.
std::string create_private_folders(const platform::Path& folder);

// Opens the folder `name` inside the open folder `parent_fd`, creating it with mode 0700 when
// it is missing, and returns its descriptor when it is a folder of ours with no access at all
// for group and others; else the reason (for the start's failure message).
std::variant<int, std::string> open_private_subfolder(int parent_fd, const std::string& name);

}  // namespace qm::desktop
