// Library moves: events, refusals, stops, moves across volumes, and what every failure and
// every crash leaves: each game wholly in one place, library.json naming it.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "engine/download.h"
#include "engine/install_records.h"
#include "engine/launch.h"
#include "engine/library_move.h"
#include "engine/move_journal.h"
#include "engine/task_queue.h"
#include "engine/tasks.h"
#include "engine/uninstall.h"
#include "engine_fixture.h"
#include "support/child_process.h"
#include "support/fault_platform.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using engine_testing::EngineFixture;
using engine_testing::installed_game;
using engine_testing::make_catalog;
using testing::errno_error;
using testing::FaultInjectingPlatform;
using testing::FaultRule;
using testing::Op;
using testing::read_file;
using testing::ScopedPlatform;

using testing::write_file_making_folders;

// Relative path -> content of every file, and "<dir>/" for every folder.
using Tree = std::map<std::string, std::string>;

// Takes a snapshot that two places can be compared by. A folder gets a key ending in "/" and an
// empty value, so an empty folder such as "saves/" counts in a comparison and cannot be confused
// with an empty file. Mode bits are not in the tree, and a link to a folder is listed without
// being entered. The iterator throws when the folder is missing, so check that it exists first.
Tree tree_of(const fs::path& folder) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), folder).string();
    tree[it->is_directory() ? rel + "/" : rel] = it->is_directory() ? "" : read_file(it->path());
  }
  return tree;
}

// A small game: a few files in nested folders, the executable with its mode bits.
Tree make_game_files(const fs::path& folder, std::string_view game_id) {
  // The game id goes into two of the files, so the trees of alpha and beta differ and a mix-up
  // between games shows. The empty file and the empty folder are there because a copy that walks
  // only over content would drop them.
  write_file_making_folders(folder / "game.exe", "MZ" + std::string(game_id));
  write_file_making_folders(folder / "data" / "level1.dat", std::string(3000, 'a'));
  write_file_making_folders(folder / "data" / "deep" / "notes.txt", "notes of " + std::string(game_id));
  write_file_making_folders(folder / "empty.bin", "");
  fs::create_directories(folder / "saves");
  ::chmod((folder / "game.exe").c_str(), 0755);
  // The snapshot is taken from the disk once everything is written, and serves as the expected
  // value after a move. The 0755 mode set just before is not part of it; expect_games_whole checks
  // the executable bit on its own.
  return tree_of(folder);
}

// Keeps the order in which the sink received the events and drops the other kinds, so a test can
// compare the whole sequence of a move, including that nothing came after the final event.
std::vector<JsonValue> move_events(const engine_testing::RecordingSink& sink) {
  std::vector<JsonValue> out;
  for (const EngineEvent& event : sink.events()) {
    if (auto* move = std::get_if<EngineEvent::LibraryMove>(&event.value)) out.push_back(move->progress);
  }
  return out;
}

JsonValue progress(std::optional<std::string_view> game_id, std::uint64_t done, std::uint64_t total, bool finished,
                   const std::optional<CoreError>& error = std::nullopt) {
  // The last argument, the count left behind, is fixed at 0. Comparing a full event list against
  // these values therefore also asserts that the move reported no leftover.
  return move_progress_payload(game_id, done, total, finished, error, 0);
}

TEST(MoveProgressTest, PayloadMembersInOrder) {
  // The comparison is on the serialised text, so the order of the members counts as well as their
  // values. A missing game id or error must be written as null, not left out.
  EXPECT_EQ(json_to_string(move_progress_payload("alpha", 0, 2, false, std::nullopt, 0)),
            R"({"game_id":"alpha","done":0,"total":2,"finished":false,"error":null,"left_behind":0})");
  EXPECT_EQ(json_to_string(move_progress_payload(std::nullopt, 2, 2, true,
                                                 core_error_new(ErrorCode::Io, "déplacement du jeu : x"), 1)),
            R"({"game_id":null,"done":2,"total":2,"finished":true,)"
            R"("error":{"code":"io","message":"déplacement du jeu : x"},"left_behind":1})");
}

// Base of the move tests. Each game is added through add_game, which stores its tree in trees_;
// after a move or a replay, expect_games_whole compares the disk, library.json and the engine's
// memory with those trees. Tests that run a table of cases call open() again for each row, to
// start from a new data folder.
class MoveTest : public ::testing::Test {
 public:
  void SetUp() override { open(); }

  void open() {
    // The new fixture is built before the assignment destroys the old one, so both exist for a
    // moment. References and paths taken from the earlier fixture are stale afterwards, which is
    // why the trees are cleared too.
    fx_ = std::make_unique<EngineFixture>();
    fx_->open();
    trees_.clear();
  }
  Engine& engine() { return fx_->engine(); }
  const fs::path& data() const { return fx_->data_dir(); }
  fs::path exe_dir() const { return fx_->dir().path() / "program"; }
  // The folder as a player would pick it. The library root is the "QUELMORIA" folder inside it, so
  // settings are compared with chosen() and library roots with chosen() / "QUELMORIA".
  fs::path chosen(std::string_view name = "new") const { return fx_->dir().path() / name; }
  // For example target("alpha") is <dir>/new/QUELMORIA/Games/alpha and target("alpha", "back") is
  // <dir>/back/QUELMORIA/Games/alpha.
  fs::path target(std::string_view game_id, std::string_view name = "new") const {
    return chosen(name) / "QUELMORIA" / "Games" / game_id;
  }

  // An installed game in the default library (the data folder), recorded in memory and on disk.
  void add_game(const std::string& game_id) {
    // Memory and library.json are written under one lock and start out equal, which the later
    // comparisons rely on. A failed ASSERT in here ends this helper and not the calling test,
    // which would go on with the game recorded in memory alone.
    const fs::path folder = data() / "Games" / game_id;
    trees_[game_id] = make_game_files(folder, game_id);
    EngineLock lock(engine());
    InstalledGame game = installed_game(game_id, 1);
    game.install_dir = folder;
    lock->library.games[game_id] = game;
    ASSERT_TRUE(save_json(library_file(data()), library_to_json(lock->library)).ok());
  }

