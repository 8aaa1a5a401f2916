// The control byte of a running job: the one piece of changing state a job reads without the
// engine lock. The engine writes it (pause, cancel, exit); long operations (hashing,
// extraction, downloads) read it with an atomic load between units of work.
#pragma once

#include <atomic>
#include <cstdint>

namespace qm {

enum class JobControlValue : std::uint8_t { Run = 0, Pause = 1, Cancel = 2 };

using ControlByte = std::atomic<std::uint8_t>;

inline JobControlValue read_control(const ControlByte& control) {
  return static_cast<JobControlValue>(control.load(std::memory_order_acquire));
}
inline void set_control(ControlByte& control, JobControlValue value) {
  control.store(static_cast<std::uint8_t>(value), std::memory_order_release);
}
inline bool cancel_requested(const ControlByte& control) { return read_control(control) == JobControlValue::Cancel; }

}  // namespace qm
