// Task requests, pause, cancel and the automatic update pass, without the worker running.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/download.h"
#include "engine/task_queue.h"
#include "engine/tasks.h"
#include "engine/views.h"
#include "engine_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using engine_testing::EngineFixture;
using engine_testing::installed_game;
using engine_testing::make_catalog;
using engine_testing::member;

// The fixture opens a real engine on its own data folder and reads results in three places: the
// task list in memory, the tasks file, and the views collected by the sink. Tests edit engine
// state under an EngineLock held in a small block, and let it go before calling a request or a
// helper such as tasks(), which takes the lock itself.
class RequestsTest : public ::testing::Test {
 protected:
  // The catalog goes straight into memory, so no sync is needed. The revisions matter to the tests
  // below: alpha is offered at 2, beta at 5 and gamma at 1, so a game installed at revision 1 is
  // behind for the first two and current for gamma.
  void SetUp() override {
    fx_.open();
    EngineLock lock(engine());
    lock->catalog = make_catalog({{"alpha", 2, {}}, {"beta", 5, {}}, {"gamma", 1, {}}});
  }
  Engine& engine() { return fx_.engine(); }
  // Returns a copy made while the lock is held, so a test can compare it later without holding the
  // lock. A list taken earlier does not follow later changes.
  std::vector<Task> tasks() {
    EngineLock lock(engine());
    return lock->tasks;
  }
  // Reads the file afresh, which shows what the engine saved and not what it remembers. A file
  // that cannot be loaded fails the test but yields an empty list, so value() is not called on a
  // result that holds none.
  std::vector<Task> saved_tasks() {
    auto saved = load_tasks(tasks_file(fx_.data_dir()));
    EXPECT_TRUE(saved.is_loaded());
    return saved.is_loaded() ? saved.value() : std::vector<Task>{};
  }
  // Path of a download file, named after the release and not the game: the release id for the game
  // and revision, then the extension, such as ".zip.part" or ".zip.meta".
  fs::path partial(std::string_view game_id, int revision, std::string_view ext) {
    return fx_.data_dir() / "Downloads" / (engine_testing::release_id_for(game_id, revision) + std::string(ext));
  }

  EngineFixture fx_;
};

// Each row is refused for one reason, and the whole error is compared, code and message. After all
// of them the task list must still be empty and the sink must have received nothing.
TEST_F(RequestsTest, RefusalsLeaveEverythingUnchanged) {
  {
    EngineLock lock(engine());
    // alpha has to be both installed and running to be refused; the next test shows that running
    // alone does not block an install.
    lock->library.games["alpha"] = installed_game("alpha", 1);
    lock->running["alpha"] = RunningGame{};
    // The list {5} contains the revision the catalog offers for beta, which is what makes the
    // request fail as revoked.
    lock->library.security["beta"] = GameSecurity{"beta", 0, "", {5}};
    // The catalog stays but has no release for gamma, so gamma must get the same answer as an id
    // the catalog never had.
    lock->catalog->releases.erase("gamma");
  }
  struct Row {
    std::string game_id;
    CoreError error;
  };
  const std::vector<Row> rows = {
      {"../etc", core_error_new(ErrorCode::InvalidPath, "identifiant de jeu invalide")},
      {"alpha", core_error_new(ErrorCode::GameRunning, "le jeu est en cours d'exécution")},
      {"beta", core_error_new(ErrorCode::Revoked, "cette version a été retirée pour raison de sécurité")},
      {"gamma", core_error_new(ErrorCode::Server, "aucune version disponible pour ce jeu")},
      {"unknown", core_error_new(ErrorCode::Server, "aucune version disponible pour ce jeu")},
  };
  // Emptied here so that the size check after the loop counts only what the refusals emitted.
  fx_.sink().clear();
  for (const Row& row : rows) {
    Result<GameView> result = request_install(engine(), row.game_id);
    ASSERT_FALSE(result.ok()) << row.game_id;
    EXPECT_EQ(result.error(), row.error) << row.game_id;
  }
  EXPECT_TRUE(tasks().empty());
  EXPECT_EQ(fx_.sink().size(), 0u);

  // Without a catalog at all.
  {
    EngineLock lock(engine());
    lock->catalog.reset();
  }
  // beta still has its revocation record, yet the answer is now Server: with no catalog there is
  // no release to hold against that record.
  EXPECT_EQ(request_install(engine(), "beta").error().code, ErrorCode::Server);
  // Pause and cancel check the identifier too, and refuse a malformed one instead of treating it
  // as a game without a task.
  for (JobControlValue value : {JobControlValue::Pause, JobControlValue::Cancel}) {
    EXPECT_EQ(control_task(engine(), "Bad Id", value).error().code, ErrorCode::InvalidPath);
  }
}

