// Updates and repairs of a game that wrote files into its own folder (saves, settings beside
// its program), and of a game whose library folder was changed without moving it: what the
// new folder keeps, and where it is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/install_records.h"
#include "engine/player_files.h"
#include "engine_install_fixture.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/fault_platform.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

BuiltRelease v1_with_old_file() {
  return build_release(star_forge_spec(
      1, {{"data/readme.txt", "Bienvenue.\n"}, {"data/old.bin", "ancien"}, {"data/levels/1.map", "niveau"}}));
}
// Drops data/old.bin; takes data/new.bin and a folder "config" that the player used as names.
BuiltRelease v2_with_config_folder() {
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

// Where the hard link is refused, for whatever reason (another volume: EXDEV; a FAT or exFAT
// drive, or another account's file under protected hard links: EPERM; a file at its link
// limit: EMLINK), the files are copied and links made anew: the files the game wrote survive
// an update and then a repair, and only the release's files are recorded.
TEST_F(PlayerFilesTest, UpdateAndRepairKeepWhatTheGameWrote) {
  const BuiltRelease v1 = v1_with_old_file();
  const BuiltRelease v2 = v2_with_config_folder();
  for (const int link_refusal : {0, EXDEV, EPERM, EMLINK}) {
    SCOPED_TRACE("hard link refused with errno " + std::to_string(link_refusal));
    reset();
    open({v1});
    ASSERT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);
    write_player_files(game_dir("star-forge"));

    FaultInjectingPlatform faults(platform::posix());
    ScopedPlatform installed(faults);
    if (link_refusal != 0) faults.fail_always(Op::HardLink, std::nullopt, errno_error(link_refusal));
    offer({v2});
    ASSERT_EQ(outcome_text(run("star-forge", TaskKind::Update)), "done " + std::to_string(v2.archive.size()));
    expect_player_files_kept(game_dir("star-forge"), v2);
    EXPECT_EQ(faults.calls(Op::CreateSymlink), link_refusal != 0 ? 2 : 0);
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

// A file the old release shipped and the game then rewrote is the player's: carried when the
// new release drops it, replaced when the new release ships it. Only a dropped file whose size
// still matches the record is read, to compare its SHA-256.
TEST_F(PlayerFilesTest, AFileTheGameRewroteIsCarriedWhenTheReleaseDropsIt) {
  struct Case {
    std::string name;
    std::string shipped;                 // in the old release
    std::optional<std::string> written;  // by the game (nothing: untouched)
    bool in_new_release;
    std::optional<std::string> after;  // in the new folder (nothing: absent)
    int reads;                         // of the old file by the update
  };
  const std::vector<Case> cases = {
      {"StarForge.ini", "[video]\nwidth=800\n", "[video]\nwidth=1920\n", false, "[video]\nwidth=1920\n", 0},
      {"saves/slot1.sav", "", "partie 1", false, "partie 1", 0},
      {"data/old.bin", "ancien", std::nullopt, false, std::nullopt, 1},
      {"data/same.bin", "AAAA", "BBBB", false, "BBBB", 1},
      {"data/readme.txt", "Bienvenue.\n", "modifié par le jeu", true, "Bienvenue, version 2.\n", 0},
  };
  std::vector<std::pair<std::string, std::string>> old_files;
  std::vector<std::pair<std::string, std::string>> new_files = {{"data/readme.txt", "Bienvenue, version 2.\n"}};
  for (const Case& c : cases) old_files.emplace_back(c.name, c.shipped);
  const BuiltRelease v1 = build_release(star_forge_spec(1, old_files));
  const BuiltRelease v2 = build_release(star_forge_spec(2, new_files));
  open({v1});
  ASSERT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);
  const fs::path game = game_dir("star-forge");
  for (const Case& c : cases) {
    if (c.written) write_file(game / c.name, *c.written);
  }

  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  offer({v2});
  ASSERT_EQ(outcome_text(run("star-forge", TaskKind::Update)), "done " + std::to_string(v2.archive.size()));
  const Files after = folder_files(game);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = after.find(c.name);
    EXPECT_EQ(found == after.end() ? std::nullopt : std::optional<std::string>(found->second), c.after);
    EXPECT_EQ(faults.calls(Op::OpenForRead, game / c.name), c.reads);
  }
}