  // What a move records before its first game's journal: the new root among library.json's
  // roots.
  void record_new_root(std::string_view name = "new") {
    // Needed by tests that write a journal by hand: the replay deletes a journal whose target root
    // is not listed, without putting the game back. The folder itself is not created here.
    EngineLock lock(engine());
    lock->library.roots.push_back(chosen(name) / "QUELMORIA");
    ASSERT_TRUE(save_json(library_file(data()), library_to_json(lock->library)).ok());
  }
  // Returns a copy made under the lock, so that the caller can compare it at leisure, or keep it
  // as the "before" state, without holding the engine.
  LibraryState memory_library() {
    EngineLock lock(engine());
    return lock->library;
  }
  Settings memory_settings() {
    EngineLock lock(engine());
    return lock->settings;
  }
  LibraryState disk_library() {
    // Read again from the file on each call, so it shows what a restart would find at that moment.
    // A file that does not load is a test failure and yields an empty library.
    auto loaded = load_library(library_file(data()));
    EXPECT_TRUE(loaded.is_loaded());
    return loaded.is_loaded() ? loaded.value() : LibraryState{};
  }
  // The move journal's replay as the next start runs it, from what library.json and
  // settings.json hold.
  void replay_at_next_start() {
    // The engine stays open and its memory is not reloaded. A later expect_games_whole still
    // compares memory with library.json, so it holds only where both already named the same folder
    // before the replay.
    replay_library_move(data(), disk_library(), effective_library_root(disk_settings(), data()));
  }
  // The folder according to the engine's memory, not library.json; a game that is not recorded
  // makes at() throw.
  fs::path recorded(const std::string& game_id) { return memory_library().games.at(game_id).install_dir; }
  // settings.json as the next start reads it (defaults when the move never saved it).
  Settings disk_settings() {
    auto loaded = load_settings(settings_file(data()));
    return loaded.is_loaded() ? loaded.value() : Settings::defaults();
  }

  // Every game: memory and library.json name the same folder, which holds the whole game;
  // the game's other place is empty and no copy or journal is left.
  void expect_games_whole(const std::vector<std::string>& others = {"new"}) {
    LibraryState memory = memory_library();
    LibraryState disk = disk_library();
    // The sizes are compared first because the loop below goes over trees_: a game present in one
    // record and absent from trees_ would otherwise go unnoticed. As this is an ASSERT, a mismatch
    // leaves the helper at once.
    ASSERT_EQ(memory.games.size(), disk.games.size());
    for (const auto& [game_id, tree] : trees_) {
      SCOPED_TRACE(game_id);
      const fs::path folder = memory.games.at(game_id).install_dir;
      EXPECT_EQ(folder, disk.games.at(game_id).install_dir);
      ASSERT_TRUE(fs::is_directory(folder));
      EXPECT_EQ(tree_of(folder), tree);
      // tree_of does not see mode bits, so the executable bit is checked here. It matters most
      // after a move across volumes, where the file is a new one and its mode has to be set again.
      EXPECT_EQ(fs::status(folder / "game.exe").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
      // The two places a game can be in are its folder in the data folder and the one under "new".
      // Whichever is not recorded must be empty. symlink_status looks at the name itself, so a
      // dangling link left there counts as something; a plain exists() would follow it and say no.
      for (const fs::path& place : {data() / "Games" / game_id, target(game_id)}) {
        if (place != folder) {
          EXPECT_FALSE(fs::exists(fs::symlink_status(place))) << place;
        }
      }
    }
    // A copy in progress is named "<id>.copie-" plus a suffix and sits in the new root's "Games".
    // The names passed in say which chosen folders to search for one; an empty list skips the
    // search.
    for (const std::string& name : others) {
      const fs::path games = chosen(name) / "QUELMORIA" / "Games";
      if (!fs::exists(games)) continue;
      for (const auto& entry : fs::directory_iterator(games)) {
        EXPECT_EQ(entry.path().filename().string().find(".copie-"), std::string::npos) << entry.path();
      }
    }
    EXPECT_FALSE(fs::exists(move_journal_file(data())));
  }

  std::unique_ptr<EngineFixture> fx_;
  // The expected content of each game by id, as make_game_files left it. A test that changes a
  // game's files afterwards can no longer use expect_games_whole for that game.
  std::map<std::string, Tree> trees_;
};

TEST_F(MoveTest, MovesEveryGameAndRecordsTheNewFolder) {
  add_game("alpha");
  add_game("beta");
  fx_->sink().clear();
  Result<SettingsView> view = move_library_blocking(engine(), chosen(), true);
  ASSERT_TRUE(view.ok()) << core_error_display(view.error());

  // The view gives the library root, with "QUELMORIA" appended, while the settings checked further
  // down hold the folder as it was chosen. The two are different values on purpose.
  EXPECT_EQ(json_get_str(view.value(), "library_dir"), path_text(chosen() / "QUELMORIA"));
  // "done" counts the games dealt with before the one named: with two games it goes 0 of 2 for
  // alpha, 1 of 2 for beta, then 2 of 2 with no game and finished set.
  EXPECT_EQ(move_events(fx_->sink()),
            (std::vector<JsonValue>{progress("alpha", 0, 2, false), progress("beta", 1, 2, false),
                                    progress(std::nullopt, 2, 2, true)}));
  EXPECT_EQ(recorded("alpha"), target("alpha"));
  EXPECT_EQ(recorded("beta"), target("beta"));
  expect_games_whole();
  EXPECT_TRUE(fs::is_directory(chosen() / "QUELMORIA" / "Downloads"));
  EXPECT_EQ(memory_settings().library_dir, chosen());
  EXPECT_EQ(disk_settings().library_dir, chosen());
  EXPECT_EQ(disk_library().roots, (std::vector<Path>{data(), chosen() / "QUELMORIA"}));
  EXPECT_FALSE(engine().lock()->moving);

  // And back: the old root is listed already and is not added twice.
  fx_->sink().clear();
  {
    // Unsetting the folder in memory makes the data folder the library in effect again while the
    // games stay recorded under "new". The next move must therefore find each game by its recorded
    // folder and not by the current root. The list ends with three roots, the data folder, "new"
    // and "back"; a repeated data folder would make it four.
    EngineLock lock(engine());
    lock->settings.library_dir.reset();
  }
  ASSERT_TRUE(move_library_blocking(engine(), chosen("back"), true).ok());
  EXPECT_EQ(recorded("alpha"), target("alpha", "back"));
  EXPECT_EQ(tree_of(target("alpha", "back")), trees_["alpha"]);
  EXPECT_EQ(disk_library().roots.size(), 3u);
}

TEST_F(MoveTest, RefusalsChangeNothing) {
  add_game("alpha");
  // One refusal. setup alters the engine's state and is null where the folder alone is the reason.
  // chosen is a function because each row gets its own temporary folder, so the path does not
  // exist when the table is built.
  struct Row {
    const char* name;
    std::function<void(EngineState&)> setup;
    std::function<fs::path(MoveTest&)> chosen;
    CoreError error;
  };
  const std::vector<Row> rows = {
      {"a task, even paused",
       [](EngineState& s) {
         // The task is put in the queue by hand and marked paused: a waiting update is enough to
         // refuse, though nothing is being downloaded.
         s.tasks.push_back(new_task(make_catalog({{"alpha", 2, {}}}).releases.at("alpha"), TaskKind::Update, false));
         s.tasks.back().phase = "paused";
       },
       [](MoveTest& t) { return t.chosen(); }, core_error_new(ErrorCode::Busy, "attendez la fin des téléchargements")},
      {"a move already running", [](EngineState& s) { s.moving = true; }, [](MoveTest& t) { return t.chosen(); },
       core_error_new(ErrorCode::Busy, "attendez la fin des téléchargements")},
      {"a game running", [](EngineState& s) { s.running["zeta"] = RunningGame{}; },
       [](MoveTest& t) { return t.chosen(); },
       core_error_new(ErrorCode::GameRunning, "fermez les jeux en cours avant de déplacer la bibliothèque")},
      {"inside the library's games", nullptr, [](MoveTest& t) { return t.data() / "Games" / "alpha"; },
       core_error_new(ErrorCode::InvalidPath, "ce dossier fait partie de la bibliothèque actuelle")},
      {"inside the staging folder", nullptr, [](MoveTest& t) { return t.data() / "Games" / ".staging" / "x"; },
       core_error_new(ErrorCode::InvalidPath, "ce dossier fait partie de la bibliothèque actuelle")},
      {"inside the downloads", nullptr, [](MoveTest& t) { return t.data() / "Downloads"; },
       core_error_new(ErrorCode::InvalidPath, "ce dossier fait partie de la bibliothèque actuelle")},
      {"inside the cache", nullptr, [](MoveTest& t) { return t.data() / "Cache" / "images"; },
       core_error_new(ErrorCode::InvalidPath, "ce dossier appartient au programme QUELMORIA")},
      {"the configuration", nullptr, [](MoveTest& t) { return t.data() / "Config"; },
       core_error_new(ErrorCode::InvalidPath, "ce dossier appartient au programme QUELMORIA")},
      {"the launcher's folder", nullptr, [](MoveTest& t) { return t.exe_dir() / "sub"; },
       core_error_new(ErrorCode::InvalidPath, "ce dossier appartient au programme QUELMORIA")},
      {"a relative folder", nullptr, [](MoveTest&) { return fs::path("relative/x"); },
       core_error_new(ErrorCode::InvalidPath, "choisissez un dossier d'un disque de cet ordinateur")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Not done through open(), because the program folder has to be in the configuration before
    // the engine opens, and exe_dir() is itself derived from the new fixture's folder.
    fx_.reset();
    fx_ = std::make_unique<EngineFixture>();
    fx_->config().exe_dir = exe_dir();
    fx_->open();
    trees_.clear();
    add_game("alpha");
    if (row.setup) {
      EngineLock lock(engine());
      row.setup(lock.state());
    }
    // Taken after setup, so that they describe the state just before the request. The comparisons
    // below then show that the refusal itself changed neither the records nor the settings.
    const LibraryState library = memory_library();
    const Settings settings = disk_settings();
    fx_->sink().clear();

    const fs::path folder = row.chosen(*this);
    Result<SettingsView> result = move_library_blocking(engine(), folder, true);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), row.error);
    // A refusal is told by the result alone. A move that fails once it has started is different:
    // it has sent progress events and may end with a finished event carrying the error.
    EXPECT_EQ(fx_->sink().size(), 0u);
    EXPECT_EQ(memory_library(), library);
    EXPECT_EQ(disk_settings(), settings);
    EXPECT_EQ(tree_of(data() / "Games" / "alpha"), trees_["alpha"]);
    // Refused before the check that creates the root: nothing made inside the library.
    if (row.error.code == ErrorCode::InvalidPath) {
      EXPECT_FALSE(fs::exists(folder / "QUELMORIA"));
    }
  }
}

