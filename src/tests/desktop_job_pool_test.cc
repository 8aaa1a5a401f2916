#include "desktop/job_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qm::desktop {
namespace {

TEST(JobPool, RunsJobsInOrderAndSurvivesAThrowingJob) {
  JobPool pool(1, "qm-test");
  std::vector<int> seen;
  std::promise<void> done;
  for (int i = 0; i < 50; ++i) {
    if (i == 10) {
      ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));
    }
    ASSERT_TRUE(pool.submit([&seen, i] { seen.push_back(i); }));
  }
  pool.submit([&done] { done.set_value(); });
  done.get_future().wait();
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
}

TEST(JobPool, BlockingJobsRunSideBySide) {
  JobPool pool(4, "qm-test");
  std::atomic<int> waiting{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::vector<std::future<void>> ends;
  for (int i = 0; i < 4; ++i) {
    auto end = std::make_shared<std::promise<void>>();
    ends.push_back(end->get_future());
    pool.submit([&waiting, gate, end] {
      ++waiting;
      gate.wait();
      end->set_value();
    });
  }
  for (int tries = 0; waiting < 4 && tries < 500; ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(waiting.load(), 4);  // all four blocked at once: none waited for another
  release.set_value();
  for (auto& e : ends) e.wait();
}

// Blocking jobs held at a gate until the test opens it; counts how many are inside.
class Gate {
 public:
  std::function<void()> job() {
    return [this] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++inside_;
      }
      changed_.notify_all();
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return open_; });
    };
  }
  // Waits (at most 5 s) until exactly `count` jobs are inside; false when that never happens.
  bool wait_inside(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return inside_ == count; });
  }
  int inside() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inside_;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

// Opens the gates when the test leaves early, so the pools' destructors can join.
struct OpenAtExit {
  std::vector<Gate*> gates;
  ~OpenAtExit() {
    for (Gate* gate : gates) gate->open();
  }
};

TEST(JobPool, ALaneAtItsLimitNeverHoldsUpTheOthers) {
  Gate long_work, fetches, quick, other;  // outlive the pools, whose threads wait on them
  // Lane 0 may use the whole pool; lanes 1 and 2 at most 3 threads each.
  JobPool pool(8, "qm-test", {8, 3, 3});
  OpenAtExit opener{{&long_work, &fetches, &quick, &other}};
  EXPECT_EQ(pool.lane_limit(1), 3u);
  EXPECT_FALSE(pool.submit(3, [] {})) << "no such lane";
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.submit(1, long_work.job()));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.submit(2, fetches.job()));
  ASSERT_TRUE(long_work.wait_inside(3));
  ASSERT_TRUE(fetches.wait_inside(3));

  // Both capped lanes full and more queued behind them: short jobs still start at once, even
  // several of them blocking side by side on the threads left.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.submit(0, quick.job()));
  EXPECT_TRUE(quick.wait_inside(2));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  quick.open();

  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(long_work.inside(), 3) << "the limit holds while the queue waits";
  EXPECT_EQ(fetches.inside(), 3);
  long_work.open();
  fetches.open();
  EXPECT_TRUE(long_work.wait_inside(8));
  EXPECT_TRUE(fetches.wait_inside(5));

  // A lane of one runs its jobs one after the other, in the order they came, while another
  // lane's job blocks beside them.
  JobPool serial(2, "qm-test", {2, 1});
  OpenAtExit serial_opener{{&other}};
  ASSERT_TRUE(serial.submit(0, other.job()));
  ASSERT_TRUE(other.wait_inside(1));
  std::vector<int> order;
  std::promise<void> drained;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(serial.submit(1, [&order, i] { order.push_back(i); }));
  serial.submit(1, [&drained] { drained.set_value(); });
  drained.get_future().wait();
  other.open();
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(JobPool, DestroyingDropsQueuedJobsAndWhatTheyOwn) {
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  std::promise<void> started, release;
  std::thread releaser;
  {
    JobPool pool(1, "qm-test");
    pool.submit([&] {
      started.set_value();
      release.get_future().wait();
    });
    started.get_future().wait();
    pool.submit([owned = std::move(owned)] { ADD_FAILURE() << "a dropped job ran"; });
    // Released only once the destructor below has begun: the queued job must not start.
    releaser = std::thread([&release] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      release.set_value();
    });
  }
  releaser.join();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qm::desktop
