// The self-update's restart, as processes see it: the program replaces its own image with the
// new file (execv of the same path and arguments, same process id), and the new image takes
// over what the old one left behind.
//
// Nothing the old image opened may reach the new one: the new launcher would hold the old
// one's connections, files and locks, and so would every process it starts. Every descriptor
// above standard error is marked close-on-exec just before the exec (a descriptor a library
// opened without the flag included). The exec'ing thread's signal mask is cleared as well:
// the new image inherits it, and a worker thread blocks signals the new program relies on.
//
// The old image's children (the web view's processes) become the new image's children and
// end when their connection closes at the exec; nobody in the new image knows their ids, so
// they would stay as zombies. The new image reaps them at start.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "error/error.h"
#include "platform/platform.h"

namespace qm::updater {

// Marks every descriptor from 3 up close-on-exec (close_range, or a walk of /proc/self/fd
// where the kernel has no such call). Leaves them open.
Status<CoreError> mark_descriptors_close_on_exec();

// execv of `executable` with `arguments` (argv[0] first; empty: the path alone), after the
// descriptors are marked and the signal mask cleared. Returns only on failure, with the
// calling thread's signal mask as it was.
Status<CoreError> exec_restart(const platform::Path& executable, const std::vector<std::string>& arguments);

// The children of this process, ended ones not yet waited for included, from /proc (the
// parent id in /proc/<pid>/stat).
std::vector<pid_t> child_processes();

// Waits, on a detached thread, for every child this process has at the moment of the call:
// called first thing at start, before the program starts any process of its own, so that
// each of them is one the image before an exec left. Returns how many there were.
std::size_t reap_inherited_children();

}  // namespace qm::updater
