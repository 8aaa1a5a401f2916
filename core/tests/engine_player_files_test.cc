// Updates and repairs of a game that wrote files into its own folder (saves, settings beside
// its program), and of a game whose library folder was changed without moving it: what the
// new folder keeps, and where it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "engine/install_records.h"
#include "engine_install_fixture.h"
#include "store/store.h"
#include "support/child_process.h"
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
    // Another volume mounted in the game folder (set_mount below): what it holds stays there.
    put(game / "mounted/elsewhere.sav", "sur un autre volume");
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
    EXPECT_FALSE(fs::exists(fs::symlink_status(game / "mounted")));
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
    faults.set_mount(game_dir("star-forge") / "mounted", 99, true);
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

// A game can make a folder chain deeper than the open-file limit (and than any path can
// name) in its own folder: the update carries it over whole and removes the old copy, in a
// child allowed 64 open files (the whole engine runs there, on a tmpfs where the machine
// allows one: a busy disk makes 12,000 folder creations and removals slow).
TEST_F(PlayerFilesTest, AnUpdateCarriesAFolderChainDeeperThanTheDescriptorLimit) {
  constexpr std::size_t kDepth = 3000;
  const BuiltRelease v1 = first_version();
  const BuiltRelease v2 = second_version();
  const std::string leaf = "sauvegarde au fond";
  auto outcome =
      in_child_process([] { return limit_open_files(64); },
                       [&]() -> std::string {
                         fs::create_directories(data_dir());
                         (void)private_tmpfs_at(data_dir());
                         open({v1});
                         if (run("star-forge").kind != JobOutcome::Kind::Done) return "install failed";
                         const fs::path game = game_dir("star-forge");
                         put(game / "saves/slot1.sav", "partie 1");
                         if (std::string made = make_folder_chain(game / "saves", kDepth, leaf); !made.empty())
                           return made;
                         offer({v2});
                         std::string failures;
                         const std::string answer = outcome_text(run("star-forge", TaskKind::Update));
                         if (answer != "done " + std::to_string(v2.archive.size()))
                           failures += "update: " + answer + "; ";
                         if (read_folder_chain(game / "saves", kDepth) != leaf) failures += "chain not carried; ";
                         if (!fs::exists(game / "saves/slot1.sav")) failures += "slot1.sav not carried; ";
                         if (library().games.at("star-forge").release_id != v2.spec.release_id)
                           failures += "not updated; ";
                         if (!folder_entries(trash_dir(root())).empty()) failures += "old folder left in the trash; ";
                         if (!folder_entries(staging_dir(root())).empty()) failures += "staging left; ";
                         return failures;
                       });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "");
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