TEST_F(MoveTest, WithoutTheGamesOnlyTheRootChanges) {
  add_game("alpha");
  add_game("beta");
  fx_->sink().clear();
  ASSERT_TRUE(move_library_blocking(engine(), chosen(), false).ok());
  // With the games left out there is no event per game, just the final one, and it still gives the
  // full count, 2 of 2.
  EXPECT_EQ(move_events(fx_->sink()), (std::vector<JsonValue>{progress(std::nullopt, 2, 2, true)}));
  EXPECT_EQ(recorded("alpha"), data() / "Games" / "alpha");
  EXPECT_EQ(memory_settings().library_dir, chosen());
  // The old root stays listed, so the games there can still be uninstalled.
  EXPECT_EQ(disk_library().roots, (std::vector<Path>{data(), chosen() / "QUELMORIA"}));
  expect_games_whole();

  // Moving to the folder already in use: every game is already in place.
  fx_->sink().clear();
  // The root is already the one in effect, but the games are still in the data folder, so this
  // first call really moves them.
  ASSERT_TRUE(move_library_blocking(engine(), chosen(), true).ok());
  EXPECT_EQ(recorded("alpha"), target("alpha"));
  fx_->sink().clear();
  // Now nothing has to be moved. The events are the same as for a real move, so a listener cannot
  // tell the two apart and still receives its finished event.
  ASSERT_TRUE(move_library_blocking(engine(), chosen(), true).ok());
  EXPECT_EQ(move_events(fx_->sink()),
            (std::vector<JsonValue>{progress("alpha", 0, 2, false), progress("beta", 1, 2, false),
                                    progress(std::nullopt, 2, 2, true)}));
  expect_games_whole();
}

TEST_F(MoveTest, AnOccupiedTargetStopsTheMoveAfterTheGamesBefore) {
  add_game("alpha");
  add_game("beta");
  add_game("gamma");
  // Games are handled in id order, so blocking beta gives one game before the stop, the one that
  // hits it, and one that is not tried.
  write_file_making_folders(target("beta") / "other.txt", "someone else's");
  fx_->sink().clear();

  Result<SettingsView> result = move_library_blocking(engine(), chosen(), true);
  const CoreError stop = core_error_new(ErrorCode::InvalidPath, "un dossier de jeu existe déjà à cet emplacement");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), stop);
  // The final event gives 3 of 3 although one game was moved: on a stop "done" is set to the
  // total, and the error is what tells that the move did not complete. There is no event for
  // gamma.
  EXPECT_EQ(move_events(fx_->sink()),
            (std::vector<JsonValue>{progress("alpha", 0, 3, false), progress("beta", 1, 3, false),
                                    progress(std::nullopt, 3, 3, true, stop)}));
  // Nothing is rolled back. Alpha stays in the new folder and is recorded there, while the
  // settings keep the old library. That is a valid state, since each game is found by its own
  // recorded folder.
  EXPECT_EQ(recorded("alpha"), target("alpha"));
  EXPECT_EQ(recorded("beta"), data() / "Games" / "beta");
  EXPECT_EQ(recorded("gamma"), data() / "Games" / "gamma");
  EXPECT_EQ(read_file(target("beta") / "other.txt"), "someone else's");
  EXPECT_FALSE(memory_settings().library_dir.has_value());
  EXPECT_FALSE(disk_settings().library_dir.has_value());
  // The foreign folder has served its purpose. It must go before the next check, which wants the
  // place a game is not recorded at to be empty.
  fs::remove_all(target("beta"));
  expect_games_whole();
  EXPECT_FALSE(engine().lock()->moving);
}

