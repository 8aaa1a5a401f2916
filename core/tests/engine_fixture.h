// Shared pieces of the engine's suites: a recording event sink, a settable monotonic clock
// and a fixture that opens an engine on a temporary data folder against the fake transport,
// with the timings shortened and the threads the test asks for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog_parser.h"
#include "engine/engine.h"
#include "json/json.h"
#include "support/fake_transport.h"
#include "support/release_builder.h"
#include "support/test_support.h"

namespace qm::engine_testing {

using namespace qm::testing;

inline constexpr std::string_view kServiceBase = "https://service.test";

// Engine::open for a test that needs the engine: a refusal fails the test (and throws, so
// the test stops there).
inline EngineHandle open_engine(EngineConfig config, HttpTransportHandle transport, EventSink sink) {
  Result<EngineHandle> opened = Engine::open(std::move(config), std::move(transport), std::move(sink));
  if (!opened.ok()) ADD_FAILURE() << "Engine::open: " << core_error_display(opened.error());
  return std::move(opened).value();
}

// Keeps every event in delivery order; callable from any thread.
class RecordingSink {
 public:
  EventSink sink() {
    return [this](EngineEvent event) {
      std::lock_guard<std::mutex> guard(mutex_);
      events_.push_back(std::move(event));
      changed_.notify_all();
    };
  }

  std::vector<EngineEvent> events() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.clear();
  }

  // The GameChanged views in order, all games or one game.
  std::vector<JsonValue> views(std::optional<std::string_view> game_id = std::nullopt) const {
    std::vector<JsonValue> out;
    for (const EngineEvent& event : events()) {
      if (auto* changed = std::get_if<EngineEvent::GameChanged>(&event.value)) {
        if (!game_id || json_get_str(changed->view, "game_id") == game_id) out.push_back(changed->view);
      }
    }
    return out;
  }

  // Waits until `done` holds or the time-out passes. `done` runs without the sink's lock (it
  // may read the sink or the engine); it is tried again at each event and every 10 ms.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EngineEvent> events_;
};

// "state" of the last view of a game among the events, or empty.
inline std::string last_state(const RecordingSink& sink, std::string_view game_id) {
  std::vector<JsonValue> views = sink.views(game_id);
  if (views.empty()) return {};
  return std::string(json_get_str(views.back(), "state").value_or(""));
}

inline const JsonValue& member(const JsonValue& value, std::string_view key) {
  static const JsonValue null;
  const JsonValue* found = json_get(value, key);
  return found != nullptr ? *found : null;
}

// Writes a file, creating its missing parent folders first.
inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, bytes);
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
}

// A monotonic clock the test moves by hand.
class ManualClock {
 public:
  MonotonicClock::time_point now() const { return MonotonicClock::time_point(std::chrono::nanoseconds(ticks_.load())); }
  void advance(std::chrono::nanoseconds by) { ticks_ += by.count(); }
  std::function<MonotonicClock::time_point()> function() {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> ticks_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

// A catalog in memory, for tests that set EngineState directly.
struct CatalogGameSpec {
  std::string game_id;
  std::optional<std::uint64_t> revision;  // nothing: the game has no current release
  std::vector<std::uint64_t> revoked{};
  std::uint64_t size = 1000;
};

inline std::string release_id_for(std::string_view game_id, std::uint64_t revision) {
  // 26 characters of the release-id alphabet, distinct per game and revision.
  static const char alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string id(26, '0');
  std::uint64_t h = 1469598103934665603ull;
  for (char c : game_id) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  h ^= revision * 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < id.size(); ++i) {
    id[i] = alphabet[h % 32];
    h = h / 32 + (h % 7) * 1315423911ull + i;
  }
  return id;
}

inline Catalog make_catalog(const std::vector<CatalogGameSpec>& games) {
  Catalog catalog;
  JsonValue list = JsonValue::array();
  for (const CatalogGameSpec& spec : games) {
    catalog.game_ids.push_back(spec.game_id);
    catalog.revoked[spec.game_id] = spec.revoked;
    list.push_element(json_object({{"id", json_string(spec.game_id)}}));
    if (spec.revision) {
      CatalogRelease release;
      release.game_id = spec.game_id;
      release.release_id = release_id_for(spec.game_id, *spec.revision);
      release.version = "1.0." + std::to_string(*spec.revision);
      release.revision = *spec.revision;
      release.size = spec.size;
      release.download_url = std::string(kServiceBase) + "/releases/" + spec.game_id + ".zip";
      catalog.releases[spec.game_id] = release;
    }
  }
  catalog.document = json_object({{"schema", JsonValue::unsigned_int(1)}, {"games", std::move(list)}});
  return catalog;
}

inline InstalledGame installed_game(std::string_view game_id, std::uint64_t revision) {
  InstalledGame game;
  game.game_id = std::string(game_id);
  game.release_id = release_id_for(game_id, revision);
  game.version = "1.0." + std::to_string(revision);
  game.revision = revision;
  game.install_dir = "/library/Games/" + std::string(game_id);
  game.size_bytes = 42;
  game.installed_at = "2026-01-01T00:00:00Z";
  return game;
}

// Opens an engine on a fresh data folder. Threads are off unless the test turns them on;
// timings are short so that threaded tests take milliseconds.
class EngineFixture {
 public:
  EngineFixture() : transport_(std::make_shared<FakeTransport>(std::string(kServiceBase))) {
    config_.data_dir = dir_.path() / "data";
    config_.service_base = std::string(kServiceBase);
    config_.origin = std::string(kServiceBase);
    config_.launcher_version = "1.0.0";
    config_.release_keys = fixture_key_set();
    config_.image_url = [](std::string_view id) { return "qmasset://localhost/" + std::string(id); };
    config_.tuning.worker_wait = std::chrono::milliseconds(50);
    config_.tuning.download_retry_waits = {std::chrono::milliseconds(10)};
    config_.tuning.retry_wait_slice = std::chrono::milliseconds(5);
    config_.tuning.game_running_poll = std::chrono::milliseconds(10);
    config_.tuning.watcher_interval = std::chrono::milliseconds(20);
    config_.start_worker = false;
    config_.start_catalog = false;
    config_.start_watcher = false;
  }

  ~EngineFixture() { close(); }

  EngineConfig& config() { return config_; }
  FakeTransport& transport() { return *transport_; }
  RecordingSink& sink() { return sink_; }
  const TempDir& dir() const { return dir_; }
  const Path& data_dir() const { return config_.data_dir; }

  Engine& open() {
    close();  // one engine per data folder: the previous one goes first
    engine_ = open_engine(config_, transport_, sink_.sink());
    return *engine_;
  }
  Engine& engine() { return *engine_; }
  const EngineHandle& handle() { return engine_; }

  // Stops the engine and waits for its threads, so the test ends with nothing running.
  void close() {
    if (!engine_) return;
    engine_->shutdown();
    EXPECT_TRUE(engine_->wait_threads_for_testing(std::chrono::seconds(20)));
    engine_.reset();
  }

 private:
  TempDir dir_;
  std::shared_ptr<FakeTransport> transport_;
  RecordingSink sink_;
  EngineConfig config_;
  EngineHandle engine_;
};

}  // namespace qm::engine_testing
