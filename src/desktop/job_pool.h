// A fixed set of threads running blocking jobs (file work, engine calls, network fetches) so
// the UI thread never waits on them. Several jobs run at once, one per thread; a job that
// blocks holds only its own thread.
//
// Lanes. Every job is submitted to a lane, and each lane has a limit: at most that many of
// its jobs run at once. A free thread takes the oldest queued job whose lane is under its
// limit, so within a lane jobs start in the order they were submitted, and a lane at its
// limit never holds up the others. A program keeps a lane whose limit is the whole pool for
// short work and caps the lanes of long work below the pool's size: however many long jobs
// are queued, or however long they block, the threads they cannot take stay free for the
// short ones.
//
// A job that throws is caught on its thread (an exception must not end the process from a
// worker); the job's owner learns of it through its own means (a command's responder answers
// when it is dropped unanswered). The destructor lets running jobs end, drops queued ones and
// joins the threads; a program that leaves with _exit never runs it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::desktop {

class JobPool {
 public:
  // `name` names the threads ("<name>-<n>", cut to the system's 15 characters).
  // `lane_limits[i]` is lane i's limit, clamped to 1..threads; none given: one lane, limit
  // the whole pool (first in, first out).
  JobPool(std::size_t threads, const std::string& name, std::vector<std::size_t> lane_limits = {});
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // Queues the job on lane 0.
  bool submit(std::function<void()> job) { return submit(0, std::move(job)); }
  // Queues the job on `lane`; false (and the job is dropped, destroying what it owns) when
  // the pool is stopping, has no thread, or has no such lane.
  bool submit(std::size_t lane, std::function<void()> job);
  std::size_t thread_count() const { return threads_.size(); }
  std::size_t lane_count() const { return lanes_.size(); }
  // The lane's limit after clamping (0 for a lane that does not exist).
  std::size_t lane_limit(std::size_t lane) const;

 private:
  struct Queued {
    std::size_t lane;
    std::function<void()> job;
  };
  struct Lane {
    std::size_t limit;
    std::size_t running = 0;
  };

  void run();
  // The first queued job whose lane is under its limit; queue_.end() when none. Under mutex_.
  std::deque<Queued>::iterator next_runnable();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;  // in submission order, all lanes together
  std::vector<Lane> lanes_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qm::desktop
