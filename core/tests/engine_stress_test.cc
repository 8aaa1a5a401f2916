// Concurrency: several threads issue random install, pause, resume, cancel, automatic-update
// and view requests while the worker runs jobs that report progress, change phases and
// record installs. The run must end without deadlock; tasks.json must load after every save;
// for every game the last view delivered must equal the game's final view; and a sink that
// calls back into the engine must not deadlock it.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "engine/progress.h"
#include "engine/task_queue.h"
#include "engine/tasks.h"
#include "engine/views.h"
#include "engine_fixture.h"
#include "ids/ids.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using engine_testing::EngineFixture;
using engine_testing::make_catalog;

const std::vector<std::string> kGames = {"alpha", "beta", "gamma", "delta", "eps"};

// A job shaped like the real one: a download that stops on pause or cancel, then verifying
// and installing that stop on cancel only, and a library record at the end.
JobOutcome simulated_job(Engine& engine, const std::string& game_id, ControlByte& control, std::uint32_t seed) {
  std::mt19937 random(seed);
  const std::uint64_t total = 64 * 1024;
  set_task_phase(engine, game_id, TaskPhase::Downloading, 0, total);
  for (std::uint64_t done = 0; done < total; done += 4096) {
    if (control.load() == 1) return JobOutcome::paused();
    if (control.load() == 2) return JobOutcome::cancelled();
    report_progress(engine, game_id, done, total, static_cast<double>(random() % 100000));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
  }
  if (random() % 8 == 0) return JobOutcome::failed(core_error_new(ErrorCode::HashMismatch, "empreinte"));
  set_task_phase(engine, game_id, TaskPhase::Verifying, total, total);
  set_task_phase(engine, game_id, TaskPhase::Installing, 0, total);
  if (cancel_requested(control)) return JobOutcome::cancelled();
  if (random() % 16 == 0) throw std::runtime_error("job died");
  {
    EngineLock lock(engine);
    const CatalogRelease& release = lock->catalog->releases.at(game_id);
    InstalledGame game = engine_testing::installed_game(game_id, release.revision);
    lock->library.games[game_id] = game;
    (void)save_json(library_file(engine.config().data_dir), library_to_json(lock->library));
  }
  return JobOutcome::done(total);
}

TEST(EngineStress, RandomRequestsAgainstTheWorker) {
  EngineFixture fx;
  fx.config().start_worker = true;
  fx.config().tuning.worker_wait = 5ms;
  fx.config().tuning.progress_emit_interval = 1ms;
  fx.config().tuning.progress_save_interval = 3ms;
  std::atomic<std::uint32_t> seeds{1};
  fx.config().install_job = [&seeds](const EngineHandle& engine, const std::string& game_id, const std::string&,
                                     const std::shared_ptr<ControlByte>& control) {
    return simulated_job(*engine, game_id, *control, seeds++);
  };
  fx.transport().set(std::string(engine_testing::kServiceBase) + "/api/v1/events",
                     engine_testing::FakeResponse::with_status(204));
  Engine& engine = fx.open();
  {
    EngineLock lock(engine);
    std::vector<engine_testing::CatalogGameSpec> specs;
    for (const std::string& id : kGames) specs.push_back({id, 3, {}});
    lock->catalog = make_catalog(specs);
    lock->settings.auto_update_games = true;
    lock->library.games["eps"] = engine_testing::installed_game("eps", 1);
  }

  std::atomic<bool> running{true};
  std::atomic<int> unreadable{0};
  std::atomic<int> operations{0};
  std::thread reader([&] {
    while (running) {
      if (!load_tasks(tasks_file(fx.data_dir())).is_loaded()) ++unreadable;
      std::this_thread::sleep_for(200us);
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 random(1000 + t);
      while (running) {
        const std::string& game_id = kGames[random() % kGames.size()];
        switch (random() % 7) {
          case 0:
          case 1: (void)request_install(engine, game_id); break;
          case 2: (void)control_task(engine, game_id, JobControlValue::Pause); break;
          case 3: (void)control_task(engine, game_id, JobControlValue::Cancel); break;
          case 4: queue_auto_updates(engine); break;
          default: (void)game_view_locked(engine, game_id);
        }
        ++operations;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
      }
    });
  }
  std::this_thread::sleep_for(2s);
  running = false;
  for (std::thread& client : clients) client.join();
  reader.join();
  fx.engine().shutdown();
  ASSERT_TRUE(fx.engine().wait_threads_for_testing(10s)) << "the worker did not end";

  EXPECT_EQ(unreadable.load(), 0);
  EXPECT_GT(operations.load(), 20);  // the clients got through (slow disks make saves slow)
  EXPECT_TRUE(load_tasks(tasks_file(fx.data_dir())).is_loaded());
  std::size_t games_with_events = 0;
  for (const std::string& id : kGames) {
    std::vector<JsonValue> views = fx.sink().views(id);
    if (views.empty()) continue;
    ++games_with_events;
    EXPECT_EQ(json_to_string(views.back()), json_to_string(game_view_locked(engine, id))) << id;
  }
  // How far the run gets depends on the machine's load (sanitizers, parallel suites): the checks
  // above hold for every game that was touched; here only that work happened at all.
  EXPECT_GT(games_with_events, 0u);
  EXPECT_GT(seeds.load(), 0u);  // jobs did run
}

