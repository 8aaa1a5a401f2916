// Real volumes around a library, in a private mount namespace (skipped where this machine
// refuses one). A library on a volume that comes and goes: a tmpfs mounted where the user
// chose the library. Unmounted, its mount point stays behind, empty, on the disk below; no
// job may write beneath it, forget the game or mark it broken. Mounted again, everything
// works. And a volume mounted inside a game's folder, which no job may carry away.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "engine/game_folder_mounts.h"
#include "engine/install_records.h"
#include "engine/library_move.h"
#include "engine/root_locks.h"
#include "engine/storage.h"
#include "engine/uninstall.h"
#include "engine/verify.h"
#include "engine_install_fixture.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/fault_platform.h"
#include "support/private_mounts.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

template <typename T>
bool refused_as_missing(const Result<T>& result) {
  return !result.ok() && result.error().code == ErrorCode::Io && result.error().message == kLibraryMissing;
}

TEST_F(EngineJobTest, ALibraryOnADriveThatIsUnmountedAndMountedAgain) {
  const BuiltRelease v1 = build_release(star_forge_spec(1, {{"a.txt", "un"}}));
  const BuiltRelease v2 = build_release(star_forge_spec(2, {{"a.txt", "deux"}}));
  // The volume's own tree lives on a tmpfs at `keeper`; the drive is "connected" while it is
  // also mounted at `volume`, the folder the user chose.
  const fs::path keeper = tmp_->path() / "keeper";
  const fs::path volume = tmp_->path() / "volume";
  const fs::path lib_root = volume / "QUELMORIA";
  fs::create_directories(keeper);
  fs::create_directories(volume);

  std::optional<std::string> outcome = in_private_mount_namespace([&]() -> std::string {
    std::string failures;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) failures += what + "; ";
    };
    // Room for the install's margin (64 MiB); a tmpfs only takes what is written.
    if (::mount("tmpfs", keeper.c_str(), "tmpfs", 0, "size=128m") != 0) return "tmpfs: errno " + std::to_string(errno);
    auto plug = [&] { return ::mount(keeper.c_str(), volume.c_str(), nullptr, MS_BIND, nullptr) == 0; };
    auto unplug = [&] { return ::umount2(volume.c_str(), 0) == 0; };
    auto broken = [&] {
      EngineLock lock = engine_->lock();
      return lock->broken.contains("star-forge");
    };
    if (!plug()) return "bind mount: errno " + std::to_string(errno);

    // The library, made where the user chose it, and the game installed there.
    if (!validate_library_dir(std::nullopt, volume).ok()) return "library folder refused";
    EngineState state;
    state.settings.library_dir = volume;
    if (!save_json(settings_file(data_dir()), settings_to_json(state.settings)).ok()) return "settings not saved";
    open({v1}, std::move(state));
    if (const JobOutcome first = run("star-forge"); first.kind != JobOutcome::Kind::Done) {
      return "first install: " + outcome_text(first);
    }

    if (!unplug()) return "umount: errno " + std::to_string(errno);
    check(folder_entries(volume).empty(), "the mount point is not empty once unmounted");
    offer({v2});
    const JobOutcome update = run("star-forge", TaskKind::Update);
    check(update.error && update.error->code == ErrorCode::Io && update.error->message == kLibraryMissing,
          "update: " + outcome_text(update));
    check(refused_as_missing(uninstall_game_blocking(*engine_, "star-forge")), "uninstall not refused");
    check(library().games.contains("star-forge"), "the game was forgotten");
    check(refused_as_missing(verify_game_blocking(*engine_, "star-forge")), "verify not refused");
    check(!broken(), "verify marked the game broken");
    check(refused_as_missing(storage_info(*engine_)), "storage figures of a library that is not there");

    // The check at every start.
    engine_.reset();
    Result<EngineHandle> reopened = Engine::open(engine_config(), transport_, events_.sink());
    if (!reopened.ok()) return failures + "reopen: " + core_error_display(reopened.error());
    engine_ = std::move(reopened).value();
    check(!broken(), "the start-up check marked the game broken");
    check(library().games.contains("star-forge"), "the start forgot the game");
    check(folder_entries(volume).empty(), "something was written beneath the mount point");

    // The drive is back: everything works.
    if (!plug()) return failures + "bind mount again: errno " + std::to_string(errno);
    offer({v2});
    const JobOutcome again = run("star-forge", TaskKind::Update);
    check(again.kind == JobOutcome::Kind::Done, "update once mounted: " + outcome_text(again));
    check(folder_files(lib_root / "Games" / "star-forge") == release_files(v2), "v2 not in the library");
    Result<GameView> verified = verify_game_blocking(*engine_, "star-forge");
    check(verified.ok() && json_get_str(verified.value(), "state") == "installed", "verify once mounted");
    check(uninstall_game_blocking(*engine_, "star-forge").ok(), "uninstall once mounted");
    check(!fs::exists(lib_root / "Games" / "star-forge"), "uninstall left the game's folder");
    check(!library().games.contains("star-forge"), "uninstall kept the game");
    return failures;
  });
  if (!outcome) GTEST_SKIP() << "a private mount namespace is not allowed here";
  EXPECT_EQ(*outcome, "");
}

