// The queue worker with a scripted job in place of the install job: outcomes, log lines,
// statistics events, pause and cancel while a job runs, automatic updates of running games,
// and the exit.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "engine/task_queue.h"
#include "engine/tasks.h"
#include "engine/views.h"
#include "engine_fixture.h"
#include "telemetry/telemetry.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine_testing::EngineFixture;
using engine_testing::make_catalog;
using engine_testing::member;

using Script = std::function<JobOutcome(Engine&, const std::string&, ControlByte&)>;

// Runs the engine's queue worker with an install job that looks up a script by game id, so each
// test decides what a job does and how it ends. A request goes through request_install or
// control_task; the worker starts the job, the script reports phases and reads its control byte,
// and the returned JobOutcome becomes a listed task or an outcome plus a view sent to the sink.
// Tests wait on the sink, then read the state under EngineLock. The scripts and the list of
// started games are shared with the worker thread under mutex_. A script must be set before the
// request that should run it.
class WorkerTest : public ::testing::Test {
 protected:
  // The worker flag and the job hook go into the configuration before open, which uses them. The
  // catalog is set afterwards and under the lock, because the worker thread may already be reading
  // the state.
  void SetUp() override {
    fx_.config().start_worker = true;
    fx_.config().install_job = [this](const EngineHandle& engine, const std::string& game_id, const std::string&,
                                      const std::shared_ptr<ControlByte>& control) {
      Script script;
      {
        // The lock covers only the lookup and the copy of the script. Holding it while the script
        // runs would block script() and started() for as long as a job waits. The count test
        // avoids adding an empty entry for a game that has no script.
        std::lock_guard<std::mutex> guard(mutex_);
        script = scripts_.count(game_id) ? scripts_[game_id] : Script();
        started_.push_back(game_id);
      }
      // A game without a script finishes at once, reporting one byte; the automatic update test
      // relies on this.
      if (!script) return JobOutcome::done(1);
      return script(*engine, game_id, *control);
    };
    fx_.open();
    EngineLock lock(fx_.engine());
    lock->catalog = make_catalog({{"alpha", 2, {}, 4096}, {"beta", 3, {}}, {"gamma", 1, {}}});
  }

  // Takes effect at the next job start: a job already running keeps the copy it took.
  void script(const std::string& game_id, Script script) {
    std::lock_guard<std::mutex> guard(mutex_);
    scripts_[game_id] = std::move(script);
  }
  std::vector<std::string> started() {
    std::lock_guard<std::mutex> guard(mutex_);
    return started_;
  }
  // Waits for the game's view to reach `state` with no task left running for it.
  bool wait_state(const std::string& game_id, const std::string& state) {
    // The view alone is not enough. While the runner entry is still there, a new request would
    // reach the old job instead of starting another.
    return fx_.sink().wait_until(
        [&] { return engine_testing::last_state(fx_.sink(), game_id) == state && !has_runner(game_id); });
  }
  bool has_runner(const std::string& game_id) {
    EngineLock lock(fx_.engine());
    return lock->runners.count(game_id) != 0;
  }
  // The statistics bodies posted so far.
  std::vector<std::string> telemetry() {
    std::vector<std::string> bodies;
    for (const auto& request : fx_.transport().requests()) {
      // The transport records other requests too, so only the JSON posts are kept, in the order
      // they were made.
      if (request.operation == engine_testing::FakeOperation::PostJson) bodies.push_back(request.body);
    }
    return bodies;
  }
  // Polls up to 500 times with 10 ms pauses, about 5 seconds, then reads once more for the answer.
  // Tests call it after waiting for the state, since that wait says nothing about the post.
  bool wait_telemetry(std::size_t count) {
    for (int i = 0; i < 500 && telemetry().size() < count; ++i) std::this_thread::sleep_for(10ms);
    return telemetry().size() >= count;
  }
  // at() throws when the game has no outcome yet, so wait for a final state first. The copy stays
  // valid after the lock is released.
  Task outcome(const std::string& game_id) {
    EngineLock lock(fx_.engine());
    return lock->outcomes.at(game_id);
  }