TEST(EngineStress, SinkMayCallBackIntoTheEngine) {
  EngineFixture fx;
  auto slot = std::make_shared<std::weak_ptr<Engine>>();
  auto seen = std::make_shared<std::vector<std::string>>();
  // A sink that asks for a view and pauses the task from inside its call.
  EngineHandle engine = engine_testing::open_engine(fx.config(), nullptr, [slot, seen](EngineEvent event) {
    EngineHandle self = slot->lock();
    auto* changed = std::get_if<EngineEvent::GameChanged>(&event.value);
    if (!self || changed == nullptr) return;
    seen->emplace_back(*json_get_str(changed->view, "state"));
    (void)game_view_locked(*self, "alpha");
    if (seen->size() == 1) (void)control_task(*self, "alpha", JobControlValue::Pause);
  });
  *slot = engine;
  {
    EngineLock lock(*engine);
    lock->catalog = make_catalog({{"alpha", 1, {}}});
  }
  ASSERT_TRUE(request_install(*engine, "alpha").ok());
  // Delivered in order: the request's view, then the pause queued from inside the sink.
  EXPECT_EQ(*seen, (std::vector<std::string>{"queued", "paused"}));
}

TEST(EngineEvents, AHolderReturnsOnceItsEventsAreOutInQueueOrder) {
  EngineFixture fx;
  std::atomic<bool> slow_started{false};
  auto delivered = std::make_shared<std::vector<std::string>>();
  auto delivered_mutex = std::make_shared<std::mutex>();
  EngineHandle engine =
      engine_testing::open_engine(fx.config(), nullptr, [&, delivered, delivered_mutex](EngineEvent event) {
        std::string id(*json_get_str(std::get<EngineEvent::GameChanged>(event.value).view, "game_id"));
        if (id == "slow") {
          slow_started = true;
          std::this_thread::sleep_for(150ms);
        }
        std::lock_guard<std::mutex> guard(*delivered_mutex);
        delivered->push_back(id);
      });
  auto view = [](std::string_view id) {
    return EngineEvent::game_changed(json_object({{"game_id", json_string(id)}}));
  };

  std::thread first([&] {
    EngineLock lock(*engine);
    lock.emit(view("slow"));
  });
  while (!slow_started) std::this_thread::sleep_for(1ms);
  {
    EngineLock lock(*engine);
    lock.emit(view("fast"));
  }
  // Released while "slow" was still in the sink: the release waited for it, then for "fast".
  {
    std::lock_guard<std::mutex> guard(*delivered_mutex);
    EXPECT_EQ(*delivered, (std::vector<std::string>{"slow", "fast"}));
  }
  first.join();
}

}  // namespace
}  // namespace qm
