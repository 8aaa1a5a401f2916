// Two launchers on one library folder (two data folders naming it), a staged folder that
// changed before the swap, and library subfolders that are links to folders on another disk.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "engine/install_records.h"
#include "engine/root_locks.h"
#include "engine/uninstall.h"
#include "engine/verify.h"
#include "engine_fixture.h"
#include "engine_install_fixture.h"
#include "store/store.h"
#include "support/fault_platform.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

const BuiltRelease& roots_v1() {
  static const BuiltRelease r = build_release(
      star_forge_spec(1, {{"data/readme.txt", "Bienvenue.\n"}, {"data/levels/1.map", std::string(5000, 'a')}}));
  return r;
}
const BuiltRelease& roots_v2() {
  static const BuiltRelease r = build_release(star_forge_spec(
      2, {{"data/readme.txt", "Bienvenue, version 2.\n"}, {"data/levels/1.map", std::string(5000, 'b')}}));
  return r;
}
const Files kTwoSaves = {{"saves/slot1.sav", "partie 1"}, {"saves/slot2.sav", "partie 2"}};

Files with(Files a, const Files& b) {
  a.insert(b.begin(), b.end());
  return a;
}

bool in_staging(const fs::path& path) { return path.native().find("/Games/.staging/") != std::string::npos; }

class LibraryRootsTest : public EngineJobTest {
 public:
  fs::path chosen() const { return tmp_->path() / "shared"; }
  fs::path shared_root() const { return chosen() / "QUELMORIA"; }
  fs::path game() const { return shared_root() / "Games" / "star-forge"; }
  fs::path second_data() const { return tmp_->path() / "data-2"; }

  // A data folder whose settings name the shared library folder.
  static void name_shared_library(const fs::path& data, const fs::path& chosen) {
    Settings settings;
    settings.library_dir = chosen;
    fs::create_directories(data / "Config");
    ASSERT_TRUE(save_json(settings_file(data), settings_to_json(settings)).ok());
  }
  EngineConfig config_for(const fs::path& data) const {
    EngineConfig c = engine_config();
    c.data_dir = data;
    return c;
  }
  // The first launcher, opened as the program opens it, on the shared library.
  void open_first(const std::vector<BuiltRelease>& releases) {
    if (!fs::exists(shared_root())) {
      ASSERT_TRUE(validate_library_dir(std::nullopt, chosen()).ok());
    }
    name_shared_library(data_dir(), chosen());
    engine_ = engine_testing::open_engine(config_for(data_dir()), transport_, events_.sink());
    offer(releases);
  }
  // The second launcher: another data folder naming the same library.
  EngineHandle open_second() {
    name_shared_library(second_data(), chosen());
    return engine_testing::open_engine(config_for(second_data()), transport_, nullptr);
  }
  static void close(EngineHandle& engine) {
    if (!engine) return;
    engine->shutdown();
    (void)engine->wait_threads_for_testing(std::chrono::seconds(10));
    engine.reset();
  }
};

