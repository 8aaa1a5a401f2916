// Uninstall: what goes and what stays, every refusal with nothing changed, removal and save
// failures, and the busy rule while the folder is being removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "engine/launch.h"
#include "engine/library_move.h"
#include "engine/storage.h"
#include "engine/task_queue.h"
#include "engine/uninstall.h"
#include "engine_game_fixture.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/fault_platform.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

class UninstallTest : public GameFixture {
 protected:
  std::string uninstall(std::string_view game_id) {
    Result<GameView> view = uninstall_game_blocking(*engine_, game_id);
    if (!view.ok()) return core_error_display(view.error());
    return std::string(json_get_str(view.value(), "state").value_or(""));
  }
  bool in_library(const std::string& game_id) {
    EngineLock lock = engine_->lock();
    return lock->library.games.count(game_id) != 0;
  }
};

TEST_F(UninstallTest, RemovesTheFolderTheRecordAndTheEntryAndKeepsTheSecurityRecord) {
  install({game("alpha"), game("beta")});
  {
    EngineLock lock = engine_->lock();
    lock->broken.insert("alpha");
    Task outcome;
    outcome.game_id = "alpha";
    outcome.phase = "completed";
    lock->outcomes["alpha"] = outcome;
  }
  write_file(path_with_suffix(record("alpha"), ".bak"), "{}");
  LogCapture logs;
  EXPECT_EQ(uninstall("alpha"), "not_installed");  // the catalog still offers it
  EXPECT_EQ(lines_.take(), (Lines{"changed alpha not_installed"}));
  EXPECT_TRUE(logs.contains(log::Level::Info, log::kEngine, "jeu désinstallé : alpha"));

  EXPECT_FALSE(fs::exists(game_dir("alpha")));
  EXPECT_FALSE(fs::exists(record("alpha")));
  EXPECT_TRUE(fs::exists(path_with_suffix(record("alpha"), ".bak")));
  EXPECT_TRUE(fs::exists(game_dir("beta")));
  const LibraryState library_now = library();
  EXPECT_FALSE(library_now.games.contains("alpha"));
  EXPECT_TRUE(library_now.security.contains("alpha"));
  EXPECT_EQ(load_library(library_file(data_dir())).value(), library_now);
  EngineLock lock = engine_->lock();
  EXPECT_FALSE(lock->broken.contains("alpha"));
  EXPECT_FALSE(lock->outcomes.contains("alpha"));
  EXPECT_TRUE(lock->uninstalling.empty());
}

TEST_F(UninstallTest, AFolderAlreadyDeletedByHandIsNoError) {
  install({game("alpha")});
  fs::remove_all(game_dir("alpha"));
  EXPECT_EQ(uninstall("alpha"), "not_installed");
  EXPECT_FALSE(in_library("alpha"));
  EXPECT_FALSE(fs::exists(record("alpha")));
}

