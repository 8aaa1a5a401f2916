// A library on the drives players keep their games on: an NTFS and an exFAT drive, formatted
// in a loop file and mounted by their FUSE drivers as a desktop mounts them, in a private
// mount namespace. Install, an update that carries the player's saves, and uninstall.
// Skipped, saying why, where mounting is not allowed.
#include <gtest/gtest.h>

#include "engine/uninstall.h"
#include "engine_fixture.h"
#include "engine_install_fixture.h"
#include "platform/platform.h"
#include "store/store.h"
#include "support/private_mounts.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

class LibraryOnFuseDriveTest : public EngineJobTest {};

TEST_F(LibraryOnFuseDriveTest, InstallUpdateWithSavesAndUninstall) {
  const BuiltRelease v1 = build_release(
      star_forge_spec(1, {{"data/readme.txt", "Bienvenue.\n"}, {"data/levels/1.map", std::string(3000, 'a')}}));
  const BuiltRelease v2 = build_release(star_forge_spec(
      2, {{"data/readme.txt", "Bienvenue, version 2.\n"}, {"data/levels/2.map", std::string(3000, 'b')}}));
  const Files saves = {{"saves/slot1.sav", "partie 1"}, {"StarForge.ini", "[video]\nwidth=1920\n"}};

  for (WindowsDrive drive : {WindowsDrive::Ntfs, WindowsDrive::Exfat}) {
    SCOPED_TRACE(drive_name(drive));
    reset();
    auto mounted = FuseDriveMount::make(drive, tmp_->path());
    if (auto* reason = std::get_if<std::string>(&mounted)) {
      GTEST_SKIP() << "skipped: " << drive_name(drive) << ": " << *reason;
    }
    const std::unique_ptr<FuseDriveMount> mount = std::move(std::get<0>(mounted));
    const fs::path chosen = mount->mount_point() / "Jeux";

    Result<LibraryDirChoice> choice = validate_library_dir(std::nullopt, chosen);
    ASSERT_TRUE(choice.ok()) << core_error_display(choice.error());
    Settings settings;
    settings.library_dir = chosen;
    fs::create_directories(data_dir() / "Config");
    ASSERT_TRUE(save_json(settings_file(data_dir()), settings_to_json(settings)).ok());
    engine_ = engine_testing::open_engine(engine_config(), transport_, events_.sink());
    offer({v1});
    const fs::path game = choice->root / "Games" / "star-forge";

    EXPECT_EQ(outcome_text(run("star-forge")), outcome_text(JobOutcome::done(v1.archive.size())));
    EXPECT_EQ(folder_files(game), release_files(v1));
    // Mode bits the drive cannot hold (exFAT refuses the set-id and sticky bits) are no error.
    const fs::path special = tmp_->path() / "special.bin";
    write_file(special, "x");
    fs::permissions(special, static_cast<fs::perms>(04755));
    EXPECT_TRUE(platform::posix().copy_file(special, choice->root / "special.bin").ok());
    EXPECT_TRUE(platform::posix().set_mode(game / "StarForge.exe", 04755).ok());
    auto folder = platform::posix().open_dir(game);
    ASSERT_TRUE(folder.ok());
    EXPECT_TRUE(folder.value()->set_mode(01777).ok());
    for (const auto& [name, bytes] : saves) {
      fs::create_directories((game / name).parent_path());
      write_file(game / name, bytes);
    }

    offer({v2});
    EXPECT_EQ(outcome_text(run("star-forge", TaskKind::Update)), outcome_text(JobOutcome::done(v2.archive.size())));
    Files expected = release_files(v2);
    expected.insert(saves.begin(), saves.end());
    EXPECT_EQ(folder_files(game), expected);
    EXPECT_EQ(library().games.at("star-forge").release_id, v2.spec.release_id);

    Result<GameView> removed = uninstall_game_blocking(*engine_, "star-forge");
    EXPECT_TRUE(removed.ok()) << core_error_display(removed.error());
    EXPECT_FALSE(fs::exists(game));
    EXPECT_FALSE(library().games.contains("star-forge"));
    EXPECT_TRUE(folder_entries(choice->root / "Games" / ".trash").empty());

    engine_->shutdown();
    engine_.reset();
  }
}

}  // namespace
}  // namespace qm::testing