  EngineFixture fx_;
  std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::vector<std::string> started_;
};

TEST_F(WorkerTest, DoneRecordsACompletedOutcomeAndCountsTheDownload) {
  fx_.transport().set(std::string(engine_testing::kServiceBase) + "/api/v1/events",
                      engine_testing::FakeResponse::with_status(204));
  script("alpha", [](Engine& engine, const std::string& id, ControlByte&) {
    set_task_phase(engine, id, TaskPhase::Downloading, 100, 4096);
    // 9000 differs from the 4096 given to done() so that the two cannot be confused: the completed
    // task and the statistics event must both carry 4096, not the last progress figures.
    set_task_phase(engine, id, TaskPhase::Installing, 9000, 9000);  // unpacked bytes
    return JobOutcome::done(4096);
  });
  ASSERT_TRUE(request_install(fx_.engine(), "alpha").ok());
  ASSERT_TRUE(wait_state("alpha", "not_installed"));  // the scripted job installs nothing
  Task done = outcome("alpha");
  EXPECT_EQ(done.phase, "completed");
  EXPECT_EQ(done.bytes_done, 4096u);
  EXPECT_EQ(done.bytes_total, 4096u);
  // Checks the file as well as the memory: it must load and hold no task, so a finished install
  // does not remain listed on disk.
  auto saved = load_tasks(tasks_file(fx_.data_dir()));
  ASSERT_TRUE(saved.is_loaded());
  EXPECT_TRUE(saved.value().empty());
  ASSERT_TRUE(wait_telemetry(1));
  EXPECT_EQ(telemetry()[0], R"({"type":"game_download_completed","game_id":"alpha","release_id":")" + done.release_id +
                                R"(","bytes":4096})");
  // The phases reached the page in order, ending on the outcome.
  std::vector<std::string> phases;
  // One view comes from the request, two from the script's phases and one from the outcome. The
  // whole list is compared, so a repeated or missing view fails too.
  for (const JsonValue& view : fx_.sink().views("alpha"))
    phases.emplace_back(*json_get_str(member(view, "task"), "phase"));
  EXPECT_EQ(phases, (std::vector<std::string>{"queued", "downloading", "installing", "completed"}));
}

TEST_F(WorkerTest, FailuresAreLoggedRecordedAndCountedByCategory) {
  struct Row {
    std::string game_id;
    std::function<JobOutcome()> job;
    CoreError error;
    std::string category;
  };
  const std::vector<Row> rows = {
      {"alpha", [] { return JobOutcome::failed(core_error_new(ErrorCode::Network, "coupure")); },
       core_error_new(ErrorCode::Network, "coupure"), "network"},
      {"beta", [] { return JobOutcome::failed(core_error_new(ErrorCode::Unknown, "???")); },
       core_error_new(ErrorCode::Unknown, "???"), "other"},
      // A job that throws is a failure like any other, and the worker goes on.
      {"gamma", []() -> JobOutcome { throw std::runtime_error("boom"); },
       core_error_new(ErrorCode::Unknown, "opération interrompue"), "other"},
  };
  // Created before the first request so that no warning is logged ahead of the capture.
  engine_testing::LogCapture logs;
  for (const Row& row : rows) {
    // The job is copied into the closure, so the stored script does not depend on the row.
    script(row.game_id, [job = row.job](Engine&, const std::string&, ControlByte&) { return job(); });
    ASSERT_TRUE(request_install(fx_.engine(), row.game_id).ok());
  }
  // Every outcome first: the capture is read only once the worker has stopped logging.
  for (const Row& row : rows) ASSERT_TRUE(wait_state(row.game_id, "failed")) << row.game_id;
  for (const Row& row : rows) {
    Task failed = outcome(row.game_id);
    EXPECT_EQ(failed.phase, "failed");
    EXPECT_EQ(failed.error, row.error);
    EXPECT_TRUE(logs.contains(log::Level::Warn, log::kEngine,
                              "tâche en échec (" + row.game_id + ") : " + core_error_display(row.error)));
    JsonValue view = fx_.sink().views(row.game_id).back();
    EXPECT_EQ(member(member(view, "task"), "error"), core_error_to_json(row.error));
  }
  ASSERT_TRUE(wait_telemetry(3));
  std::vector<std::string> bodies = telemetry();
  for (const Row& row : rows) {
    // The revisions repeat the catalog from SetUp: alpha 2, beta 3, gamma 1. The event carries
    // only a category, so both Unknown errors read "other" and their message text must not appear.
    std::string expected = R"({"type":"game_download_failed","game_id":")" + row.game_id + R"(","release_id":")" +
                           engine_testing::release_id_for(row.game_id, row.game_id == "alpha"  ? 2
                                                                       : row.game_id == "beta" ? 3
                                                                                               : 1) +
                           R"(","error":")" + row.category + R"("})";
    // Searched for rather than indexed, because the order of the posts is not part of what is
    // checked.
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), expected), bodies.end()) << expected;
  }
}