TEST_F(MoveTest, LinksWhereFoldersShouldBeStopTheMove) {
  add_game("alpha");
  const fs::path real = fx_->dir().path() / "real-alpha";
  // The game's folder becomes a link to the real one. A rename would carry the link and leave the
  // files behind, so the move has to refuse a source that is not a plain folder.
  fs::rename(data() / "Games" / "alpha", real);
  fs::create_directory_symlink(real, data() / "Games" / "alpha");
  Result<SettingsView> result = move_library_blocking(engine(), chosen(), true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), core_error_new(ErrorCode::InvalidPath, "le dossier du jeu n'est pas un dossier ordinaire"));
  EXPECT_TRUE(fs::is_symlink(data() / "Games" / "alpha"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target("alpha"))));
  EXPECT_EQ(tree_of(real), trees_["alpha"]);

  // A link at the target counts as something there, whatever it points to.
  fs::remove(data() / "Games" / "alpha");
  // The source is an ordinary folder again, which leaves the target as the one possible reason for
  // the next refusal.
  fs::rename(real, data() / "Games" / "alpha");
  fs::create_directories(target("alpha").parent_path());
  // The link points to nothing, so a check that follows links would take the place for free.
  fs::create_directory_symlink(fx_->dir().path() / "nowhere", target("alpha"));
  result = move_library_blocking(engine(), chosen(), true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), core_error_new(ErrorCode::InvalidPath, "un dossier de jeu existe déjà à cet emplacement"));
  fs::remove(target("alpha"));

  // The new root's "Games" a link: the games would land wherever it points.
  fs::remove(target("alpha").parent_path());
  fs::create_directories(fx_->dir().path() / "elsewhere");
  fs::create_directory_symlink(fx_->dir().path() / "elsewhere", target("alpha").parent_path());
  result = move_library_blocking(engine(), chosen(), true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), core_error_new(ErrorCode::InvalidPath, "le dossier choisi n'est pas un dossier ordinaire"));
  // The refusal has to come before anything is created in the new root: a folder made under
  // "Games" would have appeared here, through the link.
  EXPECT_TRUE(fs::is_empty(fx_->dir().path() / "elsewhere"));
  EXPECT_EQ(recorded("alpha"), data() / "Games" / "alpha");
  EXPECT_EQ(tree_of(data() / "Games" / "alpha"), trees_["alpha"]);
}

TEST_F(MoveTest, AGameOutsideEveryLibraryStaysWhereItIs) {
  add_game("alpha");
  const fs::path odd = fx_->dir().path() / "Documents";
  fs::rename(data() / "Games" / "alpha", odd);
  {
    EngineLock lock(engine());
    // Changed in memory only; library.json still names the old folder. The move works from the
    // engine's memory, so the game counts as being in "Documents", which is not a "Games/<id>"
    // folder of a recorded root.
    lock->library.games["alpha"].install_dir = odd;
  }
  testing::LogCapture logs;
  // The move succeeds even though the game stays. The warning checked below is what tells that it
  // was left out.
  ASSERT_TRUE(move_library_blocking(engine(), chosen(), true).ok());
  EXPECT_EQ(recorded("alpha"), odd);
  EXPECT_EQ(tree_of(odd), trees_["alpha"]);
  EXPECT_FALSE(fs::exists(target("alpha")));
  EXPECT_TRUE(logs.contains(log::Level::Warn, log::kEngine,
                            "jeu laissé dans son dossier, qui n'est pas celui d'une bibliothèque : alpha"));
}

// Across volumes, simulated: the rename of the game's folder fails as it does between two
// file systems.
class CrossVolumeMoveTest : public MoveTest {
 protected:
  void cross_volume(FaultInjectingPlatform& faults, const std::string& game_id) {
    // The rule matches one source folder, so other games in the same move are still renamed. The
    // copy's own rename to its final name uses the same operation but starts from the ".copie-"
    // path, which this rule does not match.
    faults.add_rule(FaultRule{Op::RenameNoreplace, data() / "Games" / game_id, errno_error(EXDEV), 0, -1, nullptr});
  }
};

TEST_F(CrossVolumeMoveTest, CopiesBesideTheTargetThenRemovesTheOldFolder) {
  add_game("alpha");
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  cross_volume(faults, "alpha");
  std::vector<fs::path> made;
  // Used as a recorder and not as a fault: the predicate notes each folder about to be made and
  // returns false, so the rule does not apply and the call goes through.
  faults.add_rule(FaultRule{Op::CreateDir, std::nullopt, errno_error(EIO), 0, 0, [&](const fs::path& p) {
                              made.push_back(p);
                              return false;
                            }});
  ASSERT_TRUE(move_library_blocking(engine(), chosen(), true).ok());
  // The first folder made after the new root's "Games" and "Downloads" is the copy.
  ASSERT_GE(made.size(), 3u);
  // made[0] is "Games", made[1] is "Downloads" and made[2] the copy, for example
  // .../Games/alpha.copie- with its suffix. It sits beside the target so that the last step is a
  // rename within one volume, and the target's name does not appear until the copy is complete.
  EXPECT_EQ(made[0], target("alpha").parent_path());
  const std::string copy_name = made[2].filename().string();
  EXPECT_EQ(made[2].parent_path(), target("alpha").parent_path());
  EXPECT_EQ(copy_name.rfind("alpha.copie-", 0), 0u) << copy_name;
  EXPECT_EQ(recorded("alpha"), target("alpha"));
  expect_games_whole();
}