TEST_F(UninstallTest, EachRefusalChangesNothing) {
  struct Case {
    std::string name;
    std::function<void(EngineState&, const fs::path& data)> arrange;
    std::string expected;
    std::string game_id = "alpha";
  };
  const std::vector<Case> cases = {
      {"bad id", [](auto&, auto&) {}, "invalid_path : identifiant de jeu invalide", "al pha"},
      {"running", [](EngineState& s, auto&) { s.running["alpha"] = RunningGame{}; },
       "game_running : le jeu est en cours d'exécution"},
      {"paused download",
       [](EngineState& s, auto&) {
         Task task;
         task.game_id = "alpha";
         task.phase = "paused";
         s.tasks.push_back(task);
       },
       "busy : une opération est en cours pour ce jeu"},
      {"library moving", [](EngineState& s, auto&) { s.moving = true; },
       "busy : une opération est en cours pour ce jeu"},
      {"already uninstalling", [](EngineState& s, auto&) { s.uninstalling.insert("alpha"); },
       "busy : une opération est en cours pour ce jeu"},
      {"not installed", [](EngineState& s, auto&) { s.library.games.erase("alpha"); },
       "not_installed : jeu non installé"},
      {"root no longer listed", [](EngineState& s, auto&) { s.library.roots.clear(); },
       "invalid_path : dossier d'installation inattendu : suppression refusée"},
      {"folder named by hand elsewhere",
       [](EngineState& s, const fs::path& data) { s.library.games["alpha"].install_dir = data / "Config"; },
       "invalid_path : dossier d'installation inattendu : suppression refusée"},
      {"another game's folder",
       [](EngineState& s, const fs::path& data) { s.library.games["alpha"].install_dir = data / "Games" / "beta"; },
       "invalid_path : dossier d'installation inattendu : suppression refusée"},
      {"folder with dot-dot",
       [](EngineState& s, const fs::path& data) {
         s.library.games["alpha"].install_dir = data / "Games" / "beta" / ".." / "alpha";
       },
       "invalid_path : dossier d'installation inattendu : suppression refusée"},
      {"folder is a link",
       [](EngineState&, const fs::path& data) {
         fs::rename(data / "Games" / "alpha", data / "real-alpha");
         fs::create_directory_symlink(data / "real-alpha", data / "Games" / "alpha");
       },
       "invalid_path : le dossier du jeu n'est pas un dossier ordinaire"},
      {"folder is a file",
       [](EngineState&, const fs::path& data) {
         fs::remove_all(data / "Games" / "alpha");
         write_file(data / "Games" / "alpha", "x");
       },
       "invalid_path : le dossier du jeu n'est pas un dossier ordinaire"},
  };
  install({game("alpha"), game("beta")});
  snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    LibraryState before;
    {
      EngineLock lock = engine_->lock();
      c.arrange(lock.state(), data_dir());
      before = lock->library;
    }
    const std::string file_before = read_file(library_file(data_dir()));
    const auto alpha_files = folder_files(game_dir("alpha"));
    const auto real_files = folder_files(data_dir() / "real-alpha");

    EXPECT_EQ(uninstall(c.game_id), c.expected);
    EXPECT_EQ(library(), before);
    EXPECT_EQ(read_file(library_file(data_dir())), file_before);
    EXPECT_TRUE(folder_files(game_dir("alpha")) == alpha_files);
    EXPECT_TRUE(folder_files(data_dir() / "real-alpha") == real_files);  // a link's target is never touched
    EXPECT_TRUE(fs::exists(record("alpha")));
    EXPECT_TRUE(fs::exists(game_dir("beta") / "Game.exe"));
    EXPECT_TRUE(lines_.take().empty());
  }
}

TEST_F(UninstallTest, ARemovalThatFailsKeepsTheEntryAndFreesTheGame) {
  struct Case {
    std::string name;
    std::function<void(FaultInjectingPlatform&, const fs::path& game)> inject;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // The folder leaves its place in one rename, or not at all.
      {"the folder cannot be moved out of its place",
       [](FaultInjectingPlatform& f, const fs::path& game) {
         f.fail_always(Op::RenameNoreplace, game, errno_error(EBUSY));
       },
       "io : suppression du jeu : ResourceBusy (code 16)"},
      // Unreadable is not gone: forgetting the game would strand its files.
      {"the folder's type cannot be read",
       [](FaultInjectingPlatform& f, const fs::path& game) {
         f.fail_always(Op::SymlinkMetadata, game, errno_error(EACCES));
       },
       "io : suppression du jeu : PermissionDenied (code 13)"},
  };
  install({game("alpha")});
  snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    FaultInjectingPlatform faults(platform::posix());
    ScopedPlatform in_place(faults);
    c.inject(faults, game_dir("alpha"));
    EXPECT_EQ(uninstall("alpha"), c.expected);
    EXPECT_TRUE(in_library("alpha"));
    EXPECT_TRUE(fs::exists(record("alpha")));
    EXPECT_TRUE(lines_.take().empty());
    faults.clear_rules();
    EXPECT_EQ(uninstall("alpha"), "not_installed");  // not left busy
  }
}

