// A ProcessLauncher for engine tests: no process is ever started.
//
// Starts succeed with a new fake process (pids from 1000 up) unless a failure was scripted;
// a test then ends a process when it likes, and scripts what the machine-wide scan shows:
//
//   qm::testing::FakeProcessLauncher launcher;
//   qm::testing::ScopedProcessLauncher installed(launcher);  // current_process_launcher()
//   launcher.fail_next_start(IoError::from_kind(IoErrorKind::PermissionDenied));
//   ... engine launches a game ...
//   launcher.exit(*launcher.starts().back().pid, 0);         // or kill(pid): no exit code
//   launcher.set_other_processes({{4242, "/lib/Games/alpha/alpha.exe"}});
//
// The scan shows the scripted processes plus, like the real one, every started process that
// has not ended (at the .exe it was started with); `show_started_in_scan(false)` hides those.
// Poll failures can be scripted per process. Every start, poll and scan is recorded.
//
// Thread-safe: the engine's threads call in while the test scripts; one mutex guards all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/process.h"

namespace qm::testing {

class FakeProcessLauncher final : public platform::ProcessLauncher {
 public:
  struct Start {
    platform::Path executable;
    std::optional<std::uint32_t> pid;  // nothing: the start failed
  };

  FakeProcessLauncher();
  ~FakeProcessLauncher() override;

  IoResult<std::unique_ptr<platform::ChildProcess>> start_game(const platform::Path& executable) override;
  std::vector<platform::ProcessImage> list_process_images() override;

  // --- scripting ---
  // The next start (then the one after, in order) fails with `error` and starts nothing.
  void fail_next_start(IoError error);
  // The process ends with `code`, or with none (a signal) for kill(). Unknown pids are ignored.
  void exit(std::uint32_t pid, std::int32_t code);
  void kill(std::uint32_t pid);
  // The next `times` polls of `pid` fail with `error` (the process is left as it is).
  void fail_polls(std::uint32_t pid, const IoError& error, int times = 1);
  // What the scan shows besides the started processes; replaces the previous set.
  void set_other_processes(std::vector<platform::ProcessImage> images);
  void show_started_in_scan(bool show);

  // Internal: what the launcher and its fake processes share (they may outlive it).
  struct State;

  // --- records ---
  std::vector<Start> starts() const;
  int polls(std::uint32_t pid) const;
  int scans() const;
  bool running(std::uint32_t pid) const;

 private:
  std::shared_ptr<State> state_;
};

// Installs a launcher as current_process_launcher() for one scope.
class ScopedProcessLauncher {
 public:
  explicit ScopedProcessLauncher(platform::ProcessLauncher& launcher)
      : previous_(platform::set_process_launcher_for_testing(&launcher)) {}
  ~ScopedProcessLauncher() { platform::set_process_launcher_for_testing(previous_); }
  ScopedProcessLauncher(const ScopedProcessLauncher&) = delete;
  ScopedProcessLauncher& operator=(const ScopedProcessLauncher&) = delete;

 private:
  platform::ProcessLauncher* previous_;
};

}  // namespace qm::testing
