#include "desktop/job_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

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
