// End to end under real Wine: Windows test programs installed into a library by the install
// job, launched by the engine, watched by the watcher thread. Skips without Wine or without
// the cross-built programs. One temporary Wine prefix for the whole test (making it is most
// of the cost), shut down at the end so that no wineserver outlives the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "engine/launch.h"
#include "engine/watcher.h"
#include "engine_game_fixture.h"
#include "platform/process.h"

extern char** environ;

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string search = path ? path : "";
  for (std::size_t start = 0; start <= search.size();) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    if (::access((search.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Runs a command from PATH with its output thrown away; its exit code, or -1 when it did not
// start, died, or had to be killed after `limit`.
int run_quiet(std::vector<std::string> argv, std::chrono::seconds limit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(50ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ScopedWinePrefix {
 public:
  explicit ScopedWinePrefix(const fs::path& prefix) {
    set("WINEPREFIX", prefix.string());
    set("WINEDEBUG", "-all");
    // No menu entries in the home folder, no crash dialog to hang a headless run.
    set("WINEDLLOVERRIDES", "winemenubuilder.exe=d;winedbg.exe=d");
    ready_ = run_quiet({"wineboot", "-i"}, 120s) == 0;
  }
  ~ScopedWinePrefix() {
    run_quiet({"wineserver", "-k"}, 30s);
    run_quiet({"wineserver", "-w"}, 30s);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  bool ready() const { return ready_; }

 private:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  bool ready_ = false;
};

class WineLaunchTest : public GameFixture {
 protected:
  // Waits until the event lines hold `expected` at their end... or the time-out passes.
  bool wait_lines(std::size_t count, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (lines_.lines().size() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return lines_.lines().size() >= count;
  }
};

TEST_F(WineLaunchTest, InstalledWindowsGamesRunExitAndAreFoundRunning) {
#ifndef QM_PE_FIXTURE_DIR
  GTEST_SKIP() << "no PE fixtures: x86_64-w64-mingw32-gcc was not found when the build was configured";
#else
  if (!on_path("wine") && ::access("/usr/lib/wine/wine64", X_OK) != 0) GTEST_SKIP() << "Wine is not installed";
  if (!on_path("wineboot") || !on_path("wineserver")) GTEST_SKIP() << "wineboot or wineserver missing from PATH";
  const fs::path fixtures = QM_PE_FIXTURE_DIR;

  ScopedWinePrefix prefix(tmp_->path() / "prefix");
  ASSERT_TRUE(prefix.ready()) << "wineboot -i failed";
  auto wine = platform::make_posix_process_launcher();
  ScopedProcessLauncher real(*wine);

  // alpha writes a file beside itself and exits with 42 (codes stay below 256 under Wine);
  // beta is a stub that starts bin/lingering.exe and exits with 0.
  ReleaseSpec alpha = game("alpha", "bin/writes_beside.exe", {{"data/readme.txt", "a"}});
  alpha.executable_bytes = read_file(fixtures / "writes_beside.exe");
  ReleaseSpec beta = game("beta", "start_other.exe", {{"bin/lingering.exe", read_file(fixtures / "lingering.exe")}});
  beta.executable_bytes = read_file(fixtures / "start_other.exe");
  install({alpha, beta});

  std::thread watcher(running_games_watch_loop, engine_);
  struct StopWatcher {
    EngineHandle engine;
    std::thread& thread;
    ~StopWatcher() {
      engine->shutdown();
      thread.join();
    }
  } stop{engine_, watcher};

  ASSERT_TRUE(launch_game_blocking(*engine_, "alpha").ok());
  ASSERT_TRUE(wait_lines(3));
  EXPECT_EQ(lines_.take(), (Lines{"changed alpha running", "exited alpha 42", "changed alpha installed"}));
  const std::string written = read_file(game_dir("alpha") / "bin" / "writes_beside.exe.txt");
  // It ran in its own folder, which Wine shows as Z:\...
  const auto cwd = platform::wine_path_to_posix(written.substr(4, written.size() - 5), "/", nullptr);
  EXPECT_EQ(cwd, game_dir("alpha") / "bin") << written;

  ASSERT_TRUE(launch_game_blocking(*engine_, "beta").ok());
  // The stub ends; the game it started is found running by a later scan.
  ASSERT_TRUE(wait_lines(4));
  EXPECT_EQ(lines_.take(), (Lines{"changed beta running", "exited beta 0", "changed beta installed", "changed beta running"}));
  std::optional<std::uint32_t> lingering;
  for (const platform::ProcessImage& image : wine->list_process_images()) {
    if (image.path == game_dir("beta") / "bin" / "lingering.exe") lingering = image.pid;
  }
  ASSERT_TRUE(lingering.has_value());
  ::kill(static_cast<pid_t>(*lingering), SIGKILL);
  ASSERT_TRUE(wait_lines(2));
  EXPECT_EQ(lines_.take(), (Lines{"exited beta none", "changed beta installed"}));
#endif
}

}  // namespace
}  // namespace qm::testing