TEST_F(CrossVolumeMoveTest, ARefusedCopyLeavesTheGameWhereItWas) {
  struct Row {
    const char* name;
    std::function<void(FaultInjectingPlatform&)> fault;
    CoreError error;
  };
  // The failure points run in the order of a copy: before it starts, while it runs, when it is
  // measured, and when it takes its name. For the first, alpha's files hold 7 + 3000 + 14 + 0 =
  // 3021 bytes against 1000 free. The error code matters as well as the text, because a full disk
  // has a code of its own.
  const std::vector<Row> rows = {
      {"target volume too small", [](FaultInjectingPlatform& f) { f.set_free_space(1000); },
       core_error_new(ErrorCode::DiskSpace, "copie du jeu vers le nouveau dossier : espace disque insuffisant")},
      {"disk full while copying",
       [](FaultInjectingPlatform& f) { f.fail_nth(Op::CopyFile, std::nullopt, 2, errno_error(ENOSPC)); },
       core_error_new(ErrorCode::DiskSpace, "copie du jeu vers le nouveau dossier : StorageFull (code 28)")},
      {"a file of the copy unreadable when measured",
       [](FaultInjectingPlatform& f) {
         // Matches game.exe directly inside a ".copie-" folder and nothing else, so measuring the
         // original still works. The failure shows as an incomplete copy, not as the underlying
         // I/O error: a copy that cannot be measured is not accepted.
         f.add_rule(FaultRule{Op::SymlinkMetadata, std::nullopt, errno_error(EIO), 0, 1, [](const fs::path& p) {
                                return p.parent_path().filename().string().find(".copie-") != std::string::npos &&
                                       p.filename() == "game.exe";
                              }});
       },
       core_error_new(ErrorCode::Io, "copie du jeu vers le nouveau dossier : copie incomplète")},
      {"the copy cannot take the target's name",
       [](FaultInjectingPlatform& f) {
         // Both rename rules are in force here: the source's rename fails with EXDEV, which starts
         // the copy, and this one then refuses the finished copy its name.
         f.add_rule(FaultRule{Op::RenameNoreplace, std::nullopt, errno_error(EACCES), 0, -1, [](const fs::path& p) {
                                return p.filename().string().find(".copie-") != std::string::npos;
                              }});
       },
       core_error_new(ErrorCode::Io, "copie du jeu vers le nouveau dossier : PermissionDenied (code 13)")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    open();
    add_game("alpha");
    FaultInjectingPlatform faults(platform::posix());
    ScopedPlatform installed(faults);
    cross_volume(faults, "alpha");
    row.fault(faults);
    fx_->sink().clear();
    Result<SettingsView> result = move_library_blocking(engine(), chosen(), true);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), row.error);
    EXPECT_EQ(move_events(fx_->sink()).back(), progress(std::nullopt, 1, 1, true, row.error));
    // The rules are cleared before the checks, so that a fault still armed cannot affect what the
    // checks read.
    faults.clear_rules();
    EXPECT_EQ(recorded("alpha"), data() / "Games" / "alpha");
    expect_games_whole();
  }
}

// A copied game whose old folder cannot be removed keeps its journal: the next game's
// journal must not replace it, or that full copy on the old drive would be known to nobody.
// The move stops there; once the folder can go, the next start removes it.
TEST_F(CrossVolumeMoveTest, AnOldFolderThatCannotGoKeepsItsJournal) {
  add_game("alpha");
  add_game("beta");
  const fs::path old_alpha = data() / "Games" / "alpha";
  {
    // The faults end with this block. The replay further down then runs on the real platform,
    // where the old folder can be removed.
    FaultInjectingPlatform faults(platform::posix());
    ScopedPlatform installed(faults);
    cross_volume(faults, "alpha");
    cross_volume(faults, "beta");
    // The failure is on the removal of alpha's old folder itself, which comes after the copy is
    // placed and recorded. Alpha is therefore already at its target; the error returned comes when
    // beta's turn finds the journal still there.
    faults.fail_always(Op::RemoveDir, old_alpha, errno_error(EBUSY));
    Result<SettingsView> result = move_library_blocking(engine(), chosen(), true);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "déplacement du jeu : un déplacement précédent n'a pas pu être terminé");
  }
  EXPECT_EQ(recorded("alpha"), target("alpha"));
  EXPECT_EQ(recorded("beta"), data() / "Games" / "beta");
  // The journal must still name alpha. If it named beta, it would have been overwritten and
  // nothing would lead back to alpha's old folder.
  auto journal = read_state_file(move_journal_file(data()));
  ASSERT_TRUE(journal.is_loaded());
  EXPECT_EQ(json_get_str(journal.value(), "game_id"), "alpha");
  replay_at_next_start();
  EXPECT_FALSE(fs::exists(old_alpha));
  expect_games_whole();
}

// A full disk at each write of a move, one write after the other: every failure ends with
// every game wholly in one place and library.json naming it, at once or, when even the undo
// could not write, after the journal's replay at the next start.
TEST_F(CrossVolumeMoveTest, FullDiskAtEveryWriteLosesNoGame) {
  // The kinds of platform call that can change the disk or make a change durable. Each is made to
  // fail in turn, so a new kind of write used by the move has to be added here to be covered.
  const Op writes[] = {Op::Write,        Op::CopyFile, Op::CreateDir,       Op::CreateDirAll,
                       Op::OpenForWrite, Op::SetMode,  Op::RenameNoreplace, Op::RenameReplace,
                       Op::Sync,         Op::SyncDir,  Op::SyncFilesystem};
  int runs = 0;
  for (bool across : {false, true}) {
    for (Op op : writes) {
      // Fails the first call of this kind, then the second, and so on, each time on a fresh
      // library. If a move makes 3 such calls, n = 1, 2 and 3 are tested, and n = 4 ends the loop
      // because the count stops at 3.
      for (int n = 1;; ++n) {
        SCOPED_TRACE(::testing::Message() << (across ? "across volumes" : "same volume") << ", op "
                                          << static_cast<int>(op) << ", call " << n);
        open();
        add_game("alpha");
        add_game("beta");
        // Created after the games are added, so the writes of the preparation are neither counted
        // nor made to fail.
        FaultInjectingPlatform faults(platform::posix());
        ScopedPlatform installed(faults);
        // Only beta is sent across volumes, so one run contains both a plain rename, alpha, and a
        // copy with its clean-up, beta.
        if (across) cross_volume(faults, "beta");
        faults.fail_nth(op, std::nullopt, n, errno_error(ENOSPC));
        Result<SettingsView> result = move_library_blocking(engine(), chosen(), true);
        const bool reached = faults.calls(op) >= n;
        faults.clear_rules();
        if (!reached) break;  // the whole move ran with fewer such calls
        ++runs;

        // Success is allowed here, since the move can get past some failed writes. When it does
        // fail, it must say that the disk is full and not report some general I/O error.
        if (!result.ok()) {
          EXPECT_EQ(result.error().code, ErrorCode::DiskSpace) << core_error_display(result.error());
        }
        // Memory names what library.json names, and the settings what settings.json says.
        for (const auto& [id, game] : memory_library().games) {
          // Checked before the replay: even straight after a failed save, memory must not name a
          // folder that library.json does not.
          EXPECT_EQ(game.install_dir, disk_library().games.at(id).install_dir) << id;
        }
        EXPECT_EQ(memory_settings(), disk_settings());
        if (result.ok()) {
          EXPECT_EQ(memory_settings().library_dir, chosen());
        }
        EXPECT_FALSE(engine().lock()->moving);
        // What the next start finds.
        replay_at_next_start();
        expect_games_whole();
      }
    }
  }
  // Guards the loops themselves: if the faults no longer reached the move, each loop would stop at
  // n = 1 and the test would pass without testing anything.
  EXPECT_GT(runs, 100);
  std::cout << "full disk at " << runs << " writes of a move: no game lost\n";
}

