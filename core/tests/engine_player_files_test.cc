// Updates and repairs of a game that wrote files into its own folder (saves, settings beside
// its program), and of a game whose library folder was changed without moving it: what the
// new folder keeps, and where it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "engine/install_records.h"
#include "engine_install_fixture.h"
#include "store/store.h"
#include "support/fault_platform.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

BuiltRelease first_version() {
  return build_release(star_forge_spec(
      1, {{"data/readme.txt", "Bienvenue.\n"}, {"data/old.bin", "ancien"}, {"data/levels/1.map", "niveau"}}));
}
// Drops data/old.bin; takes data/new.bin and a folder "config" that the player used as names.
BuiltRelease second_version() {
  return build_release(star_forge_spec(2, {{"data/readme.txt", "Bienvenue, version 2.\n"},
                                           {"data/new.bin", "nouveau"},
                                           {"data/levels/1.map", "niveau"},
                                           {"config/default.cfg", "défaut"}}));
}

Files merged(Files a, const Files& b) {
  a.insert(b.begin(), b.end());
  return a;
}

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

std::uint32_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class PlayerFilesTest : public EngineJobTest {
 protected:
  fs::path outside() const { return tmp_->path() / "outside"; }

  // The regular files the game wrote beside the release's (links are looked at one by one).
  static Files kept_files() {
    return {{"saves/slot1.sav", "partie 1"},
            {"StarForge.ini", "[video]\nwidth=1920\n"},
            {"saves/deep/a/b/c.dat", "profond"},
            {"tools/run.sh", "#!/bin/sh\n"},
            {"data/mine.cfg", "à moi"}};
  }
  void write_player_files(const fs::path& game) {
    for (const auto& [name, bytes] : kept_files()) put(game / name, bytes);
    fs::permissions(game / "tools/run.sh", fs::perms(0755));
    fs::permissions(game / "saves/deep", fs::perms(0700));
    fs::create_symlink("saves/slot1.sav", game / "last.sav");
    // A folder reached through a link is never entered: the link goes over as a link.
    put(outside() / "big.bin", "hors du jeu");
    fs::create_directory_symlink(outside(), game / "linked");
    ASSERT_EQ(::mkfifo((game / "pipe").c_str(), 0600), 0);
    // Paths the new release takes: its files win.
    write_file(game / "data/new.bin", "du joueur");
    write_file(game / "config", "un fichier du joueur");
  }
  void expect_player_files_kept(const fs::path& game, const BuiltRelease& release) {
    EXPECT_EQ(folder_files(game), merged(release_files(release), kept_files()));
    EXPECT_EQ(fs::read_symlink(game / "last.sav"), "saves/slot1.sav");
    EXPECT_EQ(fs::read_symlink(game / "linked"), outside());
    EXPECT_EQ(folder_files(outside()), (Files{{"big.bin", "hors du jeu"}}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(game / "pipe")));
    EXPECT_EQ(mode_of(game / "tools/run.sh"), 0755u);
    EXPECT_EQ(mode_of(game / "saves/deep"), 0700u);
  }
};

// Same volume (hard links) and another volume (copies, links made anew): the files the game
// wrote survive an update and then a repair, and only the release's files are recorded.
TEST_F(PlayerFilesTest, UpdateAndRepairKeepWhatTheGameWrote) {
  const BuiltRelease v1 = first_version();
  const BuiltRelease v2 = second_version();
  for (const bool other_volume : {false, true}) {
    SCOPED_TRACE(other_volume ? "other volume" : "same volume");
    reset();
    open({v1});
    ASSERT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);
    write_player_files(game_dir("star-forge"));

    FaultInjectingPlatform faults(platform::posix());
    ScopedPlatform installed(faults);
    if (other_volume) faults.fail_always(Op::HardLink, std::nullopt, errno_error(EXDEV));
    offer({v2});
    ASSERT_EQ(outcome_text(run("star-forge", TaskKind::Update)), "done " + std::to_string(v2.archive.size()));
    expect_player_files_kept(game_dir("star-forge"), v2);
    EXPECT_EQ(faults.calls(Op::CreateSymlink), other_volume ? 2 : 0);
    EXPECT_TRUE(folder_entries(trash_dir(root())).empty());
    EXPECT_TRUE(folder_entries(staging_dir(root())).empty());
    auto rec = read_state_file(record("star-forge"));
    ASSERT_TRUE(rec.is_loaded());
    EXPECT_EQ(json_get(rec.value(), "files")->as_array().size(), release_files(v2).size());

    write_file(game_dir("star-forge") / "data/readme.txt", "abîmé");
    ASSERT_EQ(outcome_text(run("star-forge", TaskKind::Repair)), "done " + std::to_string(v2.archive.size()));
    expect_player_files_kept(game_dir("star-forge"), v2);
  }
}

