// End to end: the engine, its queue worker and catalog thread, the real HTTPS transport and the
// loopback test service serving signed releases. One game goes through an install, an update
// whose transfer breaks and resumes, a pause and a resume, a repair and a cancel; after each
// step the game folder, library.json, tasks.json, the installed-file record and the order of
// the page's events are checked.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "digest/digest.h"
#include "engine/catalog_sync.h"
#include "engine/engine.h"
#include "engine/install_records.h"
#include "engine/task_queue.h"
#include "engine_fixture.h"
#include "engine_install_fixture.h"
#include "ids/ids.h"
#include "net_service_fixture.h"
#include "store/store.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::string_view kGame = "star-forge";

BuiltRelease version(std::uint64_t revision) {
  ReleaseSpec spec;
  spec.game_id = std::string(kGame);
  spec.revision = revision;
  spec.version = "1." + std::to_string(revision) + ".0";
  spec.files = {{"data/pack.bin", noise_bytes(600000, static_cast<std::uint32_t>(revision))},
                {"data/r" + std::to_string(revision) + ".txt", "révision " + std::to_string(revision) + "\n"}};
  return build_release(spec);
}

JsonValue parsed(const std::string& text) {
  auto p = parse_json(text);
  return std::holds_alternative<JsonValue>(p) ? std::get<JsonValue>(p) : JsonValue();
}

class EngineEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    service_ = LoopbackService::launch(served_.path(), &failure);
    ASSERT_NE(service_, nullptr) << failure;
    HttpClientOptions options;
    options.user_agent = user_agent_for_version("1.4.0");
    options.ca_file = service_->ca_file();
    options.idle_timeout = milliseconds(800);
    auto transport = make_http_transport(service_->origin(), options);
    ASSERT_TRUE(transport.ok());
    transport_ = transport.value();

    // No automatic updates: every task here is asked for.
    Settings settings;
    settings.auto_update_games = false;
    ASSERT_TRUE(save_json(settings_file(data_), settings_to_json(settings)).ok());
  }
  void TearDown() override {
    if (engine_) {
      engine_->shutdown();
      EXPECT_TRUE(engine_->wait_threads_for_testing(std::chrono::seconds(10)));
    }
  }

  void open_engine() {
    EngineConfig config;
    config.data_dir = data_;
    config.service_base = service_->origin();
    config.origin = service_->origin();
    config.launcher_version = "1.4.0";
    config.release_keys = fixture_key_set();
    config.image_url = [](std::string_view id) { return "qmasset://localhost/" + std::string(id); };
    config.tuning.download_retry_waits = {milliseconds(100), milliseconds(100), milliseconds(100), milliseconds(100),
                                          milliseconds(100)};
    config.tuning.retry_wait_slice = milliseconds(20);
    config.tuning.worker_wait = milliseconds(200);
    engine_ = engine_testing::open_engine(std::move(config), transport_, events_.sink());
  }

  // Serves `release` as the game's current one and waits until the engine has applied it.
  void publish(const BuiltRelease& release) {
    write_release_fixture(served_.path(), {release}, service_->origin());
    request_catalog_refresh(*engine_);
    ASSERT_TRUE(eventually([&] {
      EngineLock lock = engine_->lock();
      if (!lock->catalog) return false;
      auto found = lock->catalog->releases.find(std::string(kGame));
      return found != lock->catalog->releases.end() && found->second.revision == release.spec.revision;
    })) << "catalog with revision "
        << release.spec.revision << " never applied";
  }

  // Scripts faults for the release's archive (see testing/service/faults.py).
  void script(const BuiltRelease& release, const std::string& faults) {
    const std::string body = R"({"path":"/)" + release.archive_path() + R"(","faults":)" + faults + "}";
    auto posted = transport_->post_json(service_->origin() + "/__control/script", body);
    ASSERT_TRUE(posted.ok() && posted.value() == 204) << body;
  }
  std::vector<JsonValue> archive_requests(const BuiltRelease& release) {
    auto got = transport_->get(service_->origin() + "/__control/requests", std::nullopt, 64u << 20);
    std::vector<JsonValue> out;
    if (!got.ok()) return out;
    const JsonValue all = parsed(got.value().body);
    for (const JsonValue& r : all.as_array()) {
      if (json_get_str(r, "target") == "/" + release.archive_path()) out.push_back(r);
    }
    return out;
  }
  static std::optional<std::string> header(const JsonValue& request, std::string_view name) {
    for (const JsonValue& pair : json_get(request, "headers")->as_array()) {
      std::string key(pair.as_array().at(0).as_string());
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == name) return std::string(pair.as_array().at(1).as_string());
    }
    return std::nullopt;
  }

  template <typename F>
  static bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return done();
  }

  std::string phase() {
    GameView view = game_view_locked(*engine_, kGame);
    const JsonValue* task = json_get(view, "task");
    return task && task->is_object() ? std::string(json_get_str(*task, "phase").value_or("")) : "";
  }
  std::uint64_t bytes_done() {
    GameView view = game_view_locked(*engine_, kGame);
    const JsonValue* task = json_get(view, "task");
    return task && task->is_object() ? json_get(*task, "bytes_done")->as_unsigned() : 0;
  }
  void wait_for_phase(std::string_view wanted) {
    ASSERT_TRUE(eventually([&] { return phase() == wanted; })) << "phase " << phase() << ", wanted " << wanted;
  }
  void request() {
    auto view = request_install(*engine_, kGame);
    ASSERT_TRUE(view.ok()) << view.error().message;
  }

  // Everything on disk and in memory says `release` is installed, and nothing else is left.
  void expect_installed(const BuiltRelease& release) {
    const fs::path root = data_;
    EXPECT_TRUE(folder_files(root / "Games" / std::string(kGame)) == release_files(release));
    auto lib = load_library(library_file(data_));
    ASSERT_TRUE(lib.is_loaded());
    {
      EngineLock lock = engine_->lock();
      EXPECT_EQ(lib.value(), lock->library);  // library.json agrees with memory
      EXPECT_TRUE(lock->tasks.empty());
    }
    const InstalledGame& game = lib.value().games.at(std::string(kGame));
    EXPECT_EQ(game.revision, release.spec.revision);
    EXPECT_EQ(game.archive_sha256, release.archive_sha256);
    auto tasks = load_tasks(tasks_file(data_));
    ASSERT_TRUE(tasks.is_loaded());
    EXPECT_TRUE(tasks.value().empty());
    JsonValue record = parsed(read_file(install_record_file(data_, kGame)));
    EXPECT_EQ(json_get_str(record, "release_id"), release.spec.release_id);
    std::map<std::string, std::string> recorded;
    const auto files = release_files(release);
    for (const JsonValue& item : json_get(record, "files")->as_array()) {
      const std::string name(item.as_array().at(0).as_string());
      ASSERT_TRUE(files.contains(name)) << name;
      EXPECT_EQ(item.as_array().at(2).as_string(), hex_lower(sha256(files.at(name))));
      recorded[name] = files.at(name);
    }
    EXPECT_TRUE(recorded == files);
    EXPECT_TRUE(folder_entries(staging_dir(root)).empty());
    EXPECT_TRUE(folder_entries(trash_dir(root)).empty());
    EXPECT_TRUE(folder_entries(root / "Downloads").empty());
    EXPECT_FALSE(fs::exists(journal_file(data_, kGame)));
  }
  // The phases the page saw since the last call, repeats folded, and the last view delivered
  // is the game's view now.
  // (Events leave after the engine lock is released, so the last one may still be on its way
  // when the state already shows the end: wait for it.)
  std::vector<std::string> phases_seen() {
    EXPECT_TRUE(eventually([&] {
      auto views = events_.views(kGame);
      return !views.empty() && json_to_string(views.back()) == json_to_string(game_view_locked(*engine_, kGame));
    })) << "the last view delivered is not the game's view";
    std::vector<std::string> out = events_.phases(kGame);
    events_.clear();
    return out;
  }

  TempDir served_;
  TempDir home_;
  fs::path data_ = home_.path() / "data";
  std::unique_ptr<LoopbackService> service_;
  HttpTransportHandle transport_;
  RecordingSink events_;
  EngineHandle engine_;
};

