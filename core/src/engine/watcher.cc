#include "engine/watcher.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "engine/views.h"
#include "fsutil/fsutil.h"
#include "log/log.h"
#include "platform/process.h"

namespace qm {
namespace {

constexpr std::uint64_t kScanEveryPasses = 3;

struct ExitedGame {
  std::string game_id;
  std::optional<std::int32_t> code;
};

// Queues the announcements of the exits (caller holds the lock; the state already shows the
// games out of the running set, so their views are the new ones).
void announce_exits(EngineLock& lock, const std::vector<ExitedGame>& exited) {
  for (const ExitedGame& game : exited) {
    log::info(log::kEngine, game_exited_log_line(game.game_id, game.code));
    lock.emit(EngineEvent::game_exited(game.game_id, game.code));
    lock.emit(EngineEvent::game_changed(game_view(lock.state(), game.game_id)));
  }
}

// Components of a path, or nothing for a path that compares equal to nothing.
using Components = std::vector<std::string>;

bool strictly_inside(const Components& path, const Components& folder) {
  return !folder.empty() && folder.size() < path.size() && std::equal(folder.begin(), folder.end(), path.begin());
}

}  // namespace

std::string game_exited_log_line(std::string_view game_id, std::optional<std::int32_t> code) {
  std::string line = "jeu terminé : ";
  line += game_id;
  line += " (code ";
  line += code ? std::to_string(*code) : std::string("inconnu");
  line += ")";
  return line;
}

bool poll_running_games(Engine& engine) {
  std::vector<ExitedGame> exited;
  {
    EngineLock lock(engine);
    EngineState& state = lock.state();
    if (state.stop) return false;
    for (auto& [game_id, game] : state.running) {
      if (!game.child) continue;
      auto polled = game.child->poll_exit();
      // A failed poll is tried again next pass; a process still running is left alone.
      if (!polled.ok() || !polled.value()) continue;
      exited.push_back({game_id, polled.value()->code});
    }
    for (const ExitedGame& game : exited) state.running.erase(game.game_id);  // releases the process
    announce_exits(lock, exited);
  }
  if (!exited.empty()) engine.notify_worker();
  return true;
}

void scan_running_games(Engine& engine) {
  // The slow part (every process of the machine) runs without the lock.
  std::vector<Components> images;
  for (const platform::ProcessImage& image : platform::current_process_launcher().list_process_images()) {
    if (auto parts = path_components(image.path)) images.push_back(std::move(*parts));
  }

  std::vector<ExitedGame> exited;
  std::vector<std::string> found;
  {
    EngineLock lock(engine);
    EngineState& state = lock.state();
    for (const auto& [game_id, game] : state.library.games) {  // id order
      std::optional<Components> folder = path_components(game.install_dir);
      const bool inside = folder && std::any_of(images.begin(), images.end(), [&](const Components& image) {
                            return strictly_inside(image, *folder);
                          });
      auto entry = state.running.find(game_id);
      if (entry != state.running.end()) {
        // A launched game is tracked by its own process: the poll sees its end.
        if (!entry->second.child && !inside) {
          state.running.erase(entry);
          exited.push_back({game_id, std::nullopt});
        }
      } else if (inside) {
        state.running.emplace(game_id, RunningGame{});
        found.push_back(game_id);
      }
    }
    // A found-running entry of a game that left the library (its folder was uninstalled or
    // moved while one of its programs ran) has no folder to be seen in any more: without this
    // it would show "running" for ever.
    for (auto it = state.running.begin(); it != state.running.end();) {
      if (!it->second.child && state.library.games.count(it->first) == 0) {
        exited.push_back({it->first, std::nullopt});
        it = state.running.erase(it);
      } else {
        ++it;
      }
    }
    announce_exits(lock, exited);
    for (const std::string& game_id : found) lock.emit(EngineEvent::game_changed(game_view(state, game_id)));
  }
  if (!exited.empty()) engine.notify_worker();
}

// The handle is the thread's own reference to the engine, dropped as the loop returns and so
// before the thread reports its end (Engine::start_thread).
// NOLINTNEXTLINE(performance-unnecessary-value-param): by value to own it, see above
void watch_running_games(EngineHandle engine) {
  std::uint64_t passes = 0;
  for (;;) {
    std::this_thread::sleep_for(engine->tuning().watcher_interval);
    if (!poll_running_games(*engine)) return;
    ++passes;
    if (passes % kScanEveryPasses == 0) scan_running_games(*engine);
  }
}

}  // namespace qm