// The last save of a move, settings.json, fails: no final event, and memory keeps what the
// file says; the games moved stay moved and recorded.
TEST_F(MoveTest, FailedFinalSettingsSaveLeavesMemoryAsOnDisk) {
  add_game("alpha");
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  // The save writes to a ".tmp" file beside settings.json first, so refusing that one path makes
  // the settings fail while the saves of library.json, under another name, still succeed.
  faults.fail_always(Op::OpenForWrite, path_with_suffix(settings_file(data()), ".tmp"), errno_error(EIO));
  fx_->sink().clear();
  Result<SettingsView> result = move_library_blocking(engine(), chosen(), true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, ErrorCode::Io);
  // The single progress event and no finished one: here the caller learns of the failure from the
  // result.
  EXPECT_EQ(move_events(fx_->sink()), (std::vector<JsonValue>{progress("alpha", 0, 1, false)}));
  EXPECT_FALSE(memory_settings().library_dir.has_value());
  EXPECT_EQ(recorded("alpha"), target("alpha"));
  faults.clear_rules();
  expect_games_whole();
  EXPECT_FALSE(engine().lock()->moving);
}

// What a crash leaves, settled by the replay at the next start against library.json.
TEST_F(MoveTest, ReplaySettlesEachCrashPointAgainstTheRecord) {
  struct Row {
    const char* name;
    // Which kind of move the journal describes: false for a rename on one volume, true for a copy,
    // where the game can be whole in both places at once.
    bool copying;
    bool at_source, at_target, copy_present;  // where the game's files are
    bool recorded_at_target;
    bool expect_at_target;  // where they must end
  };
  // library.json decides each row: the game ends at the target if it is recorded there, otherwise
  // at its old folder. In "copy placed, not recorded" both folders are whole and the record names
  // the old one, so the target is removed. In "renamed, not recorded" the target holds the sole
  // copy, so it is moved back.
  const Row rows[] = {
      {"renamed, not recorded", false, false, true, false, false, false},
      {"renamed and recorded", false, false, true, false, true, true},
      {"journal written, nothing moved", false, true, false, false, false, false},
      {"copy half made", true, true, false, true, false, false},
      {"copy placed, not recorded", true, true, true, false, false, false},
      {"copy placed and recorded, old folder left", true, true, true, false, true, true},
      {"recorded, old folder already removed", true, false, true, false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    open();
    add_game("alpha");
    const fs::path source = data() / "Games" / "alpha";
    MoveJournal journal{"alpha", source, target("alpha"), target("alpha").parent_path() / "alpha.copie-1f",
                        row.copying};
    fs::create_directories(journal.to.parent_path());
    // The target is filled from the source, so this has to come before the source is removed for
    // the rows where it is gone.
    if (row.at_target) fs::copy(source, journal.to, fs::copy_options::recursive);
    if (row.copy_present) {
      fs::create_directories(journal.copy);
      write_file_making_folders(journal.copy / "game.exe", "MZ");
    }
    if (!row.at_source) fs::remove_all(source);
    ASSERT_TRUE(write_move_journal(data(), journal).ok());
    // An edited copy goes to disk while the engine's memory keeps the old record. That is why the
    // checks below compare folders directly and do not use expect_games_whole.
    LibraryState library = memory_library();
    library.roots.push_back(chosen() / "QUELMORIA");  // recorded by the move before its first journal
    if (row.recorded_at_target) library.games["alpha"].install_dir = journal.to;
    ASSERT_TRUE(save_json(library_file(data()), library_to_json(library)).ok());

    replay_at_next_start();
    const fs::path kept = row.expect_at_target ? journal.to : source;
    const fs::path gone = row.expect_at_target ? source : journal.to;
    EXPECT_EQ(tree_of(kept), trees_["alpha"]);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_FALSE(fs::exists(journal.copy));
    EXPECT_FALSE(fs::exists(move_journal_file(data())));
  }
}

TEST_F(MoveTest, ReplayKeepsTheJournalWhileTheGameCannotBePutBack) {
  add_game("alpha");
  record_new_root();
  const fs::path source = data() / "Games" / "alpha";
  MoveJournal journal{"alpha", source, target("alpha"), target("alpha").parent_path() / "alpha.copie-2", false};
  fs::create_directories(journal.to.parent_path());
  // The state right after a rename that was not recorded: the game's only copy is at the target,
  // and the replay has to bring it back.
  fs::rename(source, journal.to);
  ASSERT_TRUE(write_move_journal(data(), journal).ok());
  {
    FaultInjectingPlatform faults(platform::posix());
    ScopedPlatform installed(faults);
    // The rename back fails. The journal is then the one record of where the files are; deleting
    // it would leave library.json naming a folder that does not exist.
    faults.fail_always(Op::RenameNoreplace, journal.to, errno_error(EIO));
    replay_at_next_start();
  }
  EXPECT_TRUE(fs::exists(move_journal_file(data())));
  EXPECT_EQ(tree_of(journal.to), trees_["alpha"]);
  // Same call without the fault: a replay that failed can be run again and finishes the job.
  replay_at_next_start();
  expect_games_whole();
}

TEST_F(MoveTest, AHandEditedJournalTouchesNoFolder) {
  add_game("alpha");
  const fs::path victim = fx_->dir().path() / "victim";
  write_file_making_folders(victim / "precious.txt", "keep");
  for (const char* text :
       {R"({"game_id": "alpha", "from": "/", "to": "%T", "copy": "%C", "copying": true})",
        R"({"game_id": "../x", "from": "%V/Games/../x", "to": "%T", "copy": "%C", "copying": true})",
        R"({"game_id": "alpha", "from": "%S", "to": "%T", "copy": "%V", "copying": true})", "not json"}) {
    std::string body = text;
    // Fills a placeholder in each place it occurs. The search starts from the beginning after each
    // replacement, so the path put in must not contain the key, or the loop would not end.
    auto replace = [&](std::string_view key, const fs::path& with) {
      for (std::size_t at; (at = body.find(key)) != std::string::npos;) body.replace(at, key.size(), with.string());
    };
    replace("%T", target("alpha"));
    replace("%C", target("alpha").parent_path() / "alpha.copie-3");
    replace("%S", data() / "Games" / "alpha");
    // In the third text the victim stands as the copy. A replay removes the copy of an unfinished
    // move, so believing this journal would delete the victim's files.
    replace("%V", victim);
    write_file_making_folders(move_journal_file(data()), body);
    replay_at_next_start();
    // A journal that cannot be used is deleted, not kept, unlike one whose replay merely failed
    // and can be tried again.
    EXPECT_FALSE(fs::exists(move_journal_file(data()))) << text;
    EXPECT_EQ(read_file(victim / "precious.txt"), "keep") << text;
    expect_games_whole();
  }
}

// A journal is trusted only between libraries that library.json records (or the one in
// effect), for the folder the game is recorded at: one naming another folder that merely ends
// in "Games/<id>" is deleted, and that folder stays as it was.
TEST_F(MoveTest, AJournalNamingAFolderOutsideTheLibrariesTouchesNothing) {
  struct Row {
    const char* name;
    bool victim_is_from;  // the outside folder stands as "from", else as "to"
    bool copying;
    bool recorded_at_to;
  };
  // Each name ends with what would happen to the outside folder if the journal were believed. The
  // three cover the two removals and the rename that a replay can perform.
  const Row rows[] = {
      {"outside old folder, game recorded at the target: removed as a copy's leftover", true, true, true},
      {"outside target, game recorded at its folder: removed as a finished copy", false, true, false},
      {"outside target, game folder missing: renamed into the library", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    open();
    add_game("alpha");
    record_new_root();
    const fs::path source = data() / "Games" / "alpha";
    // The path has the right shape, "Games/alpha", so a check on the last two names would accept
    // it. What gives it away is that "autre" is not a recorded root.
    const fs::path victim = fx_->dir().path() / "autre" / "Games" / "alpha";
    write_file_making_folders(victim / "precious.txt", "keep");
    MoveJournal journal{"alpha", source, target("alpha"), target("alpha").parent_path() / "alpha.copie-4", row.copying};
    if (row.victim_is_from) {
      journal.from = victim;
      fs::create_directories(journal.to.parent_path());
      // The real game is moved to the target, where this row also records it, so the journal looks
      // like a finished copy with the victim as its old folder to clean up.
      fs::rename(source, journal.to);
    } else {
      journal.to = victim;
      journal.copy = victim.parent_path() / "alpha.copie-4";
      // With the old folder gone, the journal reads like a rename that was not recorded, for which
      // the replay would move "to" back into the library.
      if (!row.copying) fs::remove_all(source);
    }
    if (row.recorded_at_to) {
      EngineLock lock(engine());
      lock->library.games["alpha"].install_dir = journal.to;
      ASSERT_TRUE(save_json(library_file(data()), library_to_json(lock->library)).ok());
    }
    ASSERT_TRUE(write_move_journal(data(), journal).ok());
    replay_at_next_start();
    EXPECT_EQ(read_file(victim / "precious.txt"), "keep");
    EXPECT_FALSE(fs::exists(move_journal_file(data())));
  }
}

// A library root that library.json does not record is not one a move of this library went
// to: a journal naming it changes nothing.
TEST_F(MoveTest, AJournalToALibraryNotRecordedTouchesNothing) {
  add_game("alpha");
  const fs::path source = data() / "Games" / "alpha";
  // Every part of this journal fits except the root. With the game recorded at its old folder and
  // copying set, a recorded root would have its target folder removed, as in the "copy placed, not
  // recorded" row above.
  MoveJournal journal{"alpha", source, target("alpha", "ailleurs"),
                      target("alpha", "ailleurs").parent_path() / "alpha.copie-5", true};
  write_file_making_folders(journal.to / "precious.txt", "keep");
  ASSERT_TRUE(write_move_journal(data(), journal).ok());
  replay_at_next_start();
  EXPECT_EQ(read_file(journal.to / "precious.txt"), "keep");
  EXPECT_FALSE(fs::exists(move_journal_file(data())));
  // The empty list skips the search for leftover copies, since the move folder "new" plays no part
  // in this test.
  expect_games_whole({});
}

// The next start settles what a crash left, before it touches any library folder.
TEST(MoveOpeningTest, OpeningSettlesAMoveCutShort) {
  // Not opened yet: the files are laid out first, so that the opening itself has to find and
  // settle them.
  EngineFixture fx;
  const fs::path source = fx.data_dir() / "Games" / "alpha";
  const fs::path target = fx.dir().path() / "new" / "QUELMORIA" / "Games" / "alpha";
  Tree tree = make_game_files(source, "alpha");
  LibraryState library;
  InstalledGame game = installed_game("alpha", 1);
  game.install_dir = source;
  library.games["alpha"] = game;
  // Both roots are listed, as a real move would have left them. Without the second one the journal
  // would be dropped and the game would stay at the target, away from its record.
  library.roots = {fx.data_dir(), target.parent_path().parent_path()};
  ASSERT_TRUE(save_json(library_file(fx.data_dir()), library_to_json(library)).ok());
  // Renamed on the same volume, then the crash: library.json still names the old folder.
  fs::create_directories(target.parent_path());
  fs::rename(source, target);
  ASSERT_TRUE(
      write_move_journal(fx.data_dir(), MoveJournal{"alpha", source, target, target.string() + ".copie-9", false})
          .ok());

  // No explicit replay here, unlike the tests above: opening the engine must run it, and the
  // memory loaded must name the folder the game was put back in.
  Engine& engine = fx.open();
  EXPECT_EQ(tree_of(source), tree);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(move_journal_file(fx.data_dir())));
  EXPECT_EQ(engine.lock()->library.games.at("alpha").install_dir, source);
}

// While a move runs, nothing may write into the library or run from it: requests made from
// the move's own progress event (delivered with the engine lock released) are refused.
TEST(MoveBusyTest, WhileMovingInstallsLaunchesUninstallsAndMovesAreBusy) {
  testing::TempDir dir;
  // The sink has to exist before the engine it calls into, so it captures this pointer, which is
  // set once the engine is open and before the move sends its first event.
  Engine* engine = nullptr;
  std::vector<std::string> answers;
  auto sink = [&](EngineEvent event) {
    auto* move = std::get_if<EngineEvent::LibraryMove>(&event.value);
    // Skips the final event. With one game installed that leaves a single progress event, hence
    // exactly four answers.
    if (move == nullptr || json_get(move->progress, "finished")->as_bool()) return;
    answers.push_back(core_error_display(request_install(*engine, "beta").error()));
    answers.push_back(core_error_display(launch_game_blocking(*engine, "alpha").error()));
    answers.push_back(core_error_display(uninstall_game_blocking(*engine, "alpha").error()));
    answers.push_back(core_error_display(move_library_blocking(*engine, dir.path() / "second", true).error()));
  };
  EngineConfig config;
  config.data_dir = dir.path() / "data";
  config.start_worker = config.start_catalog = config.start_watcher = false;
  EngineHandle handle = engine_testing::open_engine(config, nullptr, sink);
  engine = handle.get();
  const fs::path source = config.data_dir / "Games" / "alpha";
  Tree tree = make_game_files(source, "alpha");
  {
    EngineLock lock(*engine);
    InstalledGame game = installed_game("alpha", 1);
    game.install_dir = source;
    lock->library.games["alpha"] = game;
    // Beta is in the catalog, so its install would otherwise be possible, and the refusal can be
    // put down to the move.
    lock->catalog = make_catalog({{"alpha", 2, {}}, {"beta", 1, {}}});
  }
  ASSERT_TRUE(move_library_blocking(*engine, dir.path() / "new", true).ok());
  const std::string busy = "busy : une opération est en cours pour ce jeu";
  // The first three share the text for a busy game; a second move gets the one that asks to wait
  // for the downloads.
  EXPECT_EQ(answers, (std::vector<std::string>{busy, busy, busy, "busy : attendez la fin des téléchargements"}));
  EXPECT_EQ(tree_of(dir.path() / "new" / "QUELMORIA" / "Games" / "alpha"), tree);
  EXPECT_TRUE(engine->lock()->tasks.empty());
  handle->shutdown();
  EXPECT_TRUE(handle->wait_threads_for_testing(std::chrono::seconds(5)));
}

// Across a real volume boundary, a tmpfs mounted in a private mount namespace (in a child): the
// links a game made in its own folder come along as links with their text, and a FIFO, which
// no copy can make again, stops the move with that game whole in its old place.
TEST_F(MoveTest, AcrossAMountedVolumeLinksComeAlongAndSpecialFilesStopTheMove) {
  add_game("alpha");
  add_game("beta");
  const fs::path alpha = data() / "Games" / "alpha";
  // Three kinds of link: to a folder, to a file through a relative path, and one that leads
  // nowhere. The last shows that a link's text is copied without following it.
  const std::map<std::string, std::string> links = {
      {"saves/current", "slot1"}, {"autoload.sav", "saves/slot1/auto.sav"}, {"dangling", "/nowhere/at/all"}};
  write_file_making_folders(alpha / "saves" / "slot1" / "auto.sav", "progress");
  for (const auto& [link, text] : links) fs::create_symlink(text, alpha / link);
  // Beta comes after alpha, so the move completes one game before it meets the pipe and stops.
  ASSERT_EQ(::mkfifo((data() / "Games" / "beta" / "pipe").c_str(), 0644), 0);
  const fs::path volume = fx_->dir().path() / "volume";
  fs::create_directories(volume);

  // This runs in a child, where a gtest failure would not reach the parent. Problems are gathered
  // into a string and handed back instead, and an empty string means that the checks passed. What
  // the move changes in the engine's memory is checked in here for the same reason.
  auto outcome = testing::in_private_mount_namespace([&]() -> std::string {
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=8m") != 0) return "mount: errno " + std::to_string(errno);
    std::string failures;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) failures += what + "; ";
    };
    Result<SettingsView> moved = move_library_blocking(engine(), volume, true);
    check(!moved.ok() && core_error_display(moved.error()) ==
                             "io : copie du jeu vers le nouveau dossier : fichier spécial (tube, socket ou "
                             "périphérique) impossible à copier : « pipe »",
          "move: " + (moved.ok() ? std::string("ok") : core_error_display(moved.error())));

    const fs::path games = volume / "QUELMORIA" / "Games";
    check(recorded("alpha") == games / "alpha", "alpha not recorded on the volume");
    for (const auto& [link, text] : links) {
      // With an error code, read_symlink returns an empty path instead of throwing, so a missing
      // link or a plain file in its place counts as a mismatch.
      std::error_code ec;
      check(fs::read_symlink(games / "alpha" / link, ec) == text, "link " + link + " not carried as it was");
    }
    check(read_file(games / "alpha" / "saves" / "slot1" / "auto.sav") == "progress", "save not copied");
    check(!fs::exists(fs::symlink_status(alpha)), "alpha's old folder left");

    check(recorded("beta") == data() / "Games" / "beta", "beta not kept in its place");
    check(fs::is_fifo(data() / "Games" / "beta" / "pipe"), "beta's FIFO gone");
    check(read_file(data() / "Games" / "beta" / "game.exe") == "MZbeta", "beta's files gone");
    // Alpha must be the only entry, which rules out both a folder for beta and a half-made
    // ".copie-" of it.
    for (const auto& entry : fs::directory_iterator(games)) {
      check(entry.path().filename() == "alpha", "left on the volume: " + entry.path().filename().string());
    }
    check(!fs::exists(move_journal_file(data())), "journal left");
    check(disk_library().games.at("beta").install_dir == data() / "Games" / "beta", "library.json moved beta");
    return failures;
  });
  // No result means that the namespace could not be set up, and the test is skipped. A mount that
  // fails inside it comes back as text and fails the test.
  if (!outcome) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(*outcome, "");
}

