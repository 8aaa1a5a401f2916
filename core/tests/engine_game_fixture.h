// Installed games for the launch, watcher, verify and uninstall suites: the install job puts
// real releases into a temporary library (fake transport), the fake process launcher stands
// in for Wine, and every event is kept as one line of text in delivery order:
//   "changed <game> <state>"   GameChanged
//   "exited <game> <code>"     GameExited ("none" without a code)
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/views.h"
#include "engine_install_fixture.h"
#include "support/fake_process.h"

namespace qm::testing {

class EventLines {
 public:
  EventSink sink() {
    return [this](EngineEvent event) {
      std::string line;
      if (auto* changed = std::get_if<EngineEvent::GameChanged>(&event.value)) {
        line = "changed " + std::string(json_get_str(changed->view, "game_id").value_or("?")) + " " +
               std::string(json_get_str(changed->view, "state").value_or("?"));
      } else if (auto* exited = std::get_if<EngineEvent::GameExited>(&event.value)) {
        line = "exited " + exited->game_id + " " + (exited->exit_code ? std::to_string(*exited->exit_code) : "none");
      } else {
        line = "other";
      }
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back(std::move(line));
    };
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::exchange(lines_, {});
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

using Lines = std::vector<std::string>;

inline ReleaseSpec game(std::string game_id, std::string executable = "Game.exe",
                        std::vector<std::pair<std::string, std::string>> files = {{"data/readme.txt", "Bonjour.\n"}}) {
  ReleaseSpec spec;
  spec.game_id = std::move(game_id);
  spec.executable = std::move(executable);
  spec.files = std::move(files);
  return spec;
}

class GameFixture : public EngineJobTest {
 protected:
  GameFixture() { tuning_.watcher_interval = std::chrono::milliseconds(10); }

  // A fresh engine (no threads) with every release offered and installed; events and log
  // lines of the installs are dropped.
  std::vector<BuiltRelease> install(const std::vector<ReleaseSpec>& specs) {
    std::vector<BuiltRelease> releases;
    for (const ReleaseSpec& spec : specs) releases.push_back(build_release(spec));
    make_engine(EngineState{});
    offer(releases);
    for (const BuiltRelease& r : releases) {
      JobOutcome outcome = run(r.spec.game_id);
      EXPECT_EQ(outcome_text(outcome).substr(0, 4), "done") << outcome_text(outcome);
    }
    lines_.take();
    return releases;
  }

  // Tables: the data folder and the engine's library and catalog as they are now, put back
  // by restore() before each case (installing costs many flushes to disk; a copy does not).
  void snapshot() {
    saved_ = std::make_unique<TempDir>();
    std::filesystem::copy(data_dir(), saved_->path() / "data",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    EngineLock lock = engine_->lock();
    saved_state_ = EngineState{};
    saved_state_.library = lock->library;
    saved_state_.catalog = lock->catalog;
  }
  void restore() {
    engine_.reset();
    std::filesystem::remove_all(data_dir());  // with whatever a case put into it
    std::filesystem::copy(saved_->path() / "data", data_dir(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    EngineState state;
    state.library = saved_state_.library;
    state.catalog = saved_state_.catalog;
    make_engine(std::move(state));
    lines_.take();
  }

  InstalledGame installed(const std::string& game_id) {
    EngineLock lock = engine_->lock();
    return lock->library.games.at(game_id);
  }
  std::string state_of(const std::string& game_id) {
    EngineLock lock = engine_->lock();
    return std::string(json_get_str(game_view(lock.state(), game_id), "state").value_or(""));
  }

  void make_engine(EngineState state) { EngineJobTest::make_engine(std::move(state), lines_.sink()); }

  std::unique_ptr<TempDir> saved_;
  EngineState saved_state_;
  FakeProcessLauncher launcher_;
  ScopedProcessLauncher launcher_in_place_{launcher_};
  EventLines lines_;
};

}  // namespace qm::testing
