// The engine's opening: folders, the three state files with their ".bak" copies and
// quarantine, the task reset, the library root, and the three named threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/tasks.h"
#include "engine_fixture.h"
#include "support/fault_platform.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine_testing::EngineFixture;
using testing::FaultInjectingPlatform;
using testing::Op;
using testing::ScopedPlatform;

// Lists /proc/self/task, which has one entry per live thread, and reads each thread's name from
// its comm file. A thread that ends between the listing and the read leaves an empty name in the
// set, which doesn't matter to callers that look for particular names.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

// The marker must follow the prefix directly, so "tasks.json" does not count a set-aside
// "tasks.json.bak", whose name goes on with ".bak" before ".corrompu-". The two can therefore be
// counted apart in the same folder.
std::vector<std::string> quarantined(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(std::string(prefix) + ".corrompu-", 0) == 0) names.push_back(name);
  }
  return names;
}

TEST(EngineOpen, FreshDataFolderGetsItsFoldersAndDefaults) {
  EngineFixture fx;
  // Installed before the opening so that anything logged while the folders and state files are
  // handled is caught.
  engine_testing::LogCapture logs;
  Engine& engine = fx.open();
  for (const char* sub : {"Config", "Cache", "Cache/images", "Logs", "Config/installs", "Config/journal"}) {
    EXPECT_TRUE(fs::is_directory(fx.data_dir() / sub)) << sub;
  }
  // Absent state files are the normal first start, not damage, so nothing may be logged about
  // them.
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(engine_testing::read_file(tasks_file(fx.data_dir())), "[]\n");
  EXPECT_FALSE(fs::exists(library_file(fx.data_dir())));  // the root added in memory only
  EngineLock lock(engine);
  EXPECT_EQ(lock->settings, Settings::defaults());
  EXPECT_EQ(lock->library.roots, (std::vector<Path>{fx.data_dir()}));
  EXPECT_FALSE(lock->catalog);
  EXPECT_FALSE(lock->online || lock->moving || lock->stop);
}

TEST(EngineOpen, StateFilesFallBackToTheirCopyOrAreSetAside) {
  EngineFixture fx;
  const fs::path config = fx.data_dir() / "Config";
  Settings chosen;
  chosen.language = "en";
  chosen.auto_update_games = false;
  // Only the copy exists here, with no settings.json beside it; the settings must come from the
  // copy.
  engine_testing::put_file(config / "settings.json.bak", json_to_string(settings_to_json(chosen), true));
  engine_testing::put_file(config / "library.json", "{ not json");
  engine_testing::put_file(config / "tasks.json", "[1,2");
  // Valid JSON, but a string where a list of tasks belongs. With the truncated "[1,2" as the main
  // file, both the main file and its copy are unusable, and the task list has to start empty.
  engine_testing::put_file(config / "tasks.json.bak", "\"also bad\"");

  engine_testing::LogCapture logs;
  Engine& engine = fx.open();
  {
    EngineLock lock(engine);
    EXPECT_EQ(lock->settings, chosen);
    EXPECT_TRUE(lock->library.games.empty());
    EXPECT_TRUE(lock->tasks.empty());
  }
  EXPECT_TRUE(fs::exists(config / "settings.json.bak"));
  // A missing main file is not a damaged one: falling back to the copy sets nothing aside.
  EXPECT_TRUE(quarantined(config, "settings.json").empty());
  EXPECT_TRUE(logs.contains(log::Level::Warn, log::kStore,
                            "état local illisible, mis de côté : " + library_file(fx.data_dir()).string()));
  EXPECT_FALSE(fs::exists(config / "library.json"));
  EXPECT_EQ(quarantined(config, "library.json").size(), 1u);
  EXPECT_EQ(quarantined(config, "tasks.json.bak").size(), 1u);
  // The set-aside tasks file is not overwritten: the fresh list goes to a new tasks.json.
  EXPECT_EQ(quarantined(config, "tasks.json").size(), 1u);
}

