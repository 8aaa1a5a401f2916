// The main window's state across runs: ".window-state.json" in the data folder.
//
// The file holds one object per window label; the window "main" is the only one:
//   {"main": {"width": 1280, "height": 800, "x": 10, "y": 20, "maximized": false,
//             "visible": true, "decorated": true, "fullscreen": false}}
// Sizes are logical pixels. Reading never fails: a missing, unreadable, oversized or
// malformed file, or a member of the wrong type or out of range, gives the defaults for that
// member (a hostile file can at worst give back the default window). Writing goes through the
// core's write_atomic, so a crash leaves the old file or the new one, never half of one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "json/json.h"
#include "platform/platform.h"

namespace qm::desktop {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";
// The log target of the window, its state and its page.
inline constexpr std::string_view kWindowLogTarget = "quelmoria::window";

struct WindowGeometryLimits {
  int default_width = 1280;
  int default_height = 800;
  int min_width = 960;
  int min_height = 600;
};

struct WindowState {
  int width = 1280;
  int height = 800;
  std::optional<int> x;  // both or neither: a position is restored only as a pair
  std::optional<int> y;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

WindowState default_window_state(const WindowGeometryLimits& limits);

// The usable part of a monitor (without panels), in logical pixels; empty when unknown.
struct WorkArea {
  int width = 0;
  int height = 0;
};

// The smallest size the window accepts on a monitor: the configured minimum, cut to the work
// area when it is known. A window larger than its screen hides its own edges (at a desktop
// scale of 2, a 1920x1080 screen is 960x540 logical pixels, below a 960x600 minimum).
struct MinimumSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const MinimumSize&, const MinimumSize&) = default;
};
MinimumSize minimum_size_for(WorkArea area, const WindowGeometryLimits& limits);

// The saved state as the window takes it at start. The window is always shown, whatever
// "visible" says (the file keeps the member): one that starts hidden leaves a running program
// the user cannot reach, and a second start then only talks to it. Its size is at most the work
// area of the monitor it opens on and at least minimum_size_for that area, so a saved size far
// bigger than the screen cannot cost its whole surface in memory; with no known work area, at
// most the default size.
WindowState state_for_start(WindowState saved, WorkArea area, const WindowGeometryLimits& limits);

// The state of `label` in the file's text; defaults for anything missing or unusable. A size
// below the minimum or above 16384 falls back to the default size; a position beyond
// +-100000 is dropped.
WindowState parse_window_state(std::string_view text, std::string_view label, const WindowGeometryLimits& limits);
JsonValue window_state_to_json(const WindowState& state, std::string_view label);

platform::Path window_state_path(const platform::Path& data_dir);
// Reads the file (at most 64 KiB; a bigger one counts as unusable) and parses it.
WindowState load_window_state(const platform::Path& data_dir, std::string_view label,
                              const WindowGeometryLimits& limits);
IoStatus save_window_state(const platform::Path& data_dir, std::string_view label, const WindowState& state);

}  // namespace qm::desktop
