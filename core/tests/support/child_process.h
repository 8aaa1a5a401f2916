// Running a test's body where it cannot hurt the test process: in a forked child (limits,
// mount namespaces, a crash), on a thread with a small stack (a walk that recurses), and
// folder chains deeper than any path can name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qm::testing {

// Runs `prepare`, then `body`, in a forked child. The body returns what went wrong ("" when
// nothing did), which comes back through a pipe; a child that dies adds
// " [child ended abnormally]". Nothing when `prepare` returns false (the machine refuses what
// the test needs), so that the caller can skip. Call it only from a test's own thread while no
// other thread of the test process holds a lock the body needs.
std::optional<std::string> in_child_process(const std::function<bool()>& prepare,
                                            const std::function<std::string()>& body);

// in_child_process with a private mount namespace (mounts vanish with the child); nothing
// when the machine allows none.
std::optional<std::string> in_private_mount_namespace(const std::function<std::string()>& body);

// Mounts a tmpfs at the folder `at` in a private mount namespace of this process (it vanishes
// with the process; call it in a child); false when the machine does not allow it.
bool private_tmpfs_at(const std::filesystem::path& at);

// Lowers this process's soft limit of open descriptors; false when it cannot.
bool limit_open_files(std::size_t limit);

// Runs `body` on a thread whose stack holds `stack_bytes`, and returns its answer: code that
// recurses once per folder level overflows it and crashes (run it in a child process).
std::string on_small_stack(std::size_t stack_bytes, const std::function<std::string()>& body);

// Makes `depth` nested folders named "d" in `top` (which must exist), one at a time through
// descriptors (the whole path is far longer than PATH_MAX), holding two descriptors at most,
// and writes `leaf` into the file "leaf" at the bottom. "" when done, else what failed.
std::string make_folder_chain(const std::filesystem::path& top, std::size_t depth, const std::string& leaf);

// The bytes of the file "leaf" at the bottom of a chain that make_folder_chain made; nothing
// when a level or the file is missing, or a level is not a plain folder.
std::optional<std::string> read_folder_chain(const std::filesystem::path& top, std::size_t depth);

}  // namespace qm::testing