TEST(EngineOpen, TasksComeBackResumable) {
  EngineFixture fx;
  // The fixed old timestamp lets the test notice if the opening stamps a task afresh.
  auto task = [](std::string id, std::string phase, bool is_auto) {
    Task t;
    t.game_id = std::move(id);
    t.release_id = engine_testing::release_id_for(t.game_id, 1);
    t.version = "1.0.0";
    t.kind = "install";
    t.phase = std::move(phase);
    t.created_at = t.updated_at = "2026-01-01T00:00:00Z";
    t.is_auto = is_auto;
    return t;
  };
  // The phases cover each outcome of the reset. Interrupted or queued tasks go back to "queued"
  // when automatic (b, d) and to "paused" otherwise (a, c, g). A paused task stays paused even if
  // automatic (e), and a completed one is dropped (f).
  const std::vector<Task> before = {
      task("a", "downloading", false), task("b", "installing", true), task("c", "queued", false),
      task("d", "queued", true),       task("e", "paused", true),     task("f", "completed", false),
      task("g", "verifying", false),
  };
  engine_testing::put_file(tasks_file(fx.data_dir()), json_to_string(tasks_to_json(before), true));
  Engine& engine = fx.open();
  std::vector<std::pair<std::string, std::string>> after;
  {
    EngineLock lock(engine);
    for (const Task& t : lock->tasks) after.emplace_back(t.game_id, t.phase);
    // Task a has just gone from "downloading" to "paused", yet its update time is kept.
    EXPECT_EQ(lock->tasks[0].updated_at, "2026-01-01T00:00:00Z");
  }
  const std::vector<std::pair<std::string, std::string>> expected = {{"a", "paused"}, {"b", "queued"}, {"c", "paused"},
                                                                     {"d", "queued"}, {"e", "paused"}, {"g", "paused"}};
  EXPECT_EQ(after, expected);
  // The reset list is also written back to disk, so the file holds six tasks and not the seven it
  // started with.
  auto saved = load_tasks(tasks_file(fx.data_dir()));
  ASSERT_TRUE(saved.is_loaded());
  EXPECT_EQ(saved.value().size(), expected.size());
}

// The saved figure of a task at its download is up to a few seconds old; after a restart the
// task shows what the resume will keep of its partial archive.
TEST(EngineOpen, TasksAtTheirDownloadShowWhatTheirPartialArchiveHolds) {
  // One saved task with the files found beside it, and the byte count expected after the opening.
  struct Case {
    std::string game_id;
    std::string phase;
    std::uint64_t saved_done;
    std::uint64_t total;
    std::optional<std::uint64_t> partial;  // the partial archive's length, if there is one
    bool tagged;                           // its side file holds an entity tag
    std::uint64_t shown;
  };
  // A partial shorter than the total counts only with an entity tag: 8800 of 20000 shows 8800 when
  // tagged and 0 when not. A full-length one counts even untagged, so 20000 replaces the saved
  // 12000. One longer than the total (25000) or missing gives 0. A task already installing keeps
  // its own figure, 300 of 900, whatever the partial's length.
  const std::vector<Case> cases = {
      {"paused-at-40", "paused", 0, 20000, 8800, true, 8800},
      {"downloading", "downloading", 4000, 20000, 8800, true, 8800},
      {"queued-with-a-partial", "queued", 0, 20000, 3000, true, 3000},
      {"complete", "paused", 12000, 20000, 20000, false, 20000},
      {"untagged-starts-over", "paused", 5000, 20000, 8800, false, 0},
      {"longer-than-the-archive", "paused", 5000, 20000, 25000, true, 0},
      {"partial-gone", "paused", 4000, 20000, std::nullopt, false, 0},
      {"past-its-download", "installing", 300, 900, 20000, true, 300},
  };
  EngineFixture fx;
  std::vector<Task> before;
  for (const Case& c : cases) {
    Task t;
    t.game_id = c.game_id;
    t.release_id = engine_testing::release_id_for(c.game_id, 1);
    t.version = "1.0.0";
    t.kind = "install";
    t.phase = c.phase;
    t.bytes_done = c.saved_done;
    t.bytes_total = c.total;
    t.created_at = t.updated_at = "2026-01-01T00:00:00Z";
    before.push_back(t);
    const fs::path downloads = fx.data_dir() / "Downloads";
    // Only the length matters, so the content is filler.
    if (c.partial) engine_testing::put_file(downloads / (t.release_id + ".zip.part"), std::string(*c.partial, 'z'));
    if (c.tagged) {
      engine_testing::put_file(downloads / (t.release_id + ".zip.meta"),
                               R"({"etag":"\"v1\"","size":)" + std::to_string(c.total) + "}");
    }
  }
  engine_testing::put_file(tasks_file(fx.data_dir()), json_to_string(tasks_to_json(before), true));
  Engine& engine = fx.open();
  std::vector<Task> after;
  {
    EngineLock lock(engine);
    after = lock->tasks;
  }
  // The loop below pairs tasks with cases by index, so a dropped task must stop the test here.
  ASSERT_EQ(after.size(), cases.size());
  auto saved = load_tasks(tasks_file(fx.data_dir()));
  ASSERT_TRUE(saved.is_loaded());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].game_id);
    EXPECT_EQ(after[i].bytes_done, cases[i].shown);
    EXPECT_EQ(after[i].bytes_total, cases[i].total);
    // The corrected figure must reach tasks.json too, not just the list in memory.
    EXPECT_EQ(saved.value()[i].bytes_done, cases[i].shown);
  }
}