// A removal that fails inside the folder (after it left its place) is the uninstall's
// failure: the game stays recorded, what is left of its folder comes back, marked broken, and
// a later uninstall finishes the work.
TEST_F(UninstallTest, AFailedRemovalInsideTheFolderKeepsTheGameAndSaysSo) {
  install({game("alpha")});
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform in_place(faults);
  faults.add_rule(FaultRule{Op::RemoveFile, std::nullopt, errno_error(EBUSY), 0, -1,
                            [](const fs::path& p) { return p.filename() == "readme.txt"; }});
  EXPECT_EQ(uninstall("alpha"), "io : suppression du jeu : ResourceBusy (code 16)");
  EXPECT_EQ(lines_.take(), (Lines{"changed alpha broken"}));
  EXPECT_TRUE(in_library("alpha"));
  EXPECT_TRUE(load_library(library_file(data_dir())).value().games.contains("alpha"));
  EXPECT_TRUE(fs::exists(game_dir("alpha") / "data" / "readme.txt"));
  EXPECT_TRUE(fs::exists(record("alpha")));
  EXPECT_TRUE(folder_entries(game_dir("alpha").parent_path() / ".trash").empty());
  EXPECT_FALSE(fs::exists(data_dir() / "Config" / "journal" / "alpha.json"));

  faults.clear_rules();
  EXPECT_EQ(uninstall("alpha"), "not_installed");
  EXPECT_FALSE(fs::exists(game_dir("alpha")));
  EXPECT_FALSE(in_library("alpha"));
}

// A game can make a folder chain deeper than the open-file limit in its own folder: the
// storage figures count it and the uninstall removes all of it (in a child allowed 64 open
// files).
TEST_F(UninstallTest, AFolderChainDeeperThanTheDescriptorLimitIsCountedAndRemoved) {
  install({game("alpha")});
  const std::string leaf = "deep save";
  auto games_bytes = [&] { return json_get(storage_info(*engine_).value(), "games_bytes")->as_unsigned(); };
  auto outcome =
      in_child_process([] { return limit_open_files(64); },
                       [&]() -> std::string {
                         const std::uint64_t before = games_bytes();
                         if (std::string made = make_folder_chain(game_dir("alpha"), 500, leaf); !made.empty())
                           return made;
                         std::string failures;
                         const std::uint64_t after = games_bytes();
                         if (after != before + leaf.size()) failures += "games_bytes " + std::to_string(after) + "; ";
                         const std::string answer = uninstall("alpha");
                         if (answer != "not_installed") failures += "uninstall: " + answer + "; ";
                         if (fs::exists(game_dir("alpha"))) failures += "folder left; ";
                         if (!folder_entries(game_dir("alpha").parent_path() / ".trash").empty())
                           failures += "files left in the trash; ";
                         return failures;
                       });
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, "");
}

// library.json still names the game after a failed save: its folder comes back and memory
// keeps the game, so disk, memory and the page agree.
TEST_F(UninstallTest, AFailedLibrarySaveKeepsTheGameInstalled) {
  install({game("alpha")});
  const auto files = folder_files(game_dir("alpha"));
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform in_place(faults);
  faults.fail_always(Op::OpenForWrite, path_with_suffix(library_file(data_dir()), ".tmp"), errno_error(ENOSPC));
  EXPECT_EQ(uninstall("alpha"), "disk_space : enregistrement de l'état local : StorageFull (code 28)");
  EXPECT_TRUE(folder_files(game_dir("alpha")) == files);
  EXPECT_TRUE(in_library("alpha"));
  EXPECT_TRUE(fs::exists(record("alpha")));
  EXPECT_TRUE(folder_entries(game_dir("alpha").parent_path() / ".trash").empty());
  EXPECT_FALSE(fs::exists(data_dir() / "Config" / "journal" / "alpha.json"));
  EXPECT_TRUE(lines_.take().empty());
}