// A file that cannot be carried over gives the update up: the previous version and every
// file the game wrote stay where they were.
TEST_F(PlayerFilesTest, AFileThatCannotBeCarriedKeepsThePreviousVersion) {
  const BuiltRelease v1 = first_version();
  open({v1});
  ASSERT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);
  put(game_dir("star-forge") / "saves/slot1.sav", "partie 1");

  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  faults.fail_always(Op::HardLink, game_dir("star-forge") / "saves/slot1.sav", errno_error(EIO));
  const BuiltRelease v2 = second_version();
  offer({v2});
  const JobOutcome outcome = run("star-forge", TaskKind::Update);
  ASSERT_EQ(outcome.kind, JobOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error->code, ErrorCode::Io);
  EXPECT_EQ(outcome.error->message.rfind("reprise des fichiers écrits par le jeu : ", 0), 0u) << outcome.error->message;
  EXPECT_EQ(folder_files(game_dir("star-forge")), merged(release_files(v1), {{"saves/slot1.sav", "partie 1"}}));
  EXPECT_EQ(library().games.at("star-forge").release_id, v1.spec.release_id);
  EXPECT_TRUE(folder_entries(staging_dir(root())).empty());
  EXPECT_FALSE(fs::exists(journal("star-forge")));
}

// The library folder was changed without moving the games: the update works in the library
// the game is recorded in, and nothing of it is left behind in either library. A library in
// place whose "Games" folder was deleted gets it made again: the game stays in the library
// it is recorded in (a library not in place at all is refused, engine_library_drive_test).
TEST_F(PlayerFilesTest, AnUpdateWorksInTheLibraryTheGameIsRecordedIn) {
  const BuiltRelease v1 = first_version();
  const BuiltRelease v2 = second_version();
  for (const bool old_library_gone : {false, true}) {
    SCOPED_TRACE(old_library_gone ? "old library's games gone" : "old library there");
    reset();
    open({v1});
    ASSERT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);
    const fs::path old_root = root();
    put(game_dir("star-forge") / "saves/slot1.sav", "partie 1");
    if (old_library_gone) fs::remove_all(games_dir(old_root));
    const fs::path chosen = tmp_->path() / "NewLibrary";
    fs::create_directories(chosen / "QUELMORIA");  // made by the change, with its marker
    ASSERT_TRUE(write_library_marker(chosen / "QUELMORIA").ok());
    Path new_root;
    {
      EngineLock lock = engine_->lock();
      lock->settings.library_dir = chosen;
      new_root = library_root(lock.state(), engine_->config());
    }
    ASSERT_NE(new_root, old_root);

    offer({v2});
    ASSERT_EQ(outcome_text(run("star-forge", TaskKind::Update)), "done " + std::to_string(v2.archive.size()));
    const fs::path recorded_root = old_root;
    const fs::path other_root = new_root;
    const fs::path game = games_dir(recorded_root) / "star-forge";
    EXPECT_EQ(library().games.at("star-forge").install_dir, game);
    EXPECT_EQ(folder_files(game),
              old_library_gone ? release_files(v2) : merged(release_files(v2), {{"saves/slot1.sav", "partie 1"}}));
    EXPECT_FALSE(fs::exists(games_dir(other_root) / "star-forge"));
    for (const fs::path& r : {old_root, new_root}) {
      EXPECT_TRUE(folder_entries(staging_dir(r)).empty());
      EXPECT_TRUE(folder_entries(trash_dir(r)).empty());
      EXPECT_FALSE(fs::exists(r / "Downloads" / (v2.spec.release_id + ".zip.part")));
    }
    EXPECT_FALSE(fs::exists(journal("star-forge")));
  }
}

}  // namespace
}  // namespace qm::testing
