// An engine without threads for the install job's and the download's tests: a data folder in
// a temporary folder, the fake transport serving signed releases, a recording event sink,
// short waits, and a runner entry for the game so that progress and control work as under
// the queue worker.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/catalog_parser.h"
#include "engine/engine.h"
#include "engine/install_job.h"
#include "engine/tasks.h"
#include "support/fake_transport.h"
#include "support/release_builder.h"
#include "support/test_support.h"

namespace qm::testing {

inline constexpr std::string_view kTestOrigin = "https://service.test";

// Every event the engine hands out, in delivery order.
class RecordingSink {
 public:
  EventSink sink() {
    return [this](EngineEvent event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    };
  }
  // The GameChanged views of one game, in order.
  std::vector<JsonValue> views(std::string_view game_id) const {
    std::lock_guard lock(mutex_);
    std::vector<JsonValue> out;
    for (const EngineEvent& e : events_) {
      if (auto* changed = std::get_if<EngineEvent::GameChanged>(&e.value)) {
        if (json_get_str(changed->view, "game_id") == game_id) out.push_back(changed->view);
      }
    }
    return out;
  }
  // The LibraryMove payloads, in order.
  std::vector<JsonValue> library_moves() const {
    std::lock_guard lock(mutex_);
    std::vector<JsonValue> out;
    for (const EngineEvent& e : events_) {
      if (auto* move = std::get_if<EngineEvent::LibraryMove>(&e.value)) out.push_back(move->progress);
    }
    return out;
  }
  // The task phases those views show, repeats folded ("downloading", "verifying", ...).
  std::vector<std::string> phases(std::string_view game_id) const {
    std::vector<std::string> out;
    for (const JsonValue& view : views(game_id)) {
      const JsonValue* task = json_get(view, "task");
      auto phase = task ? json_get_str(*task, "phase") : std::nullopt;
      if (phase && (out.empty() || out.back() != *phase)) out.emplace_back(*phase);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<EngineEvent> events_;
};

// The folder as a map of "/"-separated relative names to bytes (files only).
// The error every job gives when its library's folder is not where it was (a drive unplugged).
inline constexpr std::string_view kLibraryMissing =
    "le dossier de la bibliothèque est introuvable : le disque est-il branché ?";

inline std::map<std::string, std::string> folder_files(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      out[std::filesystem::relative(entry.path(), dir).generic_string()] = read_file(entry.path());
    }
  }
  return out;
}

// Version `revision` of the game "star-forge" ("1.<revision - 1>.0") holding `files`.
inline ReleaseSpec star_forge_spec(std::uint64_t revision, std::vector<std::pair<std::string, std::string>> files) {
  ReleaseSpec spec;
  spec.game_id = "star-forge";
  spec.version = "1." + std::to_string(revision - 1) + ".0";
  spec.revision = revision;
  spec.files = std::move(files);
  return spec;
}

// The files a release installs.
inline std::map<std::string, std::string> release_files(const BuiltRelease& release) {
  std::map<std::string, std::string> out(release.spec.files.begin(), release.spec.files.end());
  out[release.spec.executable] = release.spec.executable_bytes;
  return out;
}

// Entries of a folder (none when it does not exist).
inline std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) out.push_back(entry.path().filename());
  return out;
}

class EngineJobTest : public ::testing::Test {
 public:  // table cases reach the helpers through the fixture
  std::filesystem::path data_dir() const { return tmp_->path() / "data"; }
  // A new data folder, transport and event record, for the next case of a table.
  void reset() {
    engine_.reset();
    tmp_ = std::make_unique<TempDir>();
    transport_ = std::make_shared<FakeTransport>(std::string(kTestOrigin));
    events_.clear();
  }
  // The library root in effect: the data folder (no library folder chosen).
  std::filesystem::path root() const { return data_dir(); }
  std::filesystem::path game_dir(std::string_view id) const { return root() / "Games" / std::string(id); }
  std::filesystem::path partial(const BuiltRelease& r) const {
    return root() / "Downloads" / (r.spec.release_id + ".zip.part");
  }
  std::filesystem::path side_file(const BuiltRelease& r) const {
    return root() / "Downloads" / (r.spec.release_id + ".zip.meta");
  }
  std::filesystem::path journal(std::string_view id) const {
    return data_dir() / "Config" / "journal" / (std::string(id) + ".json");
  }
  std::filesystem::path record(std::string_view id) const {
    return data_dir() / "Config" / "installs" / (std::string(id) + ".json");
  }