// While the folder is being removed (the lock released), the game is busy for everything that
// would start from it or write into it.
TEST_F(UninstallTest, TheGameIsBusyWhileItsFolderIsRemoved) {
  install({game("alpha"), game("beta")});
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform in_place(faults);
  std::vector<std::string> seen;
  bool asked = false;
  // Runs on the uninstalling thread inside its first look at the folder. Every refusal
  // below answers before touching the disk, so the platform's own lock is not needed again.
  FaultRule probe{Op::SymlinkMetadata, game_dir("alpha"), IoError{}, 0, 0, [&](const platform::Path&) {
                    if (asked) return false;
                    asked = true;
                    auto show = [](const Result<GameView>& r) {
                      return r.ok() ? std::string("ok") : core_error_display(r.error());
                    };
                    seen.push_back(show(request_install(*engine_, "alpha")));
                    seen.push_back(show(launch_game_blocking(*engine_, "alpha")));
                    seen.push_back(show(uninstall_game_blocking(*engine_, "alpha")));
                    return false;
                  }};
  faults.add_rule(probe);
  {
    EngineLock lock = engine_->lock();
    lock->settings.auto_update_games = true;
  }
  EXPECT_EQ(uninstall("alpha"), "not_installed");
  const std::string busy = "busy : une opération est en cours pour ce jeu";
  EXPECT_EQ(seen, (Lines{busy, busy, busy}));

  // The automatic update pass skips a game being uninstalled.
  {
    EngineLock lock = engine_->lock();
    lock->uninstalling.insert("beta");
  }
  offer({build_release([] {
    ReleaseSpec spec = game("beta");
    spec.revision = 2;
    spec.version = "1.1.0";
    return spec;
  }())});
  queue_auto_updates(*engine_);
  EngineLock lock = engine_->lock();
  EXPECT_EQ(lock->find_task("beta"), nullptr);
}

// A library move asked while an uninstall looks at the game's folder is refused: moved then,
// the folder would be found gone and the game forgotten with all its files on disk.
TEST_F(UninstallTest, ALibraryMoveIsBusyWhileAGameIsBeingUninstalled) {
  install({game("alpha")});
  const fs::path chosen = data_dir().parent_path() / "nouvelle";
  std::string moved;
  FaultInjectingPlatform faults(platform::posix());
  OnceBefore hook(Op::SymlinkMetadata, game_dir("alpha"), [&] {
    Result<SettingsView> answer = move_library_blocking(*engine_, chosen, true);
    moved = answer.ok() ? "ok" : core_error_display(answer.error());
  });
  faults.set_hook(&hook);
  ScopedPlatform in_place(faults);
  EXPECT_EQ(uninstall("alpha"), "not_installed");
  EXPECT_EQ(moved, "busy : attendez la fin des téléchargements");
  EXPECT_FALSE(fs::exists(game_dir("alpha")));
  EXPECT_FALSE(fs::exists(chosen / "QUELMORIA" / "Games" / "alpha"));
}

// Whatever moved the game's folder while the uninstall looked at it, the uninstall checks
// again under the lock: the library no longer naming the folder it checked, the game stays
// recorded where it now is, with its files, and the answer is busy.
TEST_F(UninstallTest, AFolderRecordedElsewhereMeanwhileKeepsTheGame) {
  for (bool folder_seen : {false, true}) {
    SCOPED_TRACE(folder_seen ? "moved after the folder was set aside" : "moved before the uninstall saw it");
    reset();
    install({game("alpha")});
    const fs::path elsewhere = root() / "Games" / "alpha-ailleurs";
    auto move_record = [&] {
      EngineLock lock = engine_->lock();
      lock->library.games.at("alpha").install_dir = elsewhere;
    };
    FaultInjectingPlatform faults(platform::posix());
    // Before the first look: the folder itself moves too. After the folder went to the
    // trash (its rename): only the record changes.
    OnceBefore hook(folder_seen ? Op::SyncDir : Op::SymlinkMetadata,
                    folder_seen ? game_dir("alpha").parent_path() : game_dir("alpha"), [&] {
                      if (!folder_seen) fs::rename(game_dir("alpha"), elsewhere);
                      move_record();
                    });
    faults.set_hook(&hook);
    {
      ScopedPlatform in_place(faults);
      EXPECT_EQ(uninstall("alpha"), "busy : une opération est en cours pour ce jeu");
    }
    EXPECT_TRUE(in_library("alpha"));
    const fs::path files = folder_seen ? game_dir("alpha") : elsewhere;
    EXPECT_TRUE(fs::exists(files / "Game.exe")) << files;
    EXPECT_TRUE(folder_entries(root() / "Games" / ".trash").empty());
    EXPECT_FALSE(fs::exists(journal("alpha")));
    EXPECT_FALSE(engine_->lock()->uninstalling.contains("alpha"));
  }
}

}  // namespace
}  // namespace qm::testing
