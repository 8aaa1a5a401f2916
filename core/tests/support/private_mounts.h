// Real mounts for tests, in a mount namespace of this process's own: what a test mounts there
// is seen by nothing else on the machine and vanishes with the process.
#pragma once

#include <string>

namespace qm::testing {

// Moves the calling thread (and the threads it starts afterwards) into a new mount namespace
// whose mounts propagate nowhere ("/" made private, recursively). False, with the reason in
// `why_not`, where the machine refuses it (no privilege, a container without it).
bool enter_private_mount_namespace(std::string* why_not);

// Mounts an empty tmpfs at the folder `at` (which must exist). Call it only in a private
// namespace; the caller unmounts it. False, with the reason in `why_not`, when refused.
bool mount_tmpfs(const std::string& at, std::string* why_not);

}  // namespace qm::testing
