// The engine's opening: folders, the three state files with their ".bak" copies and
// quarantine, the task reset, the library root, and the three named threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "engine/tasks.h"
#include "engine_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine_testing::EngineFixture;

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
  engine_testing::LogCapture logs;
  Engine& engine = fx.open();
  for (const char* sub : {"Config", "Cache", "Cache/images", "Logs", "Config/installs", "Config/journal"}) {
    EXPECT_TRUE(fs::is_directory(fx.data_dir() / sub)) << sub;
  }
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
  engine_testing::put_file(config / "settings.json.bak", json_to_string(settings_to_json(chosen), true));
  engine_testing::put_file(config / "library.json", "{ not json");
  engine_testing::put_file(config / "tasks.json", "[1,2");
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
    EXPECT_EQ(lock->tasks[0].updated_at, "2026-01-01T00:00:00Z");
  }
  const std::vector<std::pair<std::string, std::string>> expected = {{"a", "paused"}, {"b", "queued"}, {"c", "paused"},
                                                                     {"d", "queued"}, {"e", "paused"}, {"g", "paused"}};
  EXPECT_EQ(after, expected);
  auto saved = load_tasks(tasks_file(fx.data_dir()));
  ASSERT_TRUE(saved.is_loaded());
  EXPECT_EQ(saved.value().size(), expected.size());
}

TEST(EngineOpen, StartsTheThreeNamedThreadsAndStopsThem) {
  EngineFixture fx;
  fx.config().start_worker = fx.config().start_catalog = fx.config().start_watcher = true;
  fx.transport().set(std::string(engine_testing::kServiceBase) + "/api/v1/catalog",
                     engine_testing::FakeResponse::with_status(503));
  fx.open();
  std::set<std::string> names = thread_names();
  for (const char* name : {"qm-travail", "qm-catalogue", "qm-jeux"}) EXPECT_TRUE(names.count(name)) << name;
  fx.engine().shutdown();
  EXPECT_TRUE(fx.engine().wait_threads_for_testing(5s));
  // Each thread counts itself out just before it returns: give the last steps a moment.
  auto gone = [] {
    std::set<std::string> left = thread_names();
    return !left.count("qm-travail") && !left.count("qm-catalogue") && !left.count("qm-jeux");
  };
  for (int i = 0; i < 200 && !gone(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(gone());
}

}  // namespace
}  // namespace qm