// The second launcher opens while the first is extracting (first install) or carrying the
// player's saves (update). It leaves the first one's staging alone, its own jobs on that
// library are busy with a text that says why, and the first one's job ends with every file.
TEST_F(LibraryRootsTest, ASecondLauncherOnTheLibraryWaitsForTheFirst) {
  struct Case {
    const char* what;
    bool update;
    std::function<bool(Op, const fs::path&)> moment;
  };
  const Case cases[] = {
      {"first install, during extraction", false,
       [](Op op, const fs::path& p) { return op == Op::Write && in_staging(p); }},
      {"update, during the carry of the saves", true,
       [](Op op, const fs::path& p) { return op == Op::HardLink && in_staging(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    open_first({roots_v1(), roots_v2()});
    if (c.update) {
      ASSERT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);
      for (const auto& [name, bytes] : kTwoSaves) {
        fs::create_directories((game() / name).parent_path());
        write_file(game() / name, bytes);
      }
      offer({roots_v2()});
    }

    EngineHandle second;
    std::optional<JobOutcome> second_job;
    Files staged_when_second_opened;
    FaultInjectingPlatform faults(platform::posix());
    OnceBefore hook(c.moment, [&] {
      second = open_second();
      staged_when_second_opened = folder_files(shared_root() / "Games" / ".staging");
      // The second launcher offers the same game, for its own install below.
      EngineLock lock = second->lock();
      lock->catalog = engine_->lock()->catalog;
    });
    faults.set_hook(&hook);
    {
      ScopedPlatform installed(faults);
      const JobOutcome first = run("star-forge", c.update ? TaskKind::Update : TaskKind::Install);
      ASSERT_TRUE(hook.fired());
      EXPECT_EQ(first.kind, JobOutcome::Kind::Done) << outcome_text(first);
    }
    ASSERT_TRUE(second);
    EXPECT_FALSE(staged_when_second_opened.empty()) << "the second launcher emptied the first one's staging";
    const Files expected = c.update ? with(release_files(roots_v2()), kTwoSaves) : release_files(roots_v1());
    EXPECT_EQ(folder_files(game()), expected);

    // The first launcher still holds the library in effect: the second one's job is busy.
    {
      EngineLock lock = second->lock();
      Task task = new_task(lock->catalog->releases.at("star-forge"), TaskKind::Install, false);
      lock->tasks.push_back(task);
      JobControl runner;
      lock->runners.insert_or_assign("star-forge", runner);
    }
    const JobOutcome refused = run_install_job(second, "star-forge", "install", std::make_shared<ControlByte>(0));
    ASSERT_EQ(refused.kind, JobOutcome::Kind::Failed);
    EXPECT_EQ(*refused.error, library_in_use_error());
    EXPECT_EQ(refused.error->message, "un autre QUELMORIA utilise cette bibliothèque");
    EXPECT_EQ(folder_files(game()), expected);
    close(second);
    close(engine_);
    // Once the first launcher is gone, the library is the second one's.
    second = open_second();
    EXPECT_TRUE(second->root_locks().holds(shared_root()));
    close(second);
  }
}

// A staged file gone or changed before the swap: the update fails and the previous version
// stays with the player's saves.
TEST_F(LibraryRootsTest, AStagedFolderThatChangedIsNeverSwappedIn) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& staged)> change;
  };
  const Case cases[] = {
      {"a file removed", [](const fs::path& staged) { fs::remove(staged / "data/levels/1.map"); }},
      {"a file cut short", [](const fs::path& staged) { fs::resize_file(staged / "data/levels/1.map", 10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    open_first({roots_v1()});
    ASSERT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);
    for (const auto& [name, bytes] : kTwoSaves) {
      fs::create_directories((game() / name).parent_path());
      write_file(game() / name, bytes);
    }
    offer({roots_v2()});
    FaultInjectingPlatform faults(platform::posix());
    // The executable's check reads the staged folder once extraction is over.
    OnceBefore hook([](Op op, const fs::path& p) { return op == Op::OpenForRead && in_staging(p); },
                    [&] {
                      for (const auto& entry : fs::directory_iterator(shared_root() / "Games" / ".staging")) {
                        c.change(entry.path());
                      }
                    });
    faults.set_hook(&hook);
    JobOutcome outcome;
    {
      ScopedPlatform installed(faults);
      outcome = run("star-forge", TaskKind::Update);
    }
    ASSERT_TRUE(hook.fired());
    ASSERT_EQ(outcome.kind, JobOutcome::Kind::Failed) << outcome_text(outcome);
    EXPECT_NE(outcome.error->message.find("data/levels/1.map"), std::string::npos) << outcome.error->message;
    EXPECT_EQ(folder_files(game()), with(release_files(roots_v1()), kTwoSaves));
    EXPECT_EQ(library().games.at("star-forge").release_id, roots_v1().spec.release_id);
    EXPECT_TRUE(folder_entries(shared_root() / "Games" / ".staging").empty());
    EXPECT_FALSE(fs::exists(journal("star-forge")));
    close(engine_);
  }
}

// Two launchers used one after the other on a shared library, the same game offered to both:
// the second one never takes the first one's game folder for its own. Its install is refused
// with a text naming the folder, before anything is downloaded or moved; its uninstall and
// verify know no such game. The first one finds its game and the player's saves as it left them.
TEST_F(LibraryRootsTest, AnotherLaunchersGameFolderIsNeverTaken) {
  open_first({roots_v1()});
  ASSERT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);
  for (const auto& [name, bytes] : kTwoSaves) {
    fs::create_directories((game() / name).parent_path());
    write_file(game() / name, bytes);
  }
  const Files first_folder = folder_files(game());
  close(engine_);

  engine_ = open_second();
  offer({roots_v1(), roots_v2()});
  const std::size_t requests = transport_->requests().size();
  const JobOutcome refused = run("star-forge");
  ASSERT_EQ(refused.kind, JobOutcome::Kind::Failed) << outcome_text(refused);
  EXPECT_EQ(*refused.error, foreign_game_folder_error(game()));
  EXPECT_EQ(refused.error->code, ErrorCode::InvalidPath);
  EXPECT_EQ(refused.error->message, "ce dossier de jeu n'a pas été installé par ce QUELMORIA : " + path_text(game()));
  EXPECT_EQ(transport_->requests().size(), requests) << "downloaded for a folder it may not use";
  EXPECT_EQ(folder_files(game()), first_folder);
  EXPECT_TRUE(folder_entries(shared_root() / "Games" / ".staging").empty());
  EXPECT_TRUE(folder_entries(shared_root() / "Games" / ".trash").empty());
  EXPECT_FALSE(library().games.contains("star-forge"));
  for (const Result<GameView>& other :
       {uninstall_game_blocking(*engine_, "star-forge"), verify_game_blocking(*engine_, "star-forge")}) {
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().code, ErrorCode::NotInstalled);
  }
  EXPECT_EQ(folder_files(game()), first_folder);
  close(engine_);

  open_first({roots_v1()});
  EXPECT_EQ(library().games.at("star-forge").install_dir, game());
  EXPECT_FALSE(engine_->lock()->broken.contains("star-forge"));
  EXPECT_EQ(folder_files(game()), first_folder);
  close(engine_);
}

