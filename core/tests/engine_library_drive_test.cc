// A library on a drive that is not connected. The library lives in "<volume>/QUELMORIA"; when
// the drive goes, its mount point stays behind, empty, on the system disk. Every job must then
// answer the missing-library error and write nothing beneath the mount point, forget nothing
// and mark nothing broken; once the drive is back everything works again. Here the drive's
// going is a rename of the volume's folder (its mount point made again, empty); the test with
// a real mount is engine_library_mount_test.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/install_journal.h"
#include "engine/install_records.h"
#include "engine/library_move.h"
#include "engine/storage.h"
#include "engine/uninstall.h"
#include "engine/verify.h"
#include "engine_install_fixture.h"
#include "store/store.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkerName = ".bibliotheque-quelmoria";

bool is_library_missing(const std::optional<CoreError>& error) {
  return error && error->code == ErrorCode::Io && error->message == kLibraryMissing;
}

template <typename T>
std::string error_text(const Result<T>& result) {
  return result.ok() ? std::string("ok") : core_error_display(result.error());
}

class LibraryDriveTest : public EngineJobTest {
 protected:
  fs::path volume() const { return tmp_->path() / "volume"; }
  fs::path away() const { return tmp_->path() / "volume-away"; }
  fs::path lib_root() const { return volume() / "QUELMORIA"; }

  // A library on the volume, made as a move to it makes it (with its marker), and star-forge
  // installed in it at version 1.
  void install_on_volume(const BuiltRelease& v1) {
    fs::create_directories(lib_root());
    write_file(lib_root() / std::string(kMarkerName), "{}\n");
    EngineState state;
    state.settings.library_dir = volume();
    open({v1}, std::move(state));
    ASSERT_EQ(outcome_text(run("star-forge")), "done " + std::to_string(v1.archive.size()));
    ASSERT_TRUE(fs::is_directory(lib_root() / "Games" / "star-forge"));
  }
  void unplug() {
    fs::rename(volume(), away());
    fs::create_directory(volume());  // the mount point stays, empty
  }
  void plug_back() {
    fs::remove(volume());
    fs::rename(away(), volume());
  }
  bool broken(std::string_view game_id) {
    EngineLock lock = engine_->lock();
    return lock->broken.contains(game_id);
  }
  void set_broken(std::string_view game_id, bool value) {
    EngineLock lock = engine_->lock();
    if (value) {
      lock->broken.insert(std::string(game_id));
    } else {
      lock->broken.erase(std::string(game_id));
    }
  }
  LibraryState library_on_disk() { return load_library(library_file(data_dir())).value(); }
};

TEST_F(LibraryDriveTest, EveryJobRefusesAMissingLibraryAndWorksOnceItIsBack) {
  const BuiltRelease v1 = build_release(star_forge_spec(1, {{"a.txt", "un"}}));
  const BuiltRelease v2 = build_release(star_forge_spec(2, {{"a.txt", "deux"}}));
  install_on_volume(v1);
  const std::string record_before = read_file(record("star-forge"));
  unplug();
  offer({v2});

  for (const bool was_broken : {false, true}) {
    SCOPED_TRACE(was_broken ? "marked broken before" : "healthy before");
    set_broken("star-forge", was_broken);

    for (const TaskKind kind : {TaskKind::Update, TaskKind::Repair}) {
      const JobOutcome outcome = run("star-forge", kind);
      EXPECT_TRUE(is_library_missing(outcome.error)) << outcome_text(outcome);
    }
    const Result<GameView> uninstalled = uninstall_game_blocking(*engine_, "star-forge");
    EXPECT_TRUE(!uninstalled.ok() && is_library_missing(uninstalled.error())) << error_text(uninstalled);
    const Result<GameView> verified = verify_game_blocking(*engine_, "star-forge");
    EXPECT_TRUE(!verified.ok() && is_library_missing(verified.error())) << error_text(verified);
    EXPECT_EQ(broken("star-forge"), was_broken);
    check_installed_games(*engine_);
    EXPECT_EQ(broken("star-forge"), was_broken);
    const Result<StorageInfo> storage = storage_info(*engine_);
    EXPECT_TRUE(!storage.ok() && is_library_missing(storage.error())) << error_text(storage);

    // Nothing written beneath the mount point, nothing forgotten.
    EXPECT_TRUE(folder_entries(volume()).empty());
    EXPECT_EQ(library().games.at("star-forge").release_id, v1.spec.release_id);
    EXPECT_EQ(library_on_disk().games.at("star-forge").release_id, v1.spec.release_id);
    EXPECT_EQ(read_file(record("star-forge")), record_before);
    EXPECT_FALSE(fs::exists(journal("star-forge")));
  }

  plug_back();
  set_broken("star-forge", false);
  const Result<GameView> verified = verify_game_blocking(*engine_, "star-forge");
  ASSERT_TRUE(verified.ok()) << error_text(verified);
  EXPECT_EQ(json_get_str(verified.value(), "state"), "update_available");
  ASSERT_TRUE(storage_info(*engine_).ok());
  EXPECT_EQ(outcome_text(run("star-forge", TaskKind::Update)), "done " + std::to_string(v2.archive.size()));
  EXPECT_EQ(folder_files(lib_root() / "Games" / "star-forge"), release_files(v2));
  ASSERT_TRUE(uninstall_game_blocking(*engine_, "star-forge").ok());
  EXPECT_FALSE(fs::exists(lib_root() / "Games" / "star-forge"));
  EXPECT_FALSE(library_on_disk().games.contains("star-forge"));
}

