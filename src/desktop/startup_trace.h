// Start-up marks: where the time goes between exec and the first screen. In test builds, when
// the environment variable QM_STARTUP_TRACE names a file, each mark appends one line to it:
//   <name> <wall-clock ms since 1970> <ms since the process started>
// and the page reports its own marks (first script run, first contentful paint, home screen
// drawn) through a message handler the layer adds for that purpose. The launcher benchmark
// reads the file, so the start is measured without a WebDriver session in the way. In other
// builds, and without the variable, marks cost one branch.
#pragma once

#include <string_view>

namespace qm::desktop {

// True when marks are written (test build and QM_STARTUP_TRACE set). Any thread.
bool startup_trace_enabled();
// Records `name` now. Any thread.
void startup_mark(std::string_view name);
// Records `name` at `epoch_ms` (wall clock, as the page's performance.timeOrigin counts).
void startup_mark_at(std::string_view name, double epoch_ms);

}  // namespace qm::desktop
