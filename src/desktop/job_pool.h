// A fixed set of threads running blocking jobs (file work, engine calls, dialogs' waits) in
// the order they were submitted, so the UI thread never waits on them. Several jobs run at
// once, one per thread; a job that blocks holds only its own thread.
//
// A job that throws is caught on its thread (an exception must not end the process from a
// worker); the job's owner learns of it through its own means (a command's responder answers
// when it is dropped unanswered). The destructor lets running jobs end, drops queued ones and
// joins the threads; a program that leaves with _exit never runs it.
#pragma once

#include <condition_variable>
#include <cstddef>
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
  JobPool(std::size_t threads, const std::string& name);
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // Queues the job; false (and the job is dropped, destroying what it owns) when the pool is
  // stopping or has no thread.
  bool submit(std::function<void()> job);
  std::size_t thread_count() const { return threads_.size(); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qm::desktop
