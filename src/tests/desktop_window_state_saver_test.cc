/*
 * Tests the saver that takes window states from the caller and writes them on a thread of its own.
 * A save replaces a state still waiting, and a flush waits a bounded time for the pending work to
 * end. Each test supplies another write function: one that blocks, one that fails, and the real
 * file write on a platform that dies partway.
 */
#include "desktop/window_state_saver.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/crash_platform.h"
#include "support/test_support.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;

WindowState state_of_width(int width) {
  WindowState state;
  state.width = width;
  return state;
}

// A disk that holds the first write until the test lets it go.
struct BusyDisk {
  // Guards the fields below, which the saver's thread changes in write while the test reads them.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  std::vector<int> written;  // widths, in write order

  IoStatus write(const WindowState& state) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    // Waiting gives up the mutex, which lets the test set released. The flag stays set, so later
    // writes pass straight through.
    changed.wait(lock, [&] { return released; });
    written.push_back(state.width);
    return {};
  }
};

TEST(WindowStateSaver, SavingNeverWaitsForTheDiskAndTheLastStateWins) {
  BusyDisk disk;
  WindowStateSaver saver([&](const WindowState& state) { return disk.write(state); });
  saver.save(state_of_width(1000));
  {
    // Without this wait, 1001 could replace 1000 before its write began, and 1000 would be missing
    // from the list.
    std::unique_lock lock(disk.mutex);
    ASSERT_TRUE(disk.changed.wait_for(lock, 10s, [&] { return disk.entered; }));
  }
  // The first write is stuck: these return at once, each replacing the one before.
  for (int width = 1001; width <= 1010; ++width) saver.save(state_of_width(width));
  EXPECT_FALSE(saver.flush(50ms));
  {
    // The lock must end with this block: the held write needs the mutex to return, and the flush
    // below waits for that write.
    std::lock_guard lock(disk.mutex);
    disk.released = true;
    disk.changed.notify_all();
  }
  ASSERT_TRUE(saver.flush(10s));
  std::lock_guard lock(disk.mutex);
  // 1001 to 1009 were each replaced while 1000 was held, so two writes happen in all.
  EXPECT_EQ(disk.written, (std::vector<int>{1000, 1010}));
}

TEST(WindowStateSaver, AFailedWriteIsLoggedAndTheNextStateIsStillWritten) {
  testing::LogCapture logs;
  std::vector<int> written;
  WindowStateSaver saver([&](const WindowState& state) -> IoStatus {
    if (state.width == 1000) return IoError::from_kind(IoErrorKind::StorageFull);
    written.push_back(state.width);
    return {};
  });
  saver.save(state_of_width(1000));
  // A flush succeeds once nothing is pending, even if the write failed. Flushing here also keeps
  // 1100 from replacing 1000 before it was tried.
  ASSERT_TRUE(saver.flush(10s));
  saver.save(state_of_width(1100));
  ASSERT_TRUE(saver.flush(10s));
  EXPECT_EQ(written, std::vector<int>{1100});
  bool logged = false;
  for (const log::Record& r : logs.records()) {
    logged |= r.level == log::Level::Warn && r.message.find("état de la fenêtre") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// The process killed, or the power lost, at each step of a save: the file holds the old
// state or the new one, whole.
TEST(WindowStateSaver, ACrashOrAPowerLossMidSaveLeavesTheOldStateOrTheNew) {
  const WindowGeometryLimits limits;
  const WindowState before = state_of_width(1000);
  const WindowState after = state_of_width(1200);
  for (auto mode : {testing::CrashingPlatform::Mode::Crash, testing::CrashingPlatform::Mode::PowerLoss}) {
    bool finished = false;
    // k is the step at which the child dies. It grows until a child outlives its save: if a save
    // took six steps, k = 7 would end the loop. The bound of 50 turns a save that never completes
    // into a failure.
    for (std::uint64_t k = 1; !finished && k < 50; ++k) {
      testing::TempDir dir;
      ASSERT_TRUE(save_window_state(dir.path(), "main", before).ok());
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        testing::CrashingPlatform crashing(platform::posix(), mode, k);
        platform::set_current_for_testing(&crashing);
        // Built after the fork, because a child process keeps just the thread that forked: a saver
        // made by the parent would have no writing thread here.
        WindowStateSaver saver([&](const WindowState& state) { return save_window_state(dir.path(), "main", state); });
        saver.save(after);
        ::_exit(saver.flush(10s) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      const int code = WEXITSTATUS(status);
      ASSERT_TRUE(code == 0 || code == testing::kCrashExitCode) << "step " << k << ": exit " << code;
      finished = code == 0;
      const std::string text = testing::read_file(window_state_path(dir.path()));
      // A torn file would parse to the defaults, whose width of 1280 matches neither 1000 nor
      // 1200, so damage cannot pass for a valid state.
      const WindowState loaded = parse_window_state(text, "main", limits);
      EXPECT_TRUE(loaded == before || loaded == after) << "step " << k << ": " << text;
      if (finished) {
        EXPECT_EQ(loaded, after);
      }
    }
    EXPECT_TRUE(finished);
  }
}

}  // namespace
}  // namespace qm::desktop
