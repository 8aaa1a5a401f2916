#include "desktop/job_pool.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace qm::desktop {

JobPool::JobPool(std::size_t threads, const std::string& name, std::vector<std::size_t> lane_limits) {
  if (lane_limits.empty()) lane_limits.push_back(threads);
  for (std::size_t limit : lane_limits)
    lanes_.push_back(Lane{std::clamp<std::size_t>(limit, 1, std::max<std::size_t>(threads, 1))});
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;  // fewer threads than asked; with none, submit() refuses every job
    }
    std::string thread_name = (name + "-" + std::to_string(i)).substr(0, 15);
    pthread_setname_np(threads_.back().native_handle(), thread_name.c_str());
  }
}

JobPool::~JobPool() {
  std::deque<Queued> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  // Dropped jobs are destroyed here, outside the lock: what they own may call back in.
}

std::size_t JobPool::lane_limit(std::size_t lane) const { return lane < lanes_.size() ? lanes_[lane].limit : 0; }

bool JobPool::submit(std::size_t lane, std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || threads_.empty() || lane >= lanes_.size()) return false;
    queue_.push_back(Queued{lane, std::move(job)});
  }
  // Every waiting thread looks: the one woken alone might see only jobs of a lane at its limit
  // while this one is runnable, and then sleep on it.
  wake_.notify_all();
  return true;
}

std::deque<JobPool::Queued>::iterator JobPool::next_runnable() {
  return std::find_if(queue_.begin(), queue_.end(),
                      [this](const Queued& queued) { return lanes_[queued.lane].running < lanes_[queued.lane].limit; });
}

void JobPool::run() {
  for (;;) {
    Queued taken;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || next_runnable() != queue_.end(); });
      if (stopping_) return;
      auto found = next_runnable();
      taken = std::move(*found);
      queue_.erase(found);
      ++lanes_[taken.lane].running;
    }
    try {
      taken.job();
    } catch (...) {
      // See the header: the job's owner answers for it.
    }
    taken.job = nullptr;  // destroy what the job owned before taking the next one
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --lanes_[taken.lane].running;
    }
    // A job of this lane that waited for its limit may now run on another waiting thread
    // (this one takes the oldest runnable job itself, which may be of another lane).
    wake_.notify_all();
  }
}

}  // namespace qm::desktop