// Unmounts every mount lying beneath `top`, wherever a job may have moved it.
void unmount_beneath(const fs::path& top) {
  std::ifstream mounts("/proc/self/mounts");
  std::vector<std::string> points;
  for (std::string device, point, rest; mounts >> device >> point && std::getline(mounts, rest);) {
    if (point.rfind(top.string() + "/", 0) == 0) points.push_back(point);
  }
  for (auto p = points.rbegin(); p != points.rend(); ++p) (void)::umount2(p->c_str(), MNT_DETACH);
}

// Mounts a tmpfs holding "slot1.sav" at `at` as the job makes its staging folder: after the
// job's first look at the game's folder, before its swap.
class MountWhenStaging final : public CallHook {
 public:
  explicit MountWhenStaging(fs::path at) : at_(std::move(at)) {}
  std::optional<IoError> around(Op op, const platform::Path& a, const platform::Path*,
                                const std::function<bool()>& call) override {
    if (op == Op::CreateDir && !mounted_ && a.parent_path().filename() == ".staging") {
      mounted_ = !mount_tmpfs(at_.string());
      if (mounted_) write_file(at_ / "slot1.sav", "partie 1");
    }
    (void)call();
    return std::nullopt;
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A library on a drive mounted read-only whose root holds no lock file (never written there,
// or removed since): the engine holds the root without writing to it, so the library and its
// games can be moved off the drive, and nothing is written on it.
TEST_F(EngineJobTest, ALibraryOnAReadOnlyDriveWithoutLockFileCanBeMovedOff) {
  if (std::optional<std::string> why_not = enter_private_mount_namespace()) GTEST_SKIP() << "skipped: " << *why_not;
  const BuiltRelease v1 = build_release(star_forge_spec(1, {{"a.txt", "un"}}));
  const fs::path volume = tmp_->path() / "volume";
  const fs::path old_root = volume / "QUELMORIA";
  fs::create_directories(volume);
  // Room for the install's margin (64 MiB); a tmpfs only takes what is written.
  if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=128m") != 0) GTEST_SKIP() << "skipped: tmpfs: errno " << errno;
  struct Unmount {
    fs::path top;
    ~Unmount() { unmount_beneath(top); }
  } unmount{tmp_->path()};
  ASSERT_TRUE(validate_library_dir(std::nullopt, volume).ok());
  EngineState state;
  state.settings.library_dir = volume;
  ASSERT_TRUE(save_json(settings_file(data_dir()), settings_to_json(state.settings)).ok());
  open({v1}, std::move(state));
  ASSERT_EQ(outcome_text(run("star-forge")), outcome_text(JobOutcome::done(v1.archive.size())));
  engine_.reset();
  // The fixture's runner drops the finished task in memory only.
  for (const char* copy : {"", ".bak"}) fs::remove(tasks_file(data_dir()).string() + copy);
  fs::remove(library_root_lock_file(old_root));
  ASSERT_EQ(::mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << "errno " << errno;

  Result<EngineHandle> reopened = Engine::open(engine_config(), transport_, events_.sink());
  ASSERT_TRUE(reopened.ok()) << core_error_display(reopened.error());
  engine_ = std::move(reopened).value();
  const fs::path chosen = tmp_->path() / "NewLibrary";
  fs::create_directories(chosen);
  Result<SettingsView> moved = move_library_blocking(*engine_, chosen, true);
  EXPECT_TRUE(moved.ok()) << core_error_display(moved.error());
  const fs::path game = chosen / "QUELMORIA" / "Games" / "star-forge";
  EXPECT_EQ(library().games.at("star-forge").install_dir, game);
  EXPECT_EQ(folder_files(game), release_files(v1));
  EXPECT_FALSE(fs::exists(library_root_lock_file(old_root)));

  // Held without its file, the root still keeps a second launcher out.
  LibraryRootLocks mine;
  LibraryRootLocks other;
  Result<RootLease> first = mine.hold(old_root);
  ASSERT_TRUE(first.ok()) << core_error_display(first.error());
  Result<RootLease> second = other.hold(old_root);
  EXPECT_TRUE(!second.ok() && is_library_in_use_error(second.error()));
}

// A volume mounted inside a game's folder (a saves folder mounted from elsewhere) stops
// update, repair, uninstall and move with a message naming it, before anything is renamed:
// the game's folder stays whole where it was, the volume mounted in it, nothing in the
// trash, the record unchanged.
TEST_F(EngineJobTest, AVolumeMountedInsideAGameFolderStopsEveryJobThatWouldMoveIt) {
  if (std::optional<std::string> why_not = enter_private_mount_namespace()) GTEST_SKIP() << "skipped: " << *why_not;
  const BuiltRelease v1 = build_release(star_forge_spec(1, {{"a.txt", "un"}, {"saves/readme.txt", "lisez-moi"}}));
  const BuiltRelease v2 = build_release(star_forge_spec(2, {{"a.txt", "deux"}}));
  struct Case {
    std::string job;
    std::function<std::optional<CoreError>(EngineJobTest&)> run;
    bool mounted_during_job = false;
  };
  auto job_error = [](const JobOutcome& outcome) { return outcome.error; };
  const std::vector<Case> cases = {
      {"update", [&](EngineJobTest& t) { return job_error(t.run("star-forge", TaskKind::Update)); }},
      {"update, mounted during the download",
       [&](EngineJobTest& t) { return job_error(t.run("star-forge", TaskKind::Update)); }, true},
      {"repair", [&](EngineJobTest& t) { return job_error(t.run("star-forge", TaskKind::Repair)); }},
      {"uninstall",
       [](EngineJobTest& t) {
         Result<GameView> done = uninstall_game_blocking(*t.engine_, "star-forge");
         return done.ok() ? std::nullopt : std::optional<CoreError>(done.error());
       }},
      {"move",
       [](EngineJobTest& t) {
         const fs::path chosen = t.tmp_->path() / "NewLibrary";
         fs::create_directories(chosen);
         Result<SettingsView> done = move_library_blocking(*t.engine_, chosen, true);
         return done.ok() ? std::nullopt : std::optional<CoreError>(done.error());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    reset();
    open({v1});
    ASSERT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);
    const fs::path game = game_dir("star-forge");
    const fs::path saves = game / "saves";
    struct Unmount {
      fs::path top;
      ~Unmount() { unmount_beneath(top); }
    } unmount{tmp_->path()};
    FaultInjectingPlatform hooked(platform::posix());
    MountWhenStaging mount_later(saves);
    std::optional<ScopedPlatform> installed;
    if (c.mounted_during_job) {
      hooked.set_hook(&mount_later);
      installed.emplace(hooked);
    } else {
      if (std::optional<std::string> why_not = mount_tmpfs(saves.string())) GTEST_SKIP() << "skipped: " << *why_not;
      write_file(saves / "slot1.sav", "partie 1");
    }
    offer({v2});

    const std::optional<CoreError> error = c.run(*this);
    installed.reset();
    if (c.mounted_during_job) {
      ASSERT_TRUE(mount_later.mounted());
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, ErrorCode::Io);
    EXPECT_EQ(error->message, std::string(kVolumeInsideGameFolder) + saves.string());
    EXPECT_EQ(read_file(saves / "slot1.sav"), "partie 1");
    EXPECT_EQ(read_file(game / "a.txt"), "un");
    EXPECT_TRUE(folder_entries(trash_dir(root())).empty());
    EXPECT_TRUE(folder_entries(staging_dir(root())).empty());
    EXPECT_FALSE(fs::exists(tmp_->path() / "NewLibrary" / "QUELMORIA" / "Games" / "star-forge"));
    const LibraryState now = library();
    ASSERT_TRUE(now.games.contains("star-forge"));
    EXPECT_EQ(now.games.at("star-forge").release_id, v1.spec.release_id);
    EXPECT_EQ(now.games.at("star-forge").install_dir, game);
  }
}

}  // namespace
}  // namespace qm::testing