  static EngineTuning short_tuning() {
    using std::chrono::milliseconds;
    EngineTuning t;
    t.download_retry_waits = {milliseconds(20), milliseconds(40), milliseconds(60), milliseconds(80), milliseconds(80)};
    t.retry_wait_slice = milliseconds(5);
    t.game_running_poll = milliseconds(5);
    return t;
  }

  // The engine's settings in these suites: this data folder, the fake service, the fixture
  // keys, the fixture's launcher version and waits, and no threads of its own.
  EngineConfig engine_config() const {
    EngineConfig config;
    config.data_dir = data_dir();
    config.service_base = std::string(kTestOrigin);
    config.origin = std::string(kTestOrigin);
    config.launcher_version = launcher_version_;
    config.release_keys = fixture_key_set();
    config.image_url = [](std::string_view id) { return "qmasset://localhost/" + std::string(id); };
    config.tuning = tuning_;
    config.start_worker = config.start_catalog = config.start_watcher = false;
    return config;
  }
  // A fresh engine on `state` with engine_config(), its events going to `sink`.
  void make_engine(EngineState state, EventSink sink) {
    std::filesystem::create_directories(data_dir() / "Config" / "journal");
    std::filesystem::create_directories(data_dir() / "Config" / "installs");
    engine_ = std::make_shared<Engine>(engine_config(), transport_, std::move(sink), std::move(state));
  }
  // A fresh engine whose catalog offers `releases`, each served at its address.
  void open(const std::vector<BuiltRelease>& releases, EngineState state = {}) {
    make_engine(std::move(state), events_.sink());
    offer(releases);
  }

  // Makes `releases` the catalog's current ones and serves their archives.
  void offer(const std::vector<BuiltRelease>& releases) {
    const std::string origin(kTestOrigin);
    auto catalog = parse_catalog(
        catalog_json(releases, origin), [origin](std::string_view a) { return media_url_allowed(origin, a); },
        engine_->config().image_url);
    ASSERT_TRUE(catalog.has_value());
    for (const BuiltRelease& r : releases) {
      transport_->serve_file(r.download_url(origin), r.archive, "\"" + r.archive_sha256.substr(0, 16) + "\"");
    }
    EngineLock lock = engine_->lock();
    lock->catalog = std::move(*catalog);
  }

  // Queues the game's task as the worker would and puts its runner entry in place.
  std::shared_ptr<ControlByte> queue(std::string_view game_id, TaskKind kind) {
    EngineLock lock = engine_->lock();
    EngineState& state = lock.state();
    auto found = state.catalog->releases.find(std::string(game_id));
    if (found != state.catalog->releases.end()) {
      state.tasks.push_back(new_task(found->second, kind, false));
    } else {
      Task task;
      task.game_id = std::string(game_id);
      task.kind = std::string(task_kind_text(kind));
      task.phase = "queued";
      state.tasks.push_back(task);
    }
    JobControl runner;
    runner.last_emit = runner.last_save = engine_->monotonic_now();
    state.runners.insert_or_assign(std::string(game_id), runner);
    return runner.control;
  }

  // Runs the job as the worker does, then takes the task out of the list and drops the runner
  // entry (the worker's bookkeeping), so the next run starts clean.
  JobOutcome run(std::string_view game_id, TaskKind kind = TaskKind::Install) {
    auto control = queue(game_id, kind);
    return finish(game_id, run_install_job(engine_, std::string(game_id), std::string(task_kind_text(kind)), control));
  }
  JobOutcome finish(std::string_view game_id, JobOutcome outcome) {
    EngineLock lock = engine_->lock();
    EngineState& state = lock.state();
    state.runners.erase(std::string(game_id));
    if (outcome.kind != JobOutcome::Kind::Paused) {
      std::erase_if(state.tasks, [&](const Task& t) { return t.game_id == game_id; });
    }
    return outcome;
  }

  LibraryState library() {
    EngineLock lock = engine_->lock();
    return lock->library;
  }

  std::unique_ptr<TempDir> tmp_ = std::make_unique<TempDir>();
  std::string launcher_version_ = "1.4.0";
  EngineTuning tuning_ = short_tuning();
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>(std::string(kTestOrigin));
  RecordingSink events_;
  EngineHandle engine_;
};

inline std::string outcome_text(const JobOutcome& o) {
  switch (o.kind) {
    case JobOutcome::Kind::Done: return "done " + std::to_string(o.archive_size);
    case JobOutcome::Kind::Paused: return "paused";
    case JobOutcome::Kind::Cancelled: return "cancelled";
    case JobOutcome::Kind::Failed: return "failed " + (o.error ? core_error_display(*o.error) : std::string());
  }
  return "?";
}

}  // namespace qm::testing