// The caller does not choose the kind: alpha is not installed and gets "install", beta is at
// revision 1 against 5 and gets "update", and gamma is marked broken and gets "repair".
TEST_F(RequestsTest, KindFollowsTheLibraryAndARequestReplacesTheLastOutcome) {
  {
    EngineLock lock(engine());
    lock->library.games["beta"] = installed_game("beta", 1);
    lock->library.games["gamma"] = installed_game("gamma", 1);
    // gamma is installed at the very revision the catalog offers, so this mark is the only thing
    // that can turn its request into a repair.
    lock->broken.insert("gamma");
    // A failed outcome left by an earlier attempt. The new request must erase it, which the last
    // line of the test checks.
    Task failed = new_task(lock->catalog->releases.at("alpha"), TaskKind::Install, false);
    failed.phase = "failed";
    lock->outcomes["alpha"] = failed;
    // A running game that is not installed does not block its install.
    lock->running["alpha"] = RunningGame{};
  }
  for (const char* id : {"alpha", "beta", "gamma"}) {
    Result<GameView> view = request_install(engine(), id);
    ASSERT_TRUE(view.ok()) << id;
    EXPECT_EQ(*json_get_str(view.value(), "state"), "queued");
    // The view handed to the caller and the last one emitted for the game must be identical, so
    // both show the same state.
    EXPECT_EQ(fx_.sink().views(id).back(), view.value());
  }
  // Tasks stand in the order they were requested, which lets the kinds be checked by index.
  std::vector<Task> list = tasks();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].kind, "install");
  EXPECT_EQ(list[1].kind, "update");
  EXPECT_EQ(list[2].kind, "repair");
  EXPECT_FALSE(list[0].is_auto);
  EXPECT_EQ(saved_tasks(), list);
  // Taken only now, because tasks() above needs the lock for itself.
  EngineLock lock(engine());
  EXPECT_EQ(lock->outcomes.count("alpha"), 0u);
}

// One game has at most one task here. The second request for alpha adds nothing, and a request on
// the paused task puts it back to "queued" at index 0, ahead of beta, and not at the end of the
// list.
TEST_F(RequestsTest, SecondRequestKeepsTheTaskAndAPausedOneResumesInPlace) {
  ASSERT_TRUE(request_install(engine(), "alpha").ok());
  ASSERT_TRUE(request_install(engine(), "beta").ok());
  ASSERT_TRUE(request_install(engine(), "alpha").ok());
  ASSERT_EQ(tasks().size(), 2u);

  ASSERT_TRUE(control_task(engine(), "alpha", JobControlValue::Pause).ok());
  {
    EngineLock lock(engine());
    // An old time set by hand makes the refresh visible even when the pause and the resume fall
    // within the same second.
    lock->tasks[0].updated_at = "2000-01-01T00:00:00Z";
  }
  Result<GameView> resumed = request_install(engine(), "alpha");
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(*json_get_str(resumed.value(), "state"), "queued");
  std::vector<Task> list = tasks();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].game_id, "alpha");
  EXPECT_EQ(list[0].phase, "queued");
  EXPECT_NE(list[0].updated_at, "2000-01-01T00:00:00Z");
}

// With no runner for the game, control_task changes the task itself: a pause is saved at once, and
// a cancel removes the task from memory and file along with its partial download.
TEST_F(RequestsTest, PauseAndCancelOfAWaitingTask) {
  ASSERT_TRUE(request_install(engine(), "alpha").ok());
  // Kept to show that a pause leaves updated_at alone, unlike the resume in the previous test,
  // which renews it.
  std::string updated = tasks()[0].updated_at;
  Result<GameView> paused = control_task(engine(), "alpha", JobControlValue::Pause);
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(*json_get_str(paused.value(), "state"), "paused");
  EXPECT_EQ(tasks()[0].updated_at, updated);
  EXPECT_EQ(saved_tasks()[0].phase, "paused");

  // Revision 2 is the one the catalog offers for alpha, so these names belong to the release being
  // cancelled.
  engine_testing::put_file(partial("alpha", 2, ".zip.part"), "abc");
  engine_testing::put_file(partial("alpha", 2, ".zip.meta"), "{}");
  Result<GameView> cancelled = control_task(engine(), "alpha", JobControlValue::Cancel);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*json_get_str(cancelled.value(), "state"), "not_installed");
  // The task has left the list, but the view still carries it with the phase "cancelled", so the
  // interface can show how it ended.
  EXPECT_EQ(*json_get_str(member(cancelled.value(), "task"), "phase"), "cancelled");
  EXPECT_TRUE(tasks().empty());
  EXPECT_TRUE(saved_tasks().empty());
  EXPECT_FALSE(fs::exists(partial("alpha", 2, ".zip.part")));
  EXPECT_FALSE(fs::exists(partial("alpha", 2, ".zip.meta")));
  EXPECT_EQ(fx_.sink().views("alpha").back(), cancelled.value());

  // Nothing to pause or cancel: the view comes back, nothing is written or emitted.
  fs::remove(tasks_file(fx_.data_dir()));
  // With the tasks file removed and the sink emptied, any write or event from the next call would
  // show.
  fx_.sink().clear();
  Result<GameView> none = control_task(engine(), "alpha", JobControlValue::Cancel);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), cancelled.value());
  EXPECT_FALSE(fs::exists(tasks_file(fx_.data_dir())));
  EXPECT_EQ(fx_.sink().size(), 0u);
}

