/*
 * Keeps a job's speed, remaining time and byte counts current. A report runs wholly under the
 * engine lock: the sample updates the runner first, then the task takes the counts, and saving and
 * emitting follow at their own intervals. The sampler takes no lock and keeps its own window
 * state.
 */
#include "engine/progress.h"

#include <cmath>
#include <limits>

#include "engine/views.h"

namespace qm {
namespace {

constexpr double kSmoothing = 0.2;  // weight of a new sample in the smoothed speed
constexpr double kMinSpeedForEstimate = 1.0;

// Truncation toward zero, clamped to the unsigned 64-bit range (negative and NaN give 0).
std::uint64_t whole_seconds(double seconds) {
  // The negated test also catches NaN, for which every ordered comparison is false.
  if (!(seconds > 0.0)) return 0;
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace

void report_progress(Engine& engine, std::string_view game_id, std::uint64_t done, std::uint64_t total,
                     std::optional<double> speed_sample) {
  EngineLock lock(engine);
  JobControl* runner = lock->find_runner(game_id);
  if (runner == nullptr) return;

  if (speed_sample) {
    // Zero stands for no speed yet. After 1000, a sample of 2000 gives 0.8 * 1000 + 0.2 * 2000 =
    // 1200.
    runner->speed_ema =
        runner->speed_ema == 0.0 ? *speed_sample : (1.0 - kSmoothing) * runner->speed_ema + kSmoothing * *speed_sample;
    if (runner->speed_ema > kMinSpeedForEstimate) {
      // When done exceeds total, the unsigned difference would wrap to a huge value.
      double left = done > total ? 0.0 : static_cast<double>(total - done);
      runner->eta = whole_seconds(left / runner->speed_ema);
    } else {
      runner->eta.reset();
    }
  }

  const MonotonicClock::time_point now = engine.monotonic_now();
  const bool emit_due = now - runner->last_emit >= engine.tuning().progress_emit_interval;
  if (emit_due) runner->last_emit = now;
  const bool save_due = now - runner->last_save >= engine.tuning().progress_save_interval;
  if (save_due) runner->last_save = now;

  // The counts go in before the save and the event, so both start from a state that holds them.
  if (Task* task = lock->find_task(game_id)) {
    task->bytes_done = done;
    task->bytes_total = total;
  }
  if (save_due) save_task_list(engine, lock.state());
  if (emit_due) lock.emit(EngineEvent::game_changed(game_view(lock.state(), game_id)));
}

std::optional<double> SpeedSampler::sample(MonotonicClock::time_point now, std::uint64_t bytes_now) {
  const auto elapsed = now - window_start_;
  if (elapsed < window_) return std::nullopt;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // A count below the window's start gives 0 instead of a wrapped difference.
  const double bytes = bytes_now >= bytes_at_start_ ? static_cast<double>(bytes_now - bytes_at_start_) : 0.0;
  window_start_ = now;
  bytes_at_start_ = bytes_now;
  return bytes / seconds;
}

}  // namespace qm