TEST(EngineOpen, StartsTheThreeNamedThreadsAndStopsThem) {
  EngineFixture fx;
  // Set before the opening, which is what starts the threads.
  fx.config().start_worker = fx.config().start_catalog = fx.config().start_watcher = true;
  fx.transport().set(std::string(engine_testing::kServiceBase) + "/api/v1/catalog",
                     engine_testing::FakeResponse::with_status(503));
  fx.open();
  // Read straight after the opening with no wait, so each thread must already bear its name when
  // the opening returns.
  std::set<std::string> names = thread_names();
  for (const char* name : {"qm-travail", "qm-catalogue", "qm-jeux"}) EXPECT_TRUE(names.count(name)) << name;
  fx.engine().shutdown();
  EXPECT_TRUE(fx.engine().wait_threads_for_testing(5s));
  // Each thread counts itself out just before it returns: give the last steps a moment.
  auto gone = [] {
    std::set<std::string> left = thread_names();
    return !left.count("qm-travail") && !left.count("qm-catalogue") && !left.count("qm-jeux");
  };
  // Polls for about a second at most, 200 rounds of 5 ms, and ends as soon as the names are gone.
  for (int i = 0; i < 200 && !gone(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(gone());
}

constexpr std::string_view kFolderInUse = "busy : QUELMORIA est déjà ouvert sur ce dossier de données";

// A second engine on a data folder in use, by any spelling of it, is refused before it
// touches anything: the first one's staging (a job extracting there) stays.
TEST(EngineOpen, ASecondEngineOnTheSameDataFolderIsRefusedUntouched) {
  EngineFixture fx;
  fx.open();
  const fs::path staging = fx.data_dir() / "Games" / ".staging" / "star-forge-1";
  // Written after the first opening, because an opening clears the staging folder, as the end of
  // this test shows.
  engine_testing::put_file(staging / "game.exe", "MZ");
  const fs::path link = fx.dir().path() / "link";
  fs::create_directory_symlink(fx.data_dir(), link);
  // The plain path, a symlink to it, a trailing slash, and the symlink followed by "." all lead to
  // one folder; comparing path strings would miss the match.
  for (const fs::path& spelling : {fx.data_dir(), link, fs::path(fx.data_dir().string() + "/"), link / "."}) {
    EngineConfig config = fx.config();
    config.data_dir = spelling;
    Result<EngineHandle> second = Engine::open(config, nullptr, nullptr);
    ASSERT_FALSE(second.ok()) << spelling;
    EXPECT_EQ(core_error_display(second.error()), kFolderInUse) << spelling;
    EXPECT_TRUE(fs::exists(staging / "game.exe")) << spelling;
  }
  fx.close();
  fx.open();  // free again once the first engine is gone
  // The successful reopening removes the staging, which proves that the file survived above
  // because the second engine was refused, not because openings leave it alone.
  EXPECT_FALSE(fs::exists(staging));
}

// Another process holds the folder until it ends, however it ends (here without running a
// single destructor, as a crash would).
TEST(EngineOpen, AnotherProcessHoldsTheDataFolderUntilItEnds) {
  EngineFixture fx;
  // The child reports its result through the first pipe and then waits on the second. Each side
  // closes the ends it does not use: if the child kept its own write end of the second pipe, its
  // read would never see the end of the stream.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // Forked before the parent opens an engine, so the child inherits no running engine and takes
  // the lock itself.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    Result<EngineHandle> opened = Engine::open(fx.config(), nullptr, nullptr);
    const char answer = opened.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    char byte = 0;
    (void)!::read(release[0], &byte, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char answer = 0;
  // Blocks until the child has tried its opening, so the parent's attempt below cannot come first.
  // If the child dies early, the read returns 0 and the test stops instead of hanging.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  Result<EngineHandle> refused = Engine::open(fx.config(), nullptr, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(core_error_display(refused.error()), kFolderInUse);
  ::close(release[1]);
  int status = 0;
  // Waits for the child to be gone before reopening; until then it may still hold the folder.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(ready[0]);
  fx.open();
}

// A lock file that cannot be opened refuses the opening as well: without the lock nothing
// keeps a second engine off the files.
TEST(EngineOpen, ALockThatCannotBeTakenRefusesTheOpening) {
  EngineFixture fx;
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform installed(faults);
  // Every attempt to lock this one file fails with EIO, which is the code 5 in the expected
  // message; the rest goes to the real platform.
  faults.fail_always(Op::LockFile, engine_lock_file(fx.data_dir()), testing::errno_error(EIO));
  Result<EngineHandle> opened = Engine::open(fx.config(), nullptr, nullptr);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(core_error_display(opened.error()), "io : verrou du dossier de données : InputOutputError (code 5)");
  // A fresh opening writes tasks.json, so its absence shows that the refusal came before the state
  // files were touched.
  EXPECT_FALSE(fs::exists(tasks_file(fx.data_dir())));
}

}  // namespace
}  // namespace qm