// "Games" and "Downloads" kept on another disk through links the player made: install and
// update go through them, into the real folders.
TEST_F(LibraryRootsTest, LinkedLibraryFoldersWork) {
  const fs::path other = tmp_->path() / "other-disk";
  ASSERT_TRUE(validate_library_dir(std::nullopt, chosen()).ok());
  for (const char* name : {"Games", "Downloads"}) {
    fs::create_directories(other / name);
    fs::create_directory_symlink(other / name, shared_root() / name);
  }
  open_first({roots_v1()});
  ASSERT_EQ(outcome_text(run("star-forge")), outcome_text(JobOutcome::done(roots_v1().archive.size())));
  offer({roots_v2()});
  ASSERT_EQ(outcome_text(run("star-forge", TaskKind::Update)),
            outcome_text(JobOutcome::done(roots_v2().archive.size())));
  EXPECT_EQ(folder_files(other / "Games" / "star-forge"), release_files(roots_v2()));
  EXPECT_TRUE(fs::is_symlink(shared_root() / "Games"));
  EXPECT_TRUE(fs::is_symlink(shared_root() / "Downloads"));
  close(engine_);
}

// A library moved by hand with a link left in its place is the library still.
TEST_F(LibraryRootsTest, ALibraryReachedThroughALinkIsInPlace) {
  open_first({roots_v1()});
  ASSERT_EQ(run("star-forge").kind, JobOutcome::Kind::Done);
  close(engine_);
  const fs::path moved = tmp_->path() / "moved-by-hand";
  fs::rename(shared_root(), moved);
  fs::create_directory_symlink(moved, shared_root());
  open_first({roots_v2()});
  EXPECT_TRUE(engine_->root_locks().holds(shared_root()));
  ASSERT_EQ(run("star-forge", TaskKind::Update).kind, JobOutcome::Kind::Done);
  EXPECT_EQ(folder_files(moved / "Games" / "star-forge"), release_files(roots_v2()));
  close(engine_);
}

// One engine's holds: two spellings of a root, or a link to it, are one root; another
// engine's hold is busy until the last lease and the pin let go; a new pin lets the old root
// go.
TEST(LibraryRootLocksTest, OneLockPerRootAndEngine) {
  TempDir tmp;
  const fs::path a = tmp.path() / "a" / "QUELMORIA";
  const fs::path b = tmp.path() / "b" / "QUELMORIA";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directory_symlink(a, tmp.path() / "link");
  LibraryRootLocks mine;
  LibraryRootLocks other;

  Result<RootLease> first = mine.hold(a);
  ASSERT_TRUE(first.ok());
  Result<RootLease> second = mine.hold(a / "");
  Result<RootLease> through_link = mine.hold(tmp.path() / "link");
  EXPECT_TRUE(second.ok());
  EXPECT_TRUE(through_link.ok());
  Result<RootLease> refused = other.hold(a);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), library_in_use_error());

  first = Result<RootLease>(RootLease());
  second = Result<RootLease>(RootLease());
  EXPECT_TRUE(mine.holds(a));  // the lease through the link still holds it
  through_link = Result<RootLease>(RootLease());
  EXPECT_FALSE(mine.holds(a));
  EXPECT_TRUE(other.hold(a).ok());  // taken and let go again at once

  ASSERT_TRUE(mine.pin(a).ok());
  EXPECT_FALSE(other.hold(a).ok());
  ASSERT_TRUE(mine.pin(b).ok());
  EXPECT_TRUE(other.hold(a).ok());
  EXPECT_FALSE(other.hold(b).ok());
  EXPECT_TRUE(fs::is_regular_file(library_root_lock_file(b)));
}

}  // namespace
}  // namespace qm::testing