// A first install into a library whose drive is gone, and an update of a game recorded in
// another library (the folder was changed without moving the games) whose drive is gone:
// neither goes anywhere else.
TEST_F(LibraryDriveTest, InstallsGoNowhereElse) {
  const BuiltRelease v1 = build_release(star_forge_spec(1, {{"a.txt", "un"}}));
  const BuiltRelease v2 = build_release(star_forge_spec(2, {{"a.txt", "deux"}}));

  fs::create_directories(volume());  // only the mount point: the library was never seen here
  EngineState state;
  state.settings.library_dir = volume();
  open({v1}, std::move(state));
  const JobOutcome fresh = run("star-forge");
  EXPECT_TRUE(is_library_missing(fresh.error)) << outcome_text(fresh);
  EXPECT_TRUE(folder_entries(volume()).empty());
  EXPECT_TRUE(library().games.empty());

  reset();
  install_on_volume(v1);
  unplug();
  const fs::path other = tmp_->path() / "other";
  fs::create_directories(other / "QUELMORIA");
  write_file(other / "QUELMORIA" / std::string(kMarkerName), "{}\n");
  {
    EngineLock lock = engine_->lock();
    lock->settings.library_dir = other;
  }
  offer({v2});
  const JobOutcome update = run("star-forge", TaskKind::Update);
  EXPECT_TRUE(is_library_missing(update.error)) << outcome_text(update);
  EXPECT_TRUE(folder_entries(volume()).empty());
  EXPECT_FALSE(fs::exists(other / "QUELMORIA" / "Games" / "star-forge"));
  EXPECT_EQ(library().games.at("star-forge").install_dir, lib_root() / "Games" / "star-forge");
}

// Libraries from before the marker: a root holding its "Games" folder is the library seen in
// place and gets its marker; an empty folder (what a drive leaves at its mount point) is not.
TEST_F(LibraryDriveTest, ARootFromBeforeTheMarkerGetsItWhenSeenInPlace) {
  const BuiltRelease v1 = build_release(star_forge_spec(1, {{"a.txt", "un"}}));
  const BuiltRelease v2 = build_release(star_forge_spec(2, {{"a.txt", "deux"}}));
  install_on_volume(v1);
  fs::remove(lib_root() / std::string(kMarkerName));
  offer({v2});
  EXPECT_EQ(outcome_text(run("star-forge", TaskKind::Update)), "done " + std::to_string(v2.archive.size()));
  EXPECT_TRUE(fs::is_regular_file(lib_root() / std::string(kMarkerName)));

  // The same root, empty and unmarked.
  fs::remove_all(lib_root());
  fs::create_directory(lib_root());
  set_broken("star-forge", false);
  check_installed_games(*engine_);
  EXPECT_FALSE(broken("star-forge"));
  const Result<GameView> uninstalled = uninstall_game_blocking(*engine_, "star-forge");
  EXPECT_TRUE(!uninstalled.ok() && is_library_missing(uninstalled.error())) << error_text(uninstalled);
  EXPECT_TRUE(library().games.contains("star-forge"));
  EXPECT_TRUE(folder_entries(lib_root()).empty());
}