// Once a runner is registered, the job owns its task: control_task only stores the request in the
// shared byte, 1 for pause and 2 for cancel. The phase and the view stay at "downloading" until
// the job itself acts.
TEST_F(RequestsTest, ControlOfARunningJobOnlyWritesItsControlByte) {
  ASSERT_TRUE(request_install(engine(), "alpha").ok());
  // Shared between the test and the runner entry, so the test can read what control_task wrote.
  auto control = std::make_shared<ControlByte>(0);
  {
    EngineLock lock(engine());
    lock->tasks[0].phase = "downloading";
    JobControl runner;
    runner.control = control;
    lock->runners["alpha"] = runner;
  }
  Result<GameView> view = control_task(engine(), "alpha", JobControlValue::Pause);
  EXPECT_EQ(control->load(), 1);
  EXPECT_EQ(*json_get_str(view.value(), "state"), "downloading");
  view = control_task(engine(), "alpha", JobControlValue::Cancel);
  // The cancel replaces the pause still waiting in the byte; the two are not added or queued.
  EXPECT_EQ(control->load(), 2);
  ASSERT_EQ(tasks().size(), 1u);
  EXPECT_EQ(tasks()[0].phase, "downloading");
}

// Six installed games, of which only alpha and zed qualify. The pass is run with the setting off,
// then on, then on again with nothing left to add.
TEST_F(RequestsTest, AutomaticUpdatesForNewerUnrevokedReleasesOnly) {
  {
    EngineLock lock(engine());
    lock->catalog = make_catalog({{"alpha", 2, {}}, {"beta", 5, {}}, {"delta", 3, {}}, {"eps", 4, {}}, {"zed", 9, {}}});
    lock->library.games["zed"] = installed_game("zed", 1);      // newer: queued
    lock->library.games["alpha"] = installed_game("alpha", 1);  // newer: queued, first in id order
    lock->library.games["beta"] = installed_game("beta", 5);    // same revision
    lock->library.games["delta"] = installed_game("delta", 1);  // revoked by its record
    // The catalog offers delta at 3, and 3 is in this list, so the game is skipped although its
    // installed revision 1 is older.
    lock->library.security["delta"] = GameSecurity{"delta", 0, "", {3}};
    lock->library.games["eps"] = installed_game("eps", 1);    // already has a task
    lock->library.games["gone"] = installed_game("gone", 1);  // no release
    lock->tasks.push_back(new_task(lock->catalog->releases.at("eps"), TaskKind::Update, false));
    lock->settings.auto_update_games = false;
  }
  // Removed so that a save by the pass shows as the file coming back.
  fs::remove(tasks_file(fx_.data_dir()));
  fx_.sink().clear();
  queue_auto_updates(engine());
  EXPECT_EQ(tasks().size(), 1u);
  EXPECT_FALSE(fs::exists(tasks_file(fx_.data_dir())));
  EXPECT_EQ(fx_.sink().size(), 0u);

  {
    EngineLock lock(engine());
    lock->settings.auto_update_games = true;
  }
  queue_auto_updates(engine());
  std::vector<Task> list = tasks();
  // The eps task that was there already, then the two new ones: existing tasks keep their place
  // and additions go after them.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].game_id, "alpha");
  EXPECT_EQ(list[2].game_id, "zed");
  EXPECT_TRUE(list[1].is_auto && list[2].is_auto);
  EXPECT_EQ(list[1].kind, "update");
  EXPECT_EQ(saved_tasks(), list);
  // One view per task in list order.
  std::vector<std::string> order;
  // The order begins with eps, so the pass emits a view for tasks that were already waiting as
  // well as for those it adds.
  for (const JsonValue& view : fx_.sink().views()) order.emplace_back(*json_get_str(view, "game_id"));
  EXPECT_EQ(order, (std::vector<std::string>{"eps", "alpha", "zed"}));

  // On with nothing to add: still saved.
  fs::remove(tasks_file(fx_.data_dir()));
  queue_auto_updates(engine());
  EXPECT_TRUE(fs::exists(tasks_file(fx_.data_dir())));
  EXPECT_EQ(tasks().size(), 3u);
}

}  // namespace
}  // namespace qm