TEST_F(EngineEndToEnd, InstallUpdatePauseResumeRepairAndCancelRealReleases) {
  using Phases = std::vector<std::string>;
  const BuiltRelease v1 = version(1);
  write_release_fixture(served_.path(), {v1}, service_->origin());
  open_engine();
  publish(v1);
  events_.clear();

  // Install.
  request();
  wait_for_phase("completed");
  expect_installed(v1);
  EXPECT_EQ(phases_seen(), (Phases{"queued", "downloading", "verifying", "installing", "completed"}));

  // Update whose transfer breaks: resumed from where it stopped, guarded by the entity tag.
  const BuiltRelease v2 = version(2);
  publish(v2);
  script(v2, R"([{"drop_after": 250000}])");
  events_.clear();
  request();
  wait_for_phase("completed");
  expect_installed(v2);
  EXPECT_EQ(phases_seen(), (Phases{"queued", "downloading", "verifying", "installing", "completed"}));
  {
    auto sent = archive_requests(v2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(header(sent[0], "range"));
    EXPECT_EQ(header(sent[1], "range"), "bytes=250000-");
    EXPECT_TRUE(header(sent[1], "if-range").has_value());
  }

  // Pause while the transfer is stalled, then resume: the second request asks for the rest.
  const BuiltRelease v3 = version(3);
  publish(v3);
  script(v3, R"([{"stall_after": 300000, "seconds": 5}])");
  events_.clear();
  request();
  ASSERT_TRUE(eventually([&] { return bytes_done() >= 300000; }));
  ASSERT_TRUE(control_task(*engine_, kGame, JobControlValue::Pause).ok());
  wait_for_phase("paused");
  EXPECT_EQ(fs::file_size(data_ / "Downloads" / (v3.spec.release_id + ".zip.part")), 300000u);
  EXPECT_TRUE(folder_files(data_ / "Games" / std::string(kGame)) == release_files(v2));
  EXPECT_EQ(load_tasks(tasks_file(data_)).value().at(0).phase, "paused");
  EXPECT_EQ(phases_seen(), (Phases{"queued", "downloading", "paused"}));
  request();
  wait_for_phase("completed");
  expect_installed(v3);
  EXPECT_EQ(phases_seen(), (Phases{"queued", "downloading", "verifying", "installing", "completed"}));
  {
    auto sent = archive_requests(v3);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(header(sent.back(), "range"), "bytes=300000-");
  }

  // Repair of a damaged game: every file comes back.
  write_file(data_ / "Games" / std::string(kGame) / "data/pack.bin", "abîmé");
  {
    EngineLock lock = engine_->lock();
    lock->broken.insert(std::string(kGame));
  }
  request();
  wait_for_phase("completed");
  expect_installed(v3);
  EXPECT_EQ(json_get_str(*json_get(game_view_locked(*engine_, kGame), "task"), "kind"), "repair");
  phases_seen();

  // Cancel during a stalled transfer: the partial download goes, the installed version stays.
  const BuiltRelease v4 = version(4);
  publish(v4);
  script(v4, R"([{"stall_after": 200000, "seconds": 5}])");
  events_.clear();
  request();
  ASSERT_TRUE(eventually([&] { return bytes_done() >= 200000; }));
  ASSERT_TRUE(control_task(*engine_, kGame, JobControlValue::Cancel).ok());
  wait_for_phase("cancelled");
  EXPECT_EQ(phases_seen(), (Phases{"queued", "downloading", "cancelled"}));
  expect_installed(v3);
}

}  // namespace
}  // namespace qm::testing
