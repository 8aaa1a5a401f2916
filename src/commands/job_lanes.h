// The lanes of the shell's job pool (desktop/job_pool.h) and their limits.
//
// A pause, a cancel or the page's start must answer at once even while the pool is full of
// work that may last minutes (a verify of a large game, a library move, a storage walk on a
// stalled drive, an image from a slow service). So the work is sorted:
// - Quick: short work whose time does not grow with the library or the network: reading the
//   state, queueing or steering a task, saving the settings, opening a folder or a link. Its
//   limit is the whole pool.
// - Long: file work that grows with the library (verify, uninstall, storage figures, cache
//   clearing, library change and move, the check of a chosen library folder).
// - Fetch: waits on the network for the page's images.
// - Update: the self-update's check and install. An install must not wait behind a screen of
//   images from a stalled service, nor the page's check behind them; the lane's two threads
//   let a check answer while an install runs.
// The capped lanes together stay below the pool's size, so some threads (two here) are always
// free of them. Each command's lane is chosen in the router's table (command_router.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::shell {

enum class JobLane : std::uint8_t { Quick = 0, Long = 1, Fetch = 2, Update = 3 };

inline constexpr std::size_t kJobThreads = 10;
// Three verifies at once already share one disk; three images at once keep a screen of
// posters loading.
inline constexpr std::size_t kLongLaneLimit = 3;
inline constexpr std::size_t kFetchLaneLimit = 3;
inline constexpr std::size_t kUpdateLaneLimit = 2;
static_assert(kLongLaneLimit + kFetchLaneLimit + kUpdateLaneLimit + 2 <= kJobThreads,
              "quick work keeps two threads of its own");

// The pool's lane limits, indexed by JobLane.
inline std::vector<std::size_t> job_lane_limits() {
  return {kJobThreads, kLongLaneLimit, kFetchLaneLimit, kUpdateLaneLimit};
}

constexpr std::size_t lane_index(JobLane lane) { return static_cast<std::size_t>(lane); }

}  // namespace qm::shell