// A library move never makes a library that exists again where its drive left the mount
// point, and never takes a game on a missing drive for gone: the game stays recorded where it
// is, the move goes on without it and says so.
TEST_F(LibraryDriveTest, AMoveNeedsTheLibrariesItTouches) {
  const BuiltRelease v1 = build_release(star_forge_spec(1, {{"a.txt", "un"}}));
  install_on_volume(v1);
  unplug();

  const Result<SettingsView> same = move_library_blocking(*engine_, volume(), true);
  EXPECT_TRUE(!same.ok() && is_library_missing(same.error())) << error_text(same);
  EXPECT_TRUE(folder_entries(volume()).empty());

  const fs::path chosen = tmp_->path() / "elsewhere";
  fs::create_directories(chosen);
  events_.clear();
  const Result<SettingsView> moved = move_library_blocking(*engine_, chosen, true);
  EXPECT_TRUE(moved.ok()) << error_text(moved);
  EXPECT_EQ(library().games.at("star-forge").install_dir, lib_root() / "Games" / "star-forge");
  EXPECT_EQ(library_on_disk().games.at("star-forge").install_dir, lib_root() / "Games" / "star-forge");
  EXPECT_TRUE(folder_entries(volume()).empty());
  EXPECT_FALSE(fs::exists(chosen / "QUELMORIA" / "Games" / "star-forge"));
  // The new root was made, with its marker.
  EXPECT_TRUE(fs::is_regular_file(chosen / "QUELMORIA" / std::string(kMarkerName)));
  ASSERT_FALSE(events_.library_moves().empty());
  EXPECT_EQ(json_to_string(events_.library_moves().back()),
            R"({"game_id":null,"done":1,"total":1,"finished":true,"error":null,"left_behind":1})");

  // Once the drive is back, the game is found where it was recorded.
  plug_back();
  const Result<GameView> verified = verify_game_blocking(*engine_, "star-forge");
  ASSERT_TRUE(verified.ok()) << error_text(verified);
  EXPECT_EQ(json_get_str(verified.value(), "state"), "installed");
}

// A drive gone for good (it died, or the library was deleted after a copy): its game can
// still leave. A move with the games takes the one in place and leaves the other recorded
// where it is; the uninstall, after the missing-drive answer, forgets it on request without
// touching a file; installing it again is a new install in the library in effect.
TEST_F(LibraryDriveTest, AGameWhoseDriveIsGoneForGoodCanLeave) {
  const BuiltRelease v1 = build_release(star_forge_spec(1, {{"a.txt", "un"}}));
  ReleaseSpec moss_spec;
  moss_spec.game_id = "moss-garden";
  moss_spec.executable = "MossGarden.exe";
  const BuiltRelease moss = build_release(moss_spec);
  install_on_volume(v1);
  {
    EngineLock lock = engine_->lock();
    lock->settings.library_dir.reset();  // the data folder is the library in effect
  }
  offer({v1, moss});
  ASSERT_EQ(outcome_text(run("moss-garden")), "done " + std::to_string(moss.archive.size()));
  unplug();
  const std::map<std::string, std::string> files_on_drive = folder_files(away() / "QUELMORIA");

  const fs::path chosen = tmp_->path() / "elsewhere";
  const fs::path new_games = chosen / "QUELMORIA" / "Games";
  fs::create_directories(chosen);
  events_.clear();
  const Result<SettingsView> moved = move_library_blocking(*engine_, chosen, true);
  ASSERT_TRUE(moved.ok()) << error_text(moved);
  EXPECT_EQ(library_on_disk().games.at("moss-garden").install_dir, new_games / "moss-garden");
  EXPECT_EQ(folder_files(new_games / "moss-garden"), release_files(moss));
  EXPECT_EQ(library_on_disk().games.at("star-forge").install_dir, lib_root() / "Games" / "star-forge");
  EXPECT_EQ(json_get(events_.library_moves().back(), "left_behind")->as_unsigned(), 1u);

  const Result<GameView> refused = uninstall_game_blocking(*engine_, "star-forge");
  EXPECT_TRUE(!refused.ok() && is_library_missing(refused.error())) << error_text(refused);
  set_broken("star-forge", true);
  events_.clear();
  const Result<GameView> forgotten = uninstall_game_blocking(*engine_, "star-forge", MissingLibrary::Forget);
  ASSERT_TRUE(forgotten.ok()) << error_text(forgotten);
  EXPECT_EQ(json_get_str(forgotten.value(), "state"), "not_installed");
  ASSERT_EQ(events_.views("star-forge").size(), 1u);
  EXPECT_EQ(json_get_str(events_.views("star-forge")[0], "state"), "not_installed");
  EXPECT_FALSE(library().games.contains("star-forge"));
  EXPECT_FALSE(library_on_disk().games.contains("star-forge"));
  EXPECT_TRUE(library_on_disk().games.contains("moss-garden"));
  EXPECT_FALSE(fs::exists(record("star-forge")));
  EXPECT_FALSE(broken("star-forge"));
  // No file touched, none written beneath the mount point.
  EXPECT_EQ(folder_files(away() / "QUELMORIA"), files_on_drive);
  EXPECT_TRUE(folder_entries(volume()).empty());

  EXPECT_EQ(outcome_text(run("star-forge")), "done " + std::to_string(v1.archive.size()));
  EXPECT_EQ(library_on_disk().games.at("star-forge").install_dir, new_games / "star-forge");
  EXPECT_EQ(folder_files(new_games / "star-forge"), release_files(v1));
  EXPECT_TRUE(folder_entries(volume()).empty());
}