TEST_F(WorkerTest, PauseDuringTheDownloadKeepsTheTaskAndCancelRemovesItWithItsFiles) {
  // A download that runs until its control byte says otherwise.
  Script downloading = [](Engine& engine, const std::string& id, ControlByte& control) {
    set_task_phase(engine, id, TaskPhase::Downloading, 0, 4096);
    while (control.load() == 0) std::this_thread::sleep_for(1ms);
    // The byte is 0 while nothing is asked and 1 for a pause; the only other value requested here
    // is a cancel.
    return control.load() == 1 ? JobOutcome::paused() : JobOutcome::cancelled();
  };
  script("alpha", downloading);
  ASSERT_TRUE(request_install(fx_.engine(), "alpha").ok());
  ASSERT_TRUE(fx_.sink().wait_until([&] { return engine_testing::last_state(fx_.sink(), "alpha") == "downloading"; }));
  ASSERT_TRUE(control_task(fx_.engine(), "alpha", JobControlValue::Pause).ok());
  // This also waits for the first runner to go, so the install request below starts a second job
  // from the paused task.
  ASSERT_TRUE(wait_state("alpha", "paused"));

  // Resumed, then cancelled while downloading: the partial files go.
  const fs::path part = fx_.data_dir() / "Downloads" / (engine_testing::release_id_for("alpha", 2) + ".zip.part");
  // The scripted job writes no files, so the partial download is put there by hand, named after
  // the release id of revision 2, for the cancel to remove.
  engine_testing::put_file(part, "partial");
  ASSERT_TRUE(request_install(fx_.engine(), "alpha").ok());
  // Waits until the second job has been taken up, so that the cancel reaches a running job and not
  // a task still in the queue.
  ASSERT_TRUE(fx_.sink().wait_until([&] { return has_runner("alpha"); }));
  ASSERT_TRUE(fx_.sink().wait_until([&] { return engine_testing::last_state(fx_.sink(), "alpha") == "downloading"; }));
  ASSERT_TRUE(control_task(fx_.engine(), "alpha", JobControlValue::Cancel).ok());
  ASSERT_TRUE(wait_state("alpha", "not_installed"));
  EXPECT_EQ(outcome("alpha").phase, "cancelled");
  EXPECT_FALSE(fs::exists(part));
  EngineLock lock(fx_.engine());
  EXPECT_TRUE(lock->tasks.empty());
}

