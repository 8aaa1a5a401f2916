/*
 * Carries the window's state between the JSON file and the program. Loading reads the file under a
 * size cap, parses it and lays each usable value over the defaults, so a failure at any step still
 * yields a complete state. The result is then fitted to the monitor by a separate step,
 * state_for_start, because parsing knows the configured limits but not the screen. Saving builds
 * the JSON text and replaces the file.
 */
#include "desktop/window_state.h"

#include <algorithm>
#include <memory>

#include "fsutil/fsutil.h"

namespace qm::desktop {
namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr std::int64_t kMaxSide = 16384;
constexpr std::int64_t kMaxCoordinate = 100000;

std::optional<std::int64_t> read_int(const JsonValue& object, std::string_view key) {
  const JsonValue* v = json_get(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_unsigned()) {
    // Larger values would turn negative in the signed conversion and could then pass as a
    // coordinate.
    if (v->as_unsigned() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v->as_unsigned());
  }
  if (v->is_negative()) return v->as_negative();
  return std::nullopt;
}

// Leaves `out` untouched when the member is missing or not a boolean, so the caller's default
// stands.
void read_bool(const JsonValue& object, std::string_view key, bool& out) {
  const JsonValue* v = json_get(object, key);
  if (v != nullptr && v->is_bool()) out = v->as_bool();
}

std::optional<std::string> read_capped(const platform::Path& path) {
  auto opened = platform::current().open_for_read_following(path);
  if (!opened.ok()) return std::nullopt;
  std::unique_ptr<platform::ReadableFile> file = std::move(opened).value();
  std::string bytes;
  char buffer[16 * 1024];
  for (;;) {
    auto got = file->read(buffer, sizeof buffer);
    // An error midway discards what was gathered, so a truncated text is never parsed.
    if (!got.ok()) return std::nullopt;
    if (got.value() == 0) return bytes;
    bytes.append(buffer, got.value());
    // Checked after each chunk, so memory stays within the cap plus one 16 KiB buffer; a file of
    // exactly 64 KiB passes.
    if (bytes.size() > kMaxFileBytes) return std::nullopt;
  }
}

}  // namespace

WindowState default_window_state(const WindowGeometryLimits& limits) {
  WindowState state;
  state.width = limits.default_width;
  state.height = limits.default_height;
  return state;
}

MinimumSize minimum_size_for(WorkArea area, const WindowGeometryLimits& limits) {
  MinimumSize minimum{limits.min_width, limits.min_height};
  // An unknown area is 0, and cutting to it would give a minimum of 0.
  if (area.width > 0) minimum.width = std::min(minimum.width, area.width);
  if (area.height > 0) minimum.height = std::min(minimum.height, area.height);
  return minimum;
}

WindowState state_for_start(WindowState saved, WorkArea area, const WindowGeometryLimits& limits) {
  saved.visible = true;
  const MinimumSize minimum = minimum_size_for(area, limits);
  // The upper bound must not fall below the minimum, since std::clamp is undefined with reversed
  // bounds. A known area satisfies this because the minimum was already cut to it; otherwise
  // std::max ensures it. With the default limits, a 960x540 area turns a saved 1280x800 into
  // 960x540, and with no known area a saved width of 3000 becomes 1280.
  const int max_width = area.width > 0 ? area.width : std::max(limits.default_width, minimum.width);
  const int max_height = area.height > 0 ? area.height : std::max(limits.default_height, minimum.height);
  saved.width = std::clamp(saved.width, minimum.width, max_width);
  saved.height = std::clamp(saved.height, minimum.height, max_height);
  return saved;
}

WindowState parse_window_state(std::string_view text, std::string_view label, const WindowGeometryLimits& limits) {
  WindowState state = default_window_state(limits);
  JsonParseResult parsed = parse_json_bytes(text);
  if (!std::holds_alternative<JsonValue>(parsed)) return state;
  const JsonValue* entry = json_get(std::get<JsonValue>(parsed), label);
  if (entry == nullptr || !entry->is_object()) return state;

  std::optional<std::int64_t> width = read_int(*entry, "width");
  std::optional<std::int64_t> height = read_int(*entry, "height");
  // Both sides are accepted or neither: with the default limits, 2000x500 gives 1280x800, not
  // 2000x800. The range is checked on 64-bit values, before the narrowing to int.
  if (width && height && *width >= limits.min_width && *height >= limits.min_height && *width <= kMaxSide &&
      *height <= kMaxSide) {
    state.width = static_cast<int>(*width);
    state.height = static_cast<int>(*height);
  }
  std::optional<std::int64_t> x = read_int(*entry, "x");
  std::optional<std::int64_t> y = read_int(*entry, "y");
  // Negative coordinates are valid, as a monitor may lie left of or above the origin.
  if (x && y && *x >= -kMaxCoordinate && *x <= kMaxCoordinate && *y >= -kMaxCoordinate && *y <= kMaxCoordinate) {
    state.x = static_cast<int>(*x);
    state.y = static_cast<int>(*y);
  }
  read_bool(*entry, "maximized", state.maximized);
  read_bool(*entry, "visible", state.visible);
  read_bool(*entry, "decorated", state.decorated);
  read_bool(*entry, "fullscreen", state.fullscreen);
  return state;
}

JsonValue window_state_to_json(const WindowState& state, std::string_view label) {
  JsonValue entry = JsonValue::object();
  entry.push_member("width", JsonValue::integer(state.width));
  entry.push_member("height", JsonValue::integer(state.height));
  // Without a full pair both members are left out, and reading the file back leaves the position
  // unset.
  if (state.x && state.y) {
    entry.push_member("x", JsonValue::integer(*state.x));
    entry.push_member("y", JsonValue::integer(*state.y));
  }
  entry.push_member("maximized", JsonValue::boolean(state.maximized));
  entry.push_member("visible", JsonValue::boolean(state.visible));
  entry.push_member("decorated", JsonValue::boolean(state.decorated));
  entry.push_member("fullscreen", JsonValue::boolean(state.fullscreen));
  JsonValue root = JsonValue::object();
  root.push_member(std::string(label), std::move(entry));
  return root;
}

platform::Path window_state_path(const platform::Path& data_dir) { return data_dir / kWindowStateFile; }

WindowState load_window_state(const platform::Path& data_dir, std::string_view label,
                              const WindowGeometryLimits& limits) {
  std::optional<std::string> text = read_capped(window_state_path(data_dir));
  if (!text) return default_window_state(limits);
  return parse_window_state(*text, label, limits);
}

// The text holds this label alone, so a save replaces the whole file rather than merging into it.
IoStatus save_window_state(const platform::Path& data_dir, std::string_view label, const WindowState& state) {
  std::string text = json_to_string(window_state_to_json(state, label), true);
  text += '\n';
  return write_atomic(window_state_path(data_dir), text);
}

}  // namespace qm::desktop