// Asking to forget changes nothing else: the other refusals still apply, and a library found
// in place (the drive came back before the second answer) gets the ordinary uninstall.
TEST_F(LibraryDriveTest, ForgettingKeepsTheOtherRules) {
  const BuiltRelease v1 = build_release(star_forge_spec(1, {{"a.txt", "un"}}));
  install_on_volume(v1);
  unplug();
  {
    EngineLock lock = engine_->lock();
    lock->running["star-forge"] = RunningGame{};
  }
  const Result<GameView> running = uninstall_game_blocking(*engine_, "star-forge", MissingLibrary::Forget);
  EXPECT_TRUE(!running.ok() && running.error().code == ErrorCode::GameRunning) << error_text(running);
  EXPECT_TRUE(library_on_disk().games.contains("star-forge"));
  EXPECT_TRUE(fs::exists(record("star-forge")));
  {
    EngineLock lock = engine_->lock();
    lock->running.clear();
  }

  plug_back();
  const Result<GameView> removed = uninstall_game_blocking(*engine_, "star-forge", MissingLibrary::Forget);
  ASSERT_TRUE(removed.ok()) << error_text(removed);
  EXPECT_FALSE(fs::exists(lib_root() / "Games" / "star-forge"));
  EXPECT_FALSE(library_on_disk().games.contains("star-forge"));
}

// A swap cut short in a library whose drive is gone at the next start: the journal waits for
// the drive (acting on folders that only look gone would put the previous record back over
// the new version's), and is settled once the drive is back.
TEST_F(LibraryDriveTest, AJournalWaitsForItsDrive) {
  const BuiltRelease v1 = build_release(star_forge_spec(1, {{"a.txt", "un"}}));
  install_on_volume(v1);
  const fs::path games = lib_root() / "Games";
  InstallJournal swap{"swap",
                      games / "star-forge",
                      games / ".trash" / "star-forge-0001",
                      games / ".staging" / "star-forge-0002",
                      v1.spec.release_id,
                      std::optional<JsonValue>()};
  ASSERT_TRUE(save_json(journal("star-forge"), swap_record(swap)).ok());
  const std::string record_before = read_file(record("star-forge"));
  {
    EngineLock lock = engine_->lock();
    ASSERT_TRUE(save_json(settings_file(data_dir()), settings_to_json(lock->settings)).ok());
  }
  engine_.reset();
  unplug();

  auto reopen = [&] {
    Result<EngineHandle> opened = Engine::open(engine_config(), transport_, events_.sink());
    ASSERT_TRUE(opened.ok());
    engine_ = std::move(opened).value();
  };
  reopen();
  EXPECT_TRUE(fs::exists(journal("star-forge")));
  EXPECT_EQ(read_file(record("star-forge")), record_before);
  EXPECT_FALSE(broken("star-forge"));  // the start-up check
  EXPECT_TRUE(folder_entries(volume()).empty());

  engine_.reset();
  plug_back();
  reopen();
  EXPECT_FALSE(fs::exists(journal("star-forge")));
  EXPECT_EQ(folder_files(games / "star-forge"), release_files(v1));
  EXPECT_FALSE(broken("star-forge"));
}

}  // namespace
}  // namespace qm::testing
