/*
 * Decides whether Wine can be used, runs its tools with a time limit and sets up a prefix around a
 * test. WinePrefix sets its variables through ScopedEnv first, then starts wineboot with
 * run_bounded, whose child inherits them. The environment is shared by the whole process, so the
 * changes last until the ScopedEnv is destroyed.
 */
#include "support/wine_prefix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

// posix_spawnp is handed the environment explicitly; passing this one is how ScopedEnv's changes
// reach the child.
extern char** environ;

namespace qm::testing {

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  // Only the first set of a name saves the old value, so repeated sets still restore what was
  // there before the scope. nullopt records a variable that was unset, as opposed to empty.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string search = path ? path : "";
  // With PATH "/bin:/usr" (9 characters) the folders start at 0 and 5; start then becomes 10 and
  // the loop ends.
  for (std::size_t start = 0; start <= search.size();) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    if (::access((search.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> wine_missing() {
  if (!on_path("wine") && ::access("/usr/lib/wine/wine64", X_OK) != 0) {
    return "Wine is not installed (no wine on PATH, no /usr/lib/wine/wine64): Windows programs not tried";
  }
  // WinePrefix starts both by bare name, so they have to be on PATH; no fixed location is tried
  // for them.
  if (!on_path("wineboot") || !on_path("wineserver")) return "wineboot or wineserver missing from PATH";
  return std::nullopt;
}

int run_bounded(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A wineserver started here lives on: it must hold none of the test runner's descriptors.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (std::string& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, which leads to the deadline test and another sleep.
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A failed wait says nothing of how the command ended: not a success either.
    if (ended < 0 || std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

WinePrefix::WinePrefix(const std::filesystem::path& prefix) {
  using std::chrono::seconds;
  env_.set("WINEPREFIX", prefix.string());
  env_.set("WINEDEBUG", "-all");  // no loader chatter
  // No menu entries written into the home folder, no crash dialog to hang a headless run.
  env_.set("WINEDLLOVERRIDES", "winemenubuilder.exe=d;winedbg.exe=d");
  ready_ = run_bounded({"wineboot", "-i"}, seconds(120)) == 0;
}

WinePrefix::~WinePrefix() {
  using std::chrono::seconds;
  // env_ is destroyed only after this body, so WINEPREFIX still names this prefix and both
  // commands reach its own server. The first asks it to stop, the second waits until it has.
  run_bounded({"wineserver", "-k"}, seconds(30));
  run_bounded({"wineserver", "-w"}, seconds(30));
}

}  // namespace qm::testing
