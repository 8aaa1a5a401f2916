// Settings changes: the patch rules, the save before memory, and the automatic update pass
// when automatic updates are switched on.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/settings_change.h"
#include "engine/tasks.h"
#include "engine_fixture.h"
#include "support/fault_platform.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using engine_testing::EngineFixture;
using engine_testing::installed_game;
using engine_testing::make_catalog;
using testing::errno_error;
using testing::FaultInjectingPlatform;
using testing::Op;
using testing::read_file;
using testing::ScopedPlatform;

// Every change goes through update_settings_blocking, and the tests then compare three things: the
// returned view, the settings in memory and the settings file.
class SettingsChangeTest : public ::testing::Test {
 protected:
  void SetUp() override { fx_.open(); }
  Engine& engine() { return fx_.engine(); }
  // Copied under the lock, so a value taken before a change can be compared with one taken after
  // it.
  Settings settings() {
    EngineLock lock(engine());
    return lock->settings;
  }
  fs::path file() const { return settings_file(fx_.data_dir()); }
  // For texts that are valid JSON: std::get throws when parse_json returned its other alternative,
  // which ends the test at once.
  JsonValue parse(std::string_view text) { return std::get<JsonValue>(parse_json(text)); }

  EngineFixture fx_;
};

// A patch is applied whole or not at all. In {"language": "en", "minimize_on_launch": 1} the
// language is fine, but the bad second member must keep "en" out of both memory and file.
TEST_F(SettingsChangeTest, BadMembersChangeNothing) {
  struct Row {
    const char* patch;
    const char* message;
  };
  // Members are examined language first, then the two booleans: the first bad one decides.
  const Row rows[] = {
      {R"({"language": "de"})", "langue invalide"},
      {R"({"language": "FR"})", "langue invalide"},
      {R"({"language": null})", "langue invalide"},
      {R"({"language": 1, "auto_update_games": "oui"})", "langue invalide"},
      {R"({"auto_update_games": "true"})", "valeur invalide"},
      {R"({"language": "en", "minimize_on_launch": 1})", "valeur invalide"},
      {R"({"minimize_on_launch": true, "auto_update_games": null})", "valeur invalide"},
  };
  // A good patch first, so that the file exists and holds "fr", a value that none of the refused
  // patches would write.
  ASSERT_TRUE(update_settings_blocking(engine(), parse(R"({"language": "fr"})")).ok());
  const std::string saved = read_file(file());
  const Settings before = settings();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.patch);
    Result<SettingsView> result = update_settings_blocking(engine(), parse(row.patch));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), core_error_new(ErrorCode::Unknown, row.message));
    EXPECT_EQ(settings(), before);
    // The raw text is compared, so even a rewrite with different formatting would fail.
    EXPECT_EQ(read_file(file()), saved);
  }
}

// Only language and the two booleans are taken from a patch. The "library_dir" here is ignored
// without an error, and the view goes on showing the data folder.
TEST_F(SettingsChangeTest, PatchSavesTheThreeSettingsAndIgnoresTheRest) {
  fx_.sink().clear();
  Result<SettingsView> view = update_settings_blocking(
      engine(), parse(R"({"language": "en", "minimize_on_launch": true, "library_dir": "/elsewhere", "x": 1})"));
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(json_get_str(view.value(), "language"), "en");
  EXPECT_EQ(json_get_str(view.value(), "library_dir"), path_text(fx_.data_dir()));
  EXPECT_EQ(json_get(view.value(), "minimize_on_launch")->as_bool(), true);
  // Built from the defaults plus the two patched members, so an unwanted change to any other
  // compared setting would show up as a difference.
  Settings expected = Settings::defaults();
  expected.language = "en";
  expected.minimize_on_launch = true;
  EXPECT_EQ(settings(), expected);
  auto on_disk = load_settings(file());
  ASSERT_TRUE(on_disk.is_loaded());
  EXPECT_EQ(on_disk.value(), expected);
  EXPECT_EQ(fx_.sink().size(), 0u);

  // Naming none of the three, or not an object at all: the same settings, saved again.
  for (const char* patch : {R"({"library_dir": "/x"})", "[]", "null"}) {
    // Without this the old file would satisfy the check below; its return proves that the patch
    // was saved even though it changed nothing.
    fs::remove(file());
    ASSERT_TRUE(update_settings_blocking(engine(), parse(patch)).ok()) << patch;
    EXPECT_EQ(load_settings(file()).value(), expected) << patch;
  }
}

// The save comes before the change in memory. If the order were reversed, a failed write would
// leave the engine using settings that the next start would not find.
TEST_F(SettingsChangeTest, FailedSaveKeepsTheSettingsInMemory) {
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  // The save opens a ".tmp" file beside the real one, so that is where the fault is placed. ENOSPC
  // must reach the caller as DiskSpace.
  faults.fail_always(Op::OpenForWrite, path_with_suffix(file(), ".tmp"), errno_error(ENOSPC));
  Result<SettingsView> result = update_settings_blocking(engine(), parse(R"({"language": "en"})"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, ErrorCode::DiskSpace);
  // "system" is the value from before the patch, so the "en" that could not be saved was not kept.
  EXPECT_EQ(settings().language, "system");
}

// The update pass runs when the setting goes from off to on. alpha, at 1 with 2 on offer, gets a
// task; beta, at 1 with 1 on offer, does not.
TEST_F(SettingsChangeTest, SwitchingAutomaticUpdatesOnQueuesTheUpdates) {
  {
    EngineLock lock(engine());
    lock->catalog = make_catalog({{"alpha", 2, {}}, {"beta", 1, {}}});
    lock->library.games["alpha"] = installed_game("alpha", 1);
    lock->library.games["beta"] = installed_game("beta", 1);
    lock->settings.auto_update_games = false;
  }
  // Off to off: no pass.
  ASSERT_TRUE(update_settings_blocking(engine(), parse(R"({"auto_update_games": false})")).ok());
  // The temporary lock lasts until the end of the statement, so the list is read while it is held
  // and the next call finds it free.
  EXPECT_TRUE(fx_.engine().lock()->tasks.empty());

  fx_.sink().clear();
  Result<SettingsView> view = update_settings_blocking(engine(), parse(R"({"auto_update_games": true})"));
  ASSERT_TRUE(view.ok());
  EXPECT_TRUE(json_get(view.value(), "auto_update_games")->as_bool());
  std::vector<Task> tasks = fx_.engine().lock()->tasks;
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].game_id, "alpha");
  EXPECT_TRUE(tasks[0].is_auto);
  EXPECT_EQ(tasks[0].kind, "update");
  // Exactly one view for alpha: the pass emits it, and the settings change adds none of its own.
  EXPECT_EQ(fx_.sink().views("alpha").size(), 1u);

  // On to on: the pass does not run again (the task it would find is there anyway).
  fx_.sink().clear();
  ASSERT_TRUE(update_settings_blocking(engine(), parse(R"({"auto_update_games": true})")).ok());
  // The pass emits a view for each task even when it adds none, so an empty sink shows that it did
  // not run.
  EXPECT_EQ(fx_.sink().size(), 0u);
}

}  // namespace
}  // namespace qm