// Two requests in a row for a running job: the second must win whether the job read its
// control byte before it (the job stops, and the worker honours the second request) or not
// (the job never sees the first one).
TEST_F(WorkerTest, TheLastOfTwoQuickRequestsWins) {
  struct Row {
    std::string name;
    JobControlValue first;
    std::optional<JobControlValue> second;  // nothing: an install (resume) request
    bool job_reads_first;                   // the job reads the first value before the second comes
    std::string state;                      // the game's final state
    std::string outcome;                    // its last outcome, "" when the task stays listed
  };
  const std::vector<Row> rows = {
      {"pause, resume before the job looks", JobControlValue::Pause, std::nullopt, false, "not_installed", "completed"},
      {"cancel, install before the job looks", JobControlValue::Cancel, std::nullopt, false, "not_installed",
       "completed"},
      {"pause seen, then resume", JobControlValue::Pause, std::nullopt, true, "not_installed", "completed"},
      {"cancel seen, then install", JobControlValue::Cancel, std::nullopt, true, "not_installed", "completed"},
      {"pause seen, then cancel", JobControlValue::Pause, JobControlValue::Cancel, true, "not_installed", "cancelled"},
      {"cancel seen, then pause", JobControlValue::Cancel, JobControlValue::Pause, true, "paused", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The script captures these by reference. The wait for the final state at the end of the row
    // also waits for the runner to go, so the job is done with them before they leave scope.
    std::atomic<int> runs{0};
    std::atomic<bool> requested{false};  // both requests made
    std::atomic<bool> read{false};       // the job has read the first value
    script("alpha", [&](Engine& engine, const std::string& id, ControlByte& control) {
      // Only a task queued again gets here. For "pause seen, then resume", run 1 returns paused
      // although a resume has come since, the worker queues the task again, and run 2 returns
      // done, so the outcome is completed.
      if (++runs > 1) return JobOutcome::done(4096);  // queued again: runs to its end
      set_task_phase(engine, id, TaskPhase::Downloading, 0, 4096);
      if (row.job_reads_first) {
        while (control.load() == 0) std::this_thread::sleep_for(1ms);
        // This second read cannot pick up the second request: the test makes that one only after
        // it has seen the read flag.
        const std::uint8_t seen = control.load();
        read = true;
        while (!requested) std::this_thread::sleep_for(1ms);
        // Answers with the value seen earlier, even though the byte may have changed since. The
        // worker has to notice that a later request overrides this result.
        return seen == 1 ? JobOutcome::paused() : JobOutcome::cancelled();
      }
      while (!requested) std::this_thread::sleep_for(1ms);
      // Both requests are in by now. A 0 means the resume took back the pause or cancel before the
      // job looked, so the job carries on to its end.
      if (control.load() == 0) return JobOutcome::done(4096);
      return control.load() == 1 ? JobOutcome::paused() : JobOutcome::cancelled();
    });
    ASSERT_TRUE(request_install(fx_.engine(), "alpha").ok());
    ASSERT_TRUE(
        fx_.sink().wait_until([&] { return engine_testing::last_state(fx_.sink(), "alpha") == "downloading"; }));
    ASSERT_TRUE(control_task(fx_.engine(), "alpha", row.first).ok());
    if (row.job_reads_first) {
      ASSERT_TRUE(fx_.sink().wait_until([&] { return read.load(); }));
    }
    ASSERT_TRUE(
        (row.second ? control_task(fx_.engine(), "alpha", *row.second) : request_install(fx_.engine(), "alpha")).ok());
    // Releases the job only once both requests have been accepted, which makes the order the same
    // on every run.
    requested = true;
    ASSERT_TRUE(wait_state("alpha", row.state));
    EngineLock lock(fx_.engine());
    // For "cancel seen, then pause" the task stays listed and the outcome is not checked, because
    // the map may still hold the one from an earlier row.
    if (row.outcome.empty()) {
      ASSERT_EQ(lock->tasks.size(), 1u);
      EXPECT_EQ(lock->tasks[0].phase, "paused");
      // Removed by hand so that a row added after this one would start without a listed task.
      lock->tasks.clear();
    } else {
      EXPECT_TRUE(lock->tasks.empty());
      EXPECT_EQ(lock->outcomes.at("alpha").phase, row.outcome);
    }
  }
}

TEST_F(WorkerTest, PauseAfterTheDownloadLetsTheJobFinish) {
  std::atomic<bool> go{false};
  script("alpha", [&](Engine& engine, const std::string& id, ControlByte& control) {
    set_task_phase(engine, id, TaskPhase::Installing, 0, 10);
    while (!go) std::this_thread::sleep_for(1ms);
    // Extraction looks only for a cancel.
    return cancel_requested(control) ? JobOutcome::cancelled() : JobOutcome::done(4096);
  });
  ASSERT_TRUE(request_install(fx_.engine(), "alpha").ok());
  ASSERT_TRUE(fx_.sink().wait_until([&] { return engine_testing::last_state(fx_.sink(), "alpha") == "installing"; }));
  Result<GameView> paused = control_task(fx_.engine(), "alpha", JobControlValue::Pause);
  // The pause request returns a view, but the state stays "installing": past the download, a pause
  // does not stop the job.
  EXPECT_EQ(*json_get_str(paused.value(), "state"), "installing");
  // Set after the pause request, so the job makes its cancel check with that request already in,
  // and a pause must not count as a cancel.
  go = true;
  ASSERT_TRUE(wait_state("alpha", "not_installed"));
  EXPECT_EQ(outcome("alpha").phase, "completed");
}

TEST_F(WorkerTest, AutomaticUpdateWaitsWhileItsGameRuns) {
  {
    EngineLock lock(fx_.engine());
    lock->running["alpha"] = RunningGame{};
    // Put straight into the list, ahead of beta. The worker must pass over it while alpha runs and
    // still start beta.
    lock->tasks.push_back(new_task(lock->catalog->releases.at("alpha"), TaskKind::Update, true));
  }
  ASSERT_TRUE(request_install(fx_.engine(), "beta").ok());
  ASSERT_TRUE(wait_state("beta", "not_installed"));
  EXPECT_EQ(started(), (std::vector<std::string>{"beta"}));
  {
    EngineLock lock(fx_.engine());
    ASSERT_EQ(lock->tasks.size(), 1u);
    // The update is held back, not failed or dropped: it keeps its queued phase until the game
    // stops.
    EXPECT_EQ(lock->tasks[0].phase, "queued");
    lock->running.erase("alpha");
  }
  // Erasing the running entry by hand tells the worker nothing, so it has to be woken to look at
  // the queue again. The lock is released first, at the end of the block above.
  fx_.engine().notify_worker();
  ASSERT_TRUE(fx_.sink().wait_until([&] { return started().size() == 2; }));
  EXPECT_EQ(started()[1], "alpha");
}

TEST_F(WorkerTest, ExitPausesTheRunningJobAndEndsTheThreads) {
  script("alpha", [](Engine& engine, const std::string& id, ControlByte& control) {
    set_task_phase(engine, id, TaskPhase::Downloading, 0, 4096);
    while (control.load() == 0) std::this_thread::sleep_for(1ms);
    return control.load() == 1 ? JobOutcome::paused() : JobOutcome::cancelled();
  });
  ASSERT_TRUE(request_install(fx_.engine(), "alpha").ok());
  ASSERT_TRUE(fx_.sink().wait_until([&] { return engine_testing::last_state(fx_.sink(), "alpha") == "downloading"; }));
  // No control_task call is made here: the shutdown itself has to set the control byte, and to the
  // pause value, since the script would answer anything else with a cancel.
  fx_.engine().shutdown();
  // The state is read only after the threads have ended, so the task's phase is final. It must
  // remain listed as paused, not be lost with the exit.
  ASSERT_TRUE(fx_.engine().wait_threads_for_testing(5s));
  EngineLock lock(fx_.engine());
  ASSERT_EQ(lock->tasks.size(), 1u);
  EXPECT_EQ(lock->tasks[0].phase, "paused");
}

}  // namespace
}  // namespace qm
