// Whether a downloaded launcher starts on this system, asked of the file itself before it
// replaces the running program.
//
// A signature says who made a file, and its ELF header what machine it is for; neither says
// that it starts here. A release linked against a library or a C library version this system
// lacks, or a shared object signed as the release, passes both and would then fail every start
// once renamed over the launcher. So the file is run once as a child with `--self-check`:
// the dynamic loader loads (and binds) every library it needs before its `main` runs, and the
// program answers "quelmoria <version>\n" and exits 0 before it opens a window or a connection.
//
// The child gets the environment the restart will give the new program (ours: a portable
// install finds its libraries through LD_LIBRARY_PATH, and a check without it would refuse
// every update there), with LD_BIND_NOW=1, so that a symbol missing from a library fails at
// load like a missing library, and without what would let it show or reach anything: the
// display and session variables (self_check_environment).
// Standard input is /dev/null; its output and error are captured (at most kSelfCheckOutputLimit
// bytes each). It runs in a process group of its own from the root folder, with default signal
// handling and no descriptor of ours but those three. Past the deadline its whole group is
// killed and the child reaped; a child that ends has its group killed as well, so nothing it
// started stays behind.
//
// Failures are CoreError values whose message says what the child did (its exit status or
// signal, what it printed, the first line of its error output); the updater logs it. Blocks
// the calling thread until the child ends or the deadline passes; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "platform/platform.h"

namespace qm::updater {

inline constexpr std::string_view kSelfCheckArgument = "--self-check";
// A cold start of the real program maps some hundred megabytes of libraries: a slow disk can
// take seconds; a program that starts at all answers well within this.
inline constexpr std::chrono::milliseconds kSelfCheckDeadline{10000};
inline constexpr std::size_t kSelfCheckOutputLimit = 4096;

// What could let the new program open a window or reach the player's session. It answers
// before any of this is read, but a program that misbehaves must not show anything either.
inline constexpr std::string_view kSelfCheckDroppedVariables[] = {
    "DISPLAY",    "WAYLAND_DISPLAY",          "WAYLAND_SOCKET",       "BROADWAY_DISPLAY",
    "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS", "AT_SPI_BUS_ADDRESS",
};

// What the program prints for `--self-check`: "quelmoria <version>\n".
std::string self_check_answer(std::string_view version);

// The child's environment from ours ("NAME=value" entries, as `environ` holds them): every
// entry kept in its order but the display and session ones (kSelfCheckDroppedVariables) and
// LD_BIND_NOW, which is given as LD_BIND_NOW=1 at the end.
std::vector<std::string> self_check_environment(const std::vector<std::string>& ours);

// Runs `program --self-check` as described above and succeeds only when it exits 0 having
// printed exactly self_check_answer(`version`) on its standard output.
Status<CoreError> run_self_check(const platform::Path& program, std::string_view version,
                                 std::chrono::milliseconds deadline = kSelfCheckDeadline);

}  // namespace qm::updater
