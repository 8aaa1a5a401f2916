/*
 * Plays the part of the system's process handling with a table in memory. The launcher and every
 * child it hands out hold the same State through a shared_ptr, so a child can still be polled
 * after the launcher is gone. A start adds an entry to the table, the scripting calls change that
 * entry, and the child's polls and the launcher's scans read it back. Entries are never erased, so
 * poll counts and exits stay readable after a process has ended.
 */
#include "support/fake_process.h"

#include <deque>
#include <map>
#include <mutex>

namespace qm::testing {

using platform::ChildProcess;
using platform::Path;
using platform::ProcessExit;
using platform::ProcessImage;

struct FakeProcessLauncher::State {
  struct Process {
    Path executable;
    // Empty while the process runs. An ended process has a value here, and a killed one has a
    // ProcessExit without a code, so test this field and not the code inside it.
    std::optional<ProcessExit> exit;
    std::deque<IoError> poll_failures;
    int polls = 0;
  };

  mutable std::mutex mutex;
  // Used up by successful starts only: a success, a scripted failure and another success give
  // 1000, no pid, 1001.
  std::uint32_t next_pid = 1000;
  std::deque<IoError> start_failures;
  std::map<std::uint32_t, Process> processes;
  std::vector<Start> starts;
  std::vector<ProcessImage> others;
  bool show_started = true;
  int scans = 0;

  void end(std::uint32_t pid, std::optional<std::int32_t> code) {
    std::lock_guard lock(mutex);
    auto it = processes.find(pid);
    // The first ending stands: kill() after exit(pid, 0) leaves code 0.
    if (it != processes.end() && !it->second.exit) it->second.exit = ProcessExit{code};
  }
};

namespace {

class FakeChild final : public ChildProcess {
 public:
  FakeChild(std::shared_ptr<FakeProcessLauncher::State> state, std::uint32_t pid)
      : state_(std::move(state)), pid_(pid) {}

  std::uint32_t pid() const override { return pid_; }

  IoResult<std::optional<ProcessExit>> poll_exit() override;

 private:
  std::shared_ptr<FakeProcessLauncher::State> state_;
  std::uint32_t pid_;
};

}  // namespace

IoResult<std::optional<ProcessExit>> FakeChild::poll_exit() {
  std::lock_guard lock(state_->mutex);
  // at() finds the pid because start_game adds the entry before it makes the child.
  auto& process = state_->processes.at(pid_);
  ++process.polls;
  // Scripted failures come before the exit. After fail_polls(1000, e, 2) and exit(1000, 0), two
  // polls return e and the third returns code 0.
  if (!process.poll_failures.empty()) {
    IoError error = std::move(process.poll_failures.front());
    process.poll_failures.pop_front();
    return error;
  }
  return process.exit;
}

FakeProcessLauncher::FakeProcessLauncher() : state_(std::make_shared<State>()) {}
FakeProcessLauncher::~FakeProcessLauncher() = default;

IoResult<std::unique_ptr<ChildProcess>> FakeProcessLauncher::start_game(const Path& executable) {
  std::lock_guard lock(state_->mutex);
  if (!state_->start_failures.empty()) {
    IoError error = std::move(state_->start_failures.front());
    state_->start_failures.pop_front();
    state_->starts.push_back(Start{executable, std::nullopt});
    return error;
  }
  const std::uint32_t pid = state_->next_pid++;
  state_->processes[pid].executable = executable;
  state_->starts.push_back(Start{executable, pid});
  return std::unique_ptr<ChildProcess>(std::make_unique<FakeChild>(state_, pid));
}

std::vector<ProcessImage> FakeProcessLauncher::list_process_images() {
  std::lock_guard lock(state_->mutex);
  ++state_->scans;
  std::vector<ProcessImage> images = state_->others;
  if (state_->show_started) {
    // Started processes follow the scripted images, in pid order because the map is sorted.
    for (const auto& [pid, process] : state_->processes) {
      if (!process.exit) images.push_back(ProcessImage{pid, process.executable});
    }
  }
  return images;
}

void FakeProcessLauncher::fail_next_start(IoError error) {
  std::lock_guard lock(state_->mutex);
  state_->start_failures.push_back(std::move(error));
}

void FakeProcessLauncher::exit(std::uint32_t pid, std::int32_t code) { state_->end(pid, code); }

void FakeProcessLauncher::kill(std::uint32_t pid) { state_->end(pid, std::nullopt); }

void FakeProcessLauncher::fail_polls(std::uint32_t pid, const IoError& error, int times) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->processes.find(pid);
  if (it == state_->processes.end()) return;
  for (int i = 0; i < times; ++i) it->second.poll_failures.push_back(error);
}

void FakeProcessLauncher::set_other_processes(std::vector<ProcessImage> images) {
  std::lock_guard lock(state_->mutex);
  state_->others = std::move(images);
}

void FakeProcessLauncher::show_started_in_scan(bool show) {
  std::lock_guard lock(state_->mutex);
  state_->show_started = show;
}

std::vector<FakeProcessLauncher::Start> FakeProcessLauncher::starts() const {
  std::lock_guard lock(state_->mutex);
  return state_->starts;
}

int FakeProcessLauncher::polls(std::uint32_t pid) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->processes.find(pid);
  // 0 stands for an unknown pid as well as for one never polled.
  return it == state_->processes.end() ? 0 : it->second.polls;
}

int FakeProcessLauncher::scans() const {
  std::lock_guard lock(state_->mutex);
  return state_->scans;
}

bool FakeProcessLauncher::running(std::uint32_t pid) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->processes.find(pid);
  return it != state_->processes.end() && !it->second.exit;
}

}  // namespace qm::testing
