// Task records, phase changes and the progress throttles, with a clock moved by hand.
#include <gtest/gtest.h>

#include "engine/progress.h"
#include "engine/tasks.h"
#include "engine/views.h"
#include "engine_fixture.h"
#include "ids/ids.h"
#include "platform/platform.h"
#include "support/fault_platform.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using engine_testing::EngineFixture;
using engine_testing::member;
using engine_testing::Op;

// The 3 and the 5000 come back in the tests below as version "1.0.3" and as a task's bytes_total.
CatalogRelease release_of(std::string game_id) {
  return engine_testing::make_catalog({{game_id, 3, {}, 5000}}).releases.at(game_id);
}

TEST(EngineTasks, NewTaskStartsQueuedWithTheReleaseFigures) {
  for (TaskKind kind : {TaskKind::Install, TaskKind::Update, TaskKind::Repair}) {
    Task task = new_task(release_of("g"), kind, kind == TaskKind::Update);
    EXPECT_EQ(task.game_id, "g");
    EXPECT_EQ(task.release_id, engine_testing::release_id_for("g", 3));
    EXPECT_EQ(task.version, "1.0.3");
    EXPECT_EQ(task.kind, task_kind_text(kind));
    EXPECT_EQ(task.phase, "queued");
    EXPECT_EQ(task.bytes_done, 0u);
    EXPECT_EQ(task.bytes_total, 5000u);
    EXPECT_FALSE(task.error);
    EXPECT_EQ(task.created_at, task.updated_at);
    EXPECT_TRUE(is_valid_utc_timestamp(task.created_at));
    EXPECT_EQ(task.is_auto, kind == TaskKind::Update);
  }
  // Each phase must survive the trip to text and back. The loop stops at Cancelled, so a phase
  // numbered after it would go unchecked.
  for (int i = 0; i <= static_cast<int>(TaskPhase::Cancelled); ++i) {
    auto phase = static_cast<TaskPhase>(i);
    EXPECT_EQ(task_phase_from_text(task_phase_text(phase)), phase);
  }
  // The reading is exact about letter case: "queued" is a phase, "Queued" gives nothing.
  EXPECT_FALSE(task_phase_from_text("Queued"));
}

TEST(EngineTasks, SetTaskPhaseChangesTheFirstTaskSavesAndEmits) {
  EngineFixture fx;
  Engine& engine = fx.open();
  {
    EngineLock lock(engine);
    lock->tasks.push_back(new_task(release_of("g"), TaskKind::Install, false));
    // A stamp far in the past, so that the change of updated_at shows even when the whole test
    // runs within one second.
    lock->tasks.back().updated_at = "2000-01-01T00:00:00Z";
  }
  set_task_phase(engine, "g", TaskPhase::Verifying, 5000, 5000);
  auto saved = load_tasks(tasks_file(fx.data_dir()));
  ASSERT_TRUE(saved.is_loaded());
  ASSERT_EQ(saved.value().size(), 1u);
  EXPECT_EQ(saved.value()[0].phase, "verifying");
  EXPECT_EQ(saved.value()[0].bytes_done, 5000u);
  EXPECT_NE(saved.value()[0].updated_at, "2000-01-01T00:00:00Z");
  EXPECT_EQ(engine_testing::last_state(fx.sink(), "g"), "verifying");

  // No task: the list stays, the file is still written and the view still leaves.
  std::filesystem::remove(tasks_file(fx.data_dir()));
  // The tasks file was removed just before, so finding it again proves that this very call saved,
  // though no task matched "other".
  set_task_phase(engine, "other", TaskPhase::Installing, 1, 2);
  EXPECT_TRUE(std::filesystem::exists(tasks_file(fx.data_dir())));
  EXPECT_EQ(fx.sink().views("other").size(), 1u);
  EXPECT_EQ(game_view_locked(engine, "g"), fx.sink().views("g").back());
}

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the engine is opened, so that the throttles run on the manual clock from the
    // start.
    fx_.config().monotonic_now = clock_.function();
    Engine& engine = fx_.open();
    EngineLock lock(engine);
    lock->tasks.push_back(new_task(release_of("g"), TaskKind::Install, false));
    JobControl runner;
    // Both throttles count from now: the first report does not emit or save at once, it waits for
    // its interval like the later ones.
    runner.last_emit = runner.last_save = clock_.now();
    lock->runners["g"] = runner;
  }
  // Hands back a copy taken under the lock, so a test calls it again after each report to see the
  // new figures.
  JobControl runner() {
    EngineLock lock(fx_.engine());
    return lock->runners.at("g");
  }

  // Declared before fx_, hence destroyed after it: the engine's clock function is taken from this
  // object.
  engine_testing::ManualClock clock_;
  EngineFixture fx_;
};

