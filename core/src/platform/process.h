// Starting games and watching which of them run: the process seam of the platform layer.
//
// Games are Windows programs. Here they run through Wine: `start_game` hands the absolute
// path of the .exe to the Wine loader, with the .exe's folder as working folder and the
// launcher's environment. The engine keeps the `ChildProcess` it gets back and polls it for
// the game's exit without blocking; every few seconds it also asks `list_process_images` which
// programs run on the whole machine, so that a game started outside the launcher (by hand, or
// by the game's own launcher stub) is seen as running too.
//
// The engine reaches the launcher through `current_process_launcher()`; its unit tests put a
// fake in place (tests/support/fake_process.h). Only the platform's own tests and the
// end-to-end tests start real programs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "platform/platform.h"

namespace qm::platform {

// How a started process ended.
struct ProcessExit {
  // The exit code, when the process returned one: Wine passes only its low 8 bits (a game
  // returning 256 reads as 0). None when the process was killed by a signal, or when it ended
  // in a way that left no code to read.
  std::optional<std::int32_t> code;
  friend bool operator==(const ProcessExit&, const ProcessExit&) = default;
};

// A process this launcher started. While the object lives and the exit has not been seen, the
// process id cannot be handed to another process (the ended process waits to be collected).
// Not thread-safe: one caller at a time (the engine polls under its lock).
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // Never blocks. Nothing while the process runs; its exit once it has ended (the same answer
  // on every later call). A failure leaves the process as it was, to be polled again.
  virtual IoResult<std::optional<ProcessExit>> poll_exit() = 0;
};

// One program running on the machine, as the scan sees it.
struct ProcessImage {
  std::uint32_t pid = 0;
  // Absolute POSIX path of the program file: for a program run by Wine, the .exe it runs
  // (its Windows path mapped back to the folder it stands for); for any other program, the
  // file the kernel runs it from.
  Path path;
  friend bool operator==(const ProcessImage&, const ProcessImage&) = default;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // Starts the Windows program `executable` (absolute path) with no arguments, its folder as
  // working folder and this process's environment. Errors:
  //  - a relative path: InvalidInput "chemin d'exécutable non absolu"; a NUL in it:
  //    InvalidInput "chemin invalide";
  //  - the .exe missing (or its folder): the error of looking it up, NotFound for a missing
  //    one, which the launch-error mapping reports as "exécutable introuvable";
  //  - no Wine to run it: Unsupported with the text "Wine introuvable ..." (never NotFound: the
  //    game is not what is missing);
  //  - the start refused by the system: the errno error.
  // Once started, a program Wine cannot load still counts as started: it ends at once with an
  // exit code (53 for a file Wine cannot find, 1 for a broken one).
  virtual IoResult<std::unique_ptr<ChildProcess>> start_game(const Path& executable) = 0;

  // Every program running on the machine whose program file can be told (others, such as
  // another user's processes, are skipped), in no particular order. Never fails: what cannot
  // be read is left out, and an unreadable process table gives an empty list. Compare the
  // paths with fsutil's path rules (byte-exact components).
  virtual std::vector<ProcessImage> list_process_images() = 0;
};

// Where the POSIX launcher looks for Wine.
struct WineLocation {
  // The folders searched for "wine", ":"-separated; nothing: the PATH of this process.
  // Relative and empty entries are skipped (they would depend on the working folder).
  std::optional<std::string> search_path;
  // Used when no folder of the search path holds "wine".
  Path fallback = "/usr/lib/wine/wine64";
};

// A launcher that runs games through Wine, found as `where` says.
std::unique_ptr<ProcessLauncher> make_posix_process_launcher(WineLocation where = {});

// The launcher the engine uses: the POSIX one (default WineLocation) unless a test installed
// another. May be called from any thread.
ProcessLauncher& current_process_launcher();
// Installs `launcher` (tests only); nullptr restores the POSIX one. Returns the previous one.
// Not meant to race with the engine's calls.
ProcessLauncher* set_process_launcher_for_testing(ProcessLauncher* launcher);

// --- the parts of the scan that need no system, kept apart for table tests ---

// The path a Wine process shows as its program (argv[0]) read back as a POSIX path:
//  - "/..." stays as it is;
//  - "Z:\a\b.exe" (either separator, either case of the letter, with or without a "\\?\" or
//    "\??\" prefix) is "/a/b.exe": Wine's Z: is the root folder;
//  - another drive letter goes through `drive_folder` ('c' for "C:"; nothing: unknown drive,
//    and the result is nothing);
//  - a relative path ("game.exe", "bin\game.exe") is taken against `cwd` (nothing when `cwd`
//    is empty or relative).
// "." and ".." in a Windows form are resolved by name, as Windows does (never above the
// drive's root); a drive-relative ("C:game.exe"), rooted ("\game.exe") or network
// ("\\server\share\...") path gives nothing, as does an empty text.
using DriveFolder = std::function<std::optional<Path>(char letter)>;
std::optional<Path> wine_path_to_posix(std::string_view shown, const Path& cwd, const DriveFolder& drive_folder);

// True when `program_file` (/proc/<pid>/exe) is the Wine loader, under any of its names
// ("wine", "wine64" and their "-preloader" forms; a loader replaced on disk since it started
// reads as "<path> (deleted)").
bool is_wine_loader(const Path& program_file);

// The program a process runs, from its command line (the arguments as /proc gives them:
// NUL-terminated) and its program file (/proc/<pid>/exe): for a program run by Wine (the
// program file is the Wine loader) argv[0], or argv[1] while argv[0] still names the loader
// (Wine rewrites it once the .exe is loaded); for any other program, nothing (its program
// file is the answer). Nothing as well when the command line is empty.
std::optional<std::string> wine_program_argument(std::string_view cmdline, const Path& program_file);

}  // namespace qm::platform