// A real second volume when the machine has one: /dev/shm is a tmpfs on most Linux systems.
TEST_F(MoveTest, AcrossTwoRealVolumes) {
  struct stat here {
  }, shm{};
  // Two paths are on different volumes when their st_dev values differ. On the same one the rename
  // would simply work and the copy would not be tested, so the test is skipped.
  if (::stat(fx_->dir().path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second volume";
  }
  // /dev/shm is shared by the whole machine, so the process id keeps test processes running at the
  // same time apart.
  const fs::path other = fs::path("/dev/shm") / ("qm-move-test-" + std::to_string(::getpid()));
  // The folder lies outside the fixture's temporary folder, which does not clean it up. A
  // destructor does it even when an ASSERT leaves the test early.
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{other};
  add_game("alpha");
  ASSERT_TRUE(move_library_blocking(engine(), other, true).ok());
  EXPECT_EQ(recorded("alpha"), other / "QUELMORIA" / "Games" / "alpha");
  EXPECT_EQ(tree_of(recorded("alpha")), trees_["alpha"]);
  EXPECT_FALSE(fs::exists(data() / "Games" / "alpha"));
  EXPECT_EQ(disk_library().games.at("alpha").install_dir, recorded("alpha"));
  EXPECT_FALSE(fs::exists(move_journal_file(data())));
}

}  // namespace
}  // namespace qm
