// Progress of a running job: byte counts, smoothed download speed and remaining time.
//
// The download and the extraction report into report_progress as they go. The byte counts
// change in memory at every report; tasks.json is written at most every ~5 s and a
// GameChanged leaves at most every 250 ms per job (EngineTuning), so a fast download neither
// floods the page nor wears the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/engine.h"

namespace qm {

// Takes the engine lock. Without a runner entry for the game nothing changes. A speed sample
// (bytes per second) feeds the smoothed speed (the first sample as is, then 0.8 old + 0.2
// new) and, when that is above 1 B/s, the estimate of the remaining seconds ((total - done,
// or 0) / speed, truncated); at or below 1 B/s the estimate is cleared. The game's first task
// gets both counts; tasks.json is saved when the save interval has passed since the last
// save, and the game's view is emitted when the emit interval has passed since the last one.
void report_progress(Engine& engine, std::string_view game_id, std::uint64_t done, std::uint64_t total,
                     std::optional<double> speed_sample);

// The speed samples of a download: one sample per window of at least `window`, the bytes
// received in it divided by its length in seconds. Not thread-safe (one per download).
class SpeedSampler {
 public:
  SpeedSampler(MonotonicClock::time_point start, std::uint64_t bytes_at_start, std::chrono::milliseconds window)
      : window_start_(start), bytes_at_start_(bytes_at_start), window_(window) {}

  // With the running byte count at `now`: a sample when the window is over (and a new window
  // starts), else nothing.
  std::optional<double> sample(MonotonicClock::time_point now, std::uint64_t bytes_now);

 private:
  MonotonicClock::time_point window_start_;
  std::uint64_t bytes_at_start_;
  std::chrono::milliseconds window_;
};

}  // namespace qm
