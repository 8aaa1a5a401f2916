/*
 * Tests how a window's state is kept in a JSON file and fitted to the screen at start. Saving
 * reports failure through its status, while loading and parsing have no error to return: what they
 * cannot use becomes the defaults. The start step then takes a loaded state and a monitor's work
 * area and gives the size to show, along with the minimum size that area allows.
 */
#include "desktop/window_state.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qm::desktop {
namespace {

// The tables below rest on its default values, among them a default width of 1280 and a minimum
// size of 960 by 600. Changing those means changing the expected results.
const WindowGeometryLimits kLimits;

TEST(WindowState, RoundTripsThroughTheFile) {
  testing::TempDir dir;
  WindowState state;
  state.width = 1500;
  state.height = 900;
  state.x = -20;
  state.y = 40;
  state.maximized = true;
  state.visible = false;
  state.decorated = false;
  state.fullscreen = true;
  ASSERT_TRUE(save_window_state(dir.path(), "main", state).ok());
  EXPECT_EQ(load_window_state(dir.path(), "main", kLimits), state);
  // The file exists but has no entry under this name, which counts as nothing saved.
  EXPECT_EQ(load_window_state(dir.path(), "autre", kLimits), default_window_state(kLimits));
  // The state is first written under this temporary name, and a finished save must leave none
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir / ".window-state.json.tmp"));
}

TEST(WindowState, UnusableContentFallsBackMemberByMember) {
  const WindowState defaults = default_window_state(kLimits);
  struct Case {
    const char* text;
    WindowState expected;
  };
  // 100 by 100 is below the minimum and is dropped, yet the maximized flag beside it is still
  // taken.
  WindowState small_but_maximized = defaults;
  small_but_maximized.maximized = true;
  WindowState positioned = defaults;
  positioned.x = 5;
  positioned.y = 6;
  // A position counts as a pair: x = 5 without y is ignored, and an x out of range takes its valid
  // y = 6 down with it. A byte order mark voids the whole text, so the fullscreen flag after it is
  // lost.
  const Case cases[] = {
      {"", defaults},
      {"{", defaults},
      {"[1,2]", defaults},
      {"{\"main\": 3}", defaults},
      {"{\"main\": {\"width\": \"1500\", \"height\": 900}}", defaults},
      {"{\"main\": {\"width\": 100, \"height\": 100, \"maximized\": true}}", small_but_maximized},
      {"{\"main\": {\"width\": 99999999999999999999, \"height\": 900}}", defaults},
      {"{\"main\": {\"width\": 1e4, \"height\": 900}}", defaults},
      {"{\"main\": {\"width\": 16385, \"height\": 900}}", defaults},
      {"{\"main\": {\"x\": 5, \"y\": 6}}", positioned},
      {"{\"main\": {\"x\": 5}}", defaults},
      {"{\"main\": {\"x\": -9223372036854775808, \"y\": 6}}", defaults},
      {"{\"main\": {\"visible\": 0, \"decorated\": null}}", defaults},
      {"{\"main\": {}, \"main\": {}}", defaults},
      {"\xEF\xBB\xBF{\"main\": {\"fullscreen\": true}}", defaults},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_window_state(c.text, "main", kLimits), c.expected) << c.text;
}

TEST(WindowState, AtStartTheWindowShowsWithinTheWorkArea) {
  struct Case {
    int width, height;
    WorkArea area;
    int expected_width, expected_height;
    MinimumSize expected_minimum;
  };
  // Width and height are capped separately, for the size and the minimum alike. In a work area of
  // 1000 by 500, 1500 by 900 becomes 1000 by 500, and the minimum becomes 960 by 500, since just
  // the height falls short of 600.
  const Case cases[] = {
      {16384, 16384, {1920, 1040}, 1920, 1040, {960, 600}},  // clamped to the monitor
      {1500, 900, {1920, 1040}, 1500, 900, {960, 600}},      // fits: unchanged
      {961, 601, {1920, 1040}, 961, 601, {960, 600}},        // just above the minimum: unchanged
      // Below the minimum (1920x1080 at scale 2, less a 32-pixel panel): the work area is both
      // the size and the minimum.
      {1280, 800, {960, 508}, 960, 508, {960, 508}},
      {1500, 900, {800, 500}, 800, 500, {800, 500}},
      {1500, 900, {1000, 500}, 1000, 500, {960, 500}},  // only its height short
      {16384, 700, {}, 1280, 700, {960, 600}},          // no known monitor: at most the default size
  };
  for (const Case& c : cases) {
    WindowState saved = default_window_state(kLimits);
    saved.width = c.width;
    saved.height = c.height;
    saved.visible = false;
    saved.x = 5;
    saved.y = 6;
    saved.maximized = true;
    // Copied after the position and maximized flag are set, so the comparison also proves that
    // they pass through unchanged.
    WindowState expected = saved;
    expected.width = c.expected_width;
    expected.height = c.expected_height;
    expected.visible = true;  // never starts hidden
    EXPECT_EQ(state_for_start(saved, c.area, kLimits), expected) << c.width << "x" << c.height;
    EXPECT_EQ(minimum_size_for(c.area, kLimits), c.expected_minimum) << c.area.width << "x" << c.area.height;
  }
}

TEST(WindowState, OversizedOrUnreadableFileGivesDefaults) {
  testing::TempDir dir;
  const WindowState defaults = default_window_state(kLimits);
  // Valid JSON with a usable size, so its length of over 70,000 bytes is the sole reason to refuse
  // it. Had it been read, the width would be 1500 and not 1280.
  std::string big = "{\"main\": {\"width\": 1500, \"height\": 900, \"pad\": \"" + std::string(70000, 'x') + "\"}}";
  testing::write_file(window_state_path(dir.path()), big);
  EXPECT_EQ(load_window_state(dir.path(), "main", kLimits), defaults);
  // The file has to go first: a folder cannot be created where a file stands.
  std::filesystem::remove(window_state_path(dir.path()));
  std::filesystem::create_directory(window_state_path(dir.path()));  // a folder in its place
  EXPECT_EQ(load_window_state(dir.path(), "main", kLimits), defaults);
  // A folder cannot be replaced by the state's file, and the caller must learn that nothing was
  // saved.
  EXPECT_FALSE(save_window_state(dir.path(), "main", defaults).ok());
}

}  // namespace
}  // namespace qm::desktop
