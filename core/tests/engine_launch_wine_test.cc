// End to end under real Wine: Windows test programs installed into a library by the install
// job, launched by the engine, watched by the watcher thread. Skips without Wine or without
// the cross-built programs. One temporary Wine prefix for the whole test (making it is most
// of the cost), shut down at the end so that no wineserver outlives the test.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "engine/launch.h"
#include "engine/watcher.h"
#include "engine_game_fixture.h"
#include "platform/process.h"
#include "support/wine_prefix.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WineLaunchTest : public GameFixture {
 protected:
  // Waits until the event lines hold `expected` at their end... or the time-out passes.
  bool wait_lines(std::size_t count, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (lines_.lines().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    return lines_.lines().size() >= count;
  }
};

TEST_F(WineLaunchTest, InstalledWindowsGamesRunExitAndAreFoundRunning) {
#ifndef QM_PE_FIXTURE_DIR
  GTEST_SKIP() << "no PE fixtures: x86_64-w64-mingw32-gcc was not found when the build was configured";
#else
  if (auto missing = wine_missing()) GTEST_SKIP() << *missing;
  const fs::path fixtures = QM_PE_FIXTURE_DIR;

  WinePrefix prefix(tmp_->path() / "prefix");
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

  std::thread watcher(watch_running_games, engine_);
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
  EXPECT_EQ(lines_.take(),
            (Lines{"changed beta running", "exited beta 0", "changed beta installed", "changed beta running"}));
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