TEST_F(ProgressTest, SmoothedSpeedAndEstimate) {
  Engine& engine = fx_.engine();
  // The first sample is taken as it is: 10,000,000 bytes left at 2,000,000 a second make 5
  // seconds.
  report_progress(engine, "g", 0, 10'000'000, 2'000'000.0);
  EXPECT_DOUBLE_EQ(runner().speed_ema, 2'000'000.0);
  EXPECT_EQ(runner().eta, 5u);
  report_progress(engine, "g", 0, 10'000'000, 1'000'000.0);
  // The old speed weighs 0.8 and the new sample 0.2: 1,600,000 + 200,000.
  EXPECT_DOUBLE_EQ(runner().speed_ema, 1'800'000.0);
  // No sample: speed and estimate stay while the counts move.
  report_progress(engine, "g", 9'000'000, 10'000'000, std::nullopt);
  // Worked out again, 1,000,000 bytes left at 1,800,000 a second would be under one second; the 5
  // shows that the estimate was kept.
  EXPECT_EQ(runner().eta, 5u);
  {
    EngineLock lock(engine);
    EXPECT_EQ(lock->tasks[0].bytes_done, 9'000'000u);
    // Reporting moves the counts only; the phase changes through set_task_phase.
    EXPECT_EQ(lock->tasks[0].phase, "queued");
  }
  // More done than total: nothing left.
  report_progress(engine, "g", 11, 10, 100.0);
  // The counts are unsigned, so a plain 10 - 11 would wrap to a huge remainder instead of 0.
  EXPECT_EQ(runner().eta, 0u);
}

TEST_F(ProgressTest, SlowFirstSampleGivesNoEstimate) {
  // The speed is recorded, but the 200 seconds that 100 bytes would take at 0.5 a second are not
  // offered as an estimate.
  report_progress(fx_.engine(), "g", 0, 100, 0.5);
  EXPECT_DOUBLE_EQ(runner().speed_ema, 0.5);
  EXPECT_FALSE(runner().eta);
}

TEST_F(ProgressTest, EmitsAtMostEvery250msAndSavesEveryFiveSeconds) {
  // Saves are counted as renames onto the tasks file, which this wrapper records.
  engine_testing::FaultInjectingPlatform faults(platform::posix());
  engine_testing::ScopedPlatform installed(faults);
  const Path tasks = tasks_file(fx_.data_dir());
  fx_.sink().clear();

  // Reports every 100 ms for 12 s.
  std::vector<int> emitted_at;
  std::vector<int> saved_at;
  for (int ms = 100; ms <= 12'000; ms += 100) {
    clock_.advance(100ms);
    // Both counts are taken before the report, so that a rise belongs to this report and its time.
    std::size_t events = fx_.sink().size();
    int saves = faults.calls(Op::RenameReplace, tasks);
    report_progress(fx_.engine(), "g", static_cast<std::uint64_t>(ms), 12'000, std::nullopt);
    if (fx_.sink().size() > events) emitted_at.push_back(ms);
    if (faults.calls(Op::RenameReplace, tasks) > saves) saved_at.push_back(ms);
  }
  ASSERT_FALSE(emitted_at.empty());
  // Reports fall on multiples of 100 ms, so the first one at or past 250 ms is at 300.
  EXPECT_EQ(emitted_at.front(), 300);
  for (std::size_t i = 1; i < emitted_at.size(); ++i) EXPECT_GE(emitted_at[i] - emitted_at[i - 1], 250);
  // The next save would be due at 15000, after the last report.
  EXPECT_EQ(saved_at, (std::vector<int>{5000, 10000}));
  // The emitted view carries the counts of that report.
  EXPECT_EQ(member(member(fx_.sink().views("g").back(), "task"), "bytes_done"),
            JsonValue::unsigned_int(static_cast<std::uint64_t>(emitted_at.back())));
}

TEST_F(ProgressTest, ReportWithoutRunnerChangesNothing) {
  {
    EngineLock lock(fx_.engine());
    lock->runners.clear();
  }
  fx_.sink().clear();
  // Past both the emit and the save interval, so the silence comes from the absent runner and not
  // from a throttle.
  clock_.advance(10s);
  report_progress(fx_.engine(), "g", 50, 100, 1000.0);
  EXPECT_EQ(fx_.sink().size(), 0u);
  EngineLock lock(fx_.engine());
  EXPECT_EQ(lock->tasks[0].bytes_done, 0u);
}

TEST(EngineProgress, SpeedSamplerWaitsForAFullWindow) {
  MonotonicClock::time_point start{std::chrono::seconds(100)};
  SpeedSampler sampler(start, 1000, 500ms);
  // A refused sample must leave the starting point alone: the next speed is counted from 1000
  // bytes, not from these 5000.
  EXPECT_FALSE(sampler.sample(start + 499ms, 5000));
  std::optional<double> first = sampler.sample(start + 500ms, 2000);
  ASSERT_TRUE(first);
  EXPECT_DOUBLE_EQ(*first, 2000.0);  // 1000 bytes in half a second
  EXPECT_FALSE(sampler.sample(start + 900ms, 3000));
  // Counted from the last accepted sample: 2000 bytes between 500 ms and 1500 ms. Had the refused
  // one at 900 ms moved the start, the result would be about 1667.
  std::optional<double> second = sampler.sample(start + 1500ms, 4000);
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(*second, 2000.0);
}

}  // namespace
}  // namespace qm