// Paths compare without letter case, as the game sees them through Wine: the player's files
// go under the new release's spelling of their folders, and one whose path is a release
// file's, letter case aside, stays with the old folder.
TEST_F(PlayerFilesTest, PathsCompareWithoutLetterCase) {
  struct Case {
    std::string written;               // by the game, in the old folder
    std::optional<std::string> after;  // where it is in the new folder (nothing: not carried)
  };
  const std::vector<Case> cases = {
      {"Saves/slot1.sav", "saves/slot1.sav"},
      {"Saves/Profiles/p1.cfg", "saves/Profiles/p1.cfg"},
      {"Données/Sauvegarde.sav", "DONNÉES/Sauvegarde.sav"},
      {"Mods/mine.txt", "Mods/mine.txt"},
      {"CONFIG.INI", std::nullopt},
      {"Saves/INFO.txt", std::nullopt},
      // Letters whose upper and lower case do not go both ways: the system upper-cases.
      {"Kayıt/slot1.sav", "KAYIT/slot1.sav"},
      {"Oſt/a.sav", "OST/a.sav"},
      {"κόσμος/a.sav", "ΚΌΣΜΟΣ/a.sav"},
      {"\u212Aelvin/a.sav", "\u212Aelvin/a.sav"},  // the Kelvin sign is no "k" to the system
  };
  const BuiltRelease v1 = build_release(
      star_forge_spec(1, {{"Saves/info.txt", "v1"}, {"Données/lisez-moi.txt", "v1"}, {"config.ini", "v1"}}));
  const BuiltRelease v2 = build_release(star_forge_spec(2, {{"saves/info.txt", "v2"},
                                                            {"DONNÉES/lisez-moi.txt", "v2"},
                                                            {"Config.ini", "v2"},
                                                            {"KAYIT/bilgi.txt", "v2"},
                                                            {"OST/x.txt", "v2"},
                                                            {"ΚΌΣΜΟΣ/x.txt", "v2"},
                                                            {"kelvin/x.txt", "v2"}}));
  open({v1});
  ASSERT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);
  const fs::path game = game_dir("star-forge");
  Files expected = release_files(v2);
  for (const Case& c : cases) {
    put(game / c.written, "à moi : " + c.written);
    if (c.after) expected[*c.after] = "à moi : " + c.written;
  }
  offer({v2});
  ASSERT_EQ(outcome_text(run("star-forge", TaskKind::Update)), "done " + std::to_string(v2.archive.size()));
  EXPECT_EQ(folder_files(game), expected);
}

// The kernel's own refusal: with protected hard links (Debian's default), a file of another
// account that this one may read but not write cannot be linked. The carry, run by that other
// account, copies it.
TEST(PlayerFilesCarry, AFileOfAnotherAccountIsCopiedWhereTheKernelRefusesTheLink) {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() != 0) GTEST_SKIP() << "skipped: making a file of another account needs root";
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path old_dir = tmp / "old";
  const fs::path new_dir = tmp / "new";
  put(old_dir / "saves/slot1.sav", "partie 1");  // root's, 0644
  fs::create_directories(new_dir);
  ASSERT_EQ(::chown(new_dir.c_str(), kNobody, kNobody), 0);
  auto outcome =
      in_child_process([] { return ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; },
                       [&]() -> std::string {
                         if (::link((old_dir / "saves/slot1.sav").c_str(), (new_dir / "probe").c_str()) == 0)
                           return "linked";
                         IoStatus carried = carry_player_files(old_dir, new_dir, std::nullopt, {});
                         if (!carried.ok())
                           return "carry: " + core_error_display(core_error_from_io("", carried.error()));
                         return folder_files(new_dir) == Files{{"saves/slot1.sav", "partie 1"}} ? "" : "not copied";
                       });
  if (!outcome) GTEST_SKIP() << "skipped: cannot run as another account here";
  if (*outcome == "linked")
    GTEST_SKIP() << "skipped: this kernel links another account's file (protected hard links off)";
  EXPECT_EQ(*outcome, "");
}

// A file that cannot be carried over gives the update up: the previous version and every
// file the game wrote stay where they were.
TEST_F(PlayerFilesTest, AFileThatCannotBeCarriedKeepsThePreviousVersion) {
  const BuiltRelease v1 = v1_with_old_file();
  open({v1});
  ASSERT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);
  put(game_dir("star-forge") / "saves/slot1.sav", "partie 1");

  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  faults.fail_always(Op::HardLink, game_dir("star-forge") / "saves/slot1.sav", errno_error(EIO));
  faults.fail_always(Op::CopyFile, game_dir("star-forge") / "saves/slot1.sav", errno_error(EIO));
  const BuiltRelease v2 = v2_with_config_folder();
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
  const BuiltRelease v1 = v1_with_old_file();
  const BuiltRelease v2 = v2_with_config_folder();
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
  const BuiltRelease v1 = v1_with_old_file();
  const BuiltRelease v2 = v2_with_config_folder();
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
