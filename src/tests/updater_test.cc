// The self-update state machine against the loopback HTTPS service (and, where the service
// cannot show it, the fake transport): check, download with progress, every download refusal,
// install refusals, the install itself with its restart, and a folder that cannot be written.
#include "update/updater.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include "net_service_fixture.h"
#include "support/fake_transport.h"
#include "support/fault_platform.h"
#include "support/test_support.h"
#include "updater_minisign.h"

namespace qm::updater {
namespace {

using qm::testing::FakeResponse;
using qm::testing::FakeTransport;
using qm::testing::MinisignKey;
using qm::testing::pattern;

constexpr std::size_t kInstallerSize = 300'000;  // several chunks
constexpr std::string_view kEndpointPath =
    "/api/v1/launcher/update?target={{target}}&arch={{arch}}&current_version={{current_version}}";

std::string update_document(std::string_view version, std::string_view url, std::string_view signature,
                            std::optional<std::string_view> notes = std::nullopt) {
  nlohmann::json document = {{"version", version}, {"url", url}, {"signature", signature}};
  if (notes) document["notes"] = *notes;
  return document.dump();
}

// What the hooks saw.
struct Recorder {
  std::mutex mutex;
  std::vector<nlohmann::json> emitted;
  InstallBlock block = InstallBlock::None;
  std::vector<std::pair<platform::Path, std::vector<std::string>>> restarts;

  std::vector<std::string> states() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> states;
    for (const auto& snapshot : emitted) states.push_back(snapshot["state"]);
    return states;
  }
  // The states with runs of one state (progress emissions) counted once.
  std::vector<std::string> steps() {
    auto all = states();
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }
};

UpdaterHooks hooks_for(Recorder& recorder, TransportFactory transports) {
  UpdaterHooks hooks;
  hooks.transports = std::move(transports);
  hooks.emit = [&recorder](const nlohmann::json& snapshot) {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.emitted.push_back(snapshot);
  };
  hooks.install_block = [&recorder] { return recorder.block; };
  // Stands for the program's restart, which is scheduled and then replaces the process.
  hooks.restart = [&recorder](const platform::Path& exe, const std::vector<std::string>& args) {
    recorder.restarts.emplace_back(exe, args);
    return Status<CoreError>::success();
  };
  return hooks;
}

class UpdaterServiceTest : public qm::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ASSERT_TRUE(MinisignKey::shared().ok()) << "minisign is needed to sign test updates";
    std::filesystem::create_directories(dir_.path() / "bin");
    qm::testing::write_file(exe_, "old program");
    config_.current_version = "1.0.0";
    config_.endpoint = url(kEndpointPath);
    config_.public_key = MinisignKey::shared().public_key_setting();
    config_.executable = exe_;
    config_.arguments = {exe_.string(), "--minimized"};
  }

  std::unique_ptr<SelfUpdateState> make_state() {
    return std::make_unique<SelfUpdateState>(config_, hooks_for(recorder_, [this](const std::string& origin) {
                                               return make_http_transport(origin, options());
                                             }));
  }

  std::string installer_url() const { return url("/fault/data?size=" + std::to_string(kInstallerSize)); }

  void offer(const std::string& document) {
    auto posted = transport_->post_json(url("/__control/launcher-update"), document);
    ASSERT_TRUE(posted.ok() && posted.value() == 204);
  }
  void offer_signed_update() {
    offer(update_document("1.1.0", installer_url(), MinisignKey::shared().sign(pattern(kInstallerSize)), "Notes"));
  }

  bool requested(std::string_view path_prefix) {
    for (const auto& request : recorded()) {
      if (target_of(request).rfind(path_prefix, 0) == 0) return true;
    }
    return false;
  }

  qm::testing::TempDir dir_;
  platform::Path exe_ = dir_.path() / "bin" / "quelmoria";
  UpdaterConfig config_;
  Recorder recorder_;
  qm::testing::LogCapture logs_;
};

TEST_F(UpdaterServiceTest, NoNewerVersionGoesBackToIdle) {
  struct Case {
    const char* name;
    std::optional<std::string> version;  // none: the service answers 204
  };
  for (const Case& c : {Case{"204", std::nullopt}, Case{"same", "1.0.0"}, Case{"older", "0.9.9"}}) {
    SCOPED_TRACE(c.name);
    recorder_.emitted.clear();
    offer(c.version ? update_document(*c.version, installer_url(), "c2ln") : "");
    auto state = make_state();
    const auto reply = state->updater_check();
    EXPECT_EQ(recorder_.states(), (std::vector<std::string>{"checking", "idle"}));
    EXPECT_EQ(reply["state"], "idle");
    EXPECT_TRUE(reply["version"].is_null());
    EXPECT_FALSE(requested("/fault/data"));
  }
  const auto requests = recorded();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(target_of(requests.front()), "/api/v1/launcher/update?target=linux&arch=x86_64&current_version=1.0.0");
}

TEST_F(UpdaterServiceTest, AnUpdateIsDownloadedWithProgressAndVerified) {
  offer_signed_update();
  auto state = make_state();
  const auto reply = state->updater_check();

  EXPECT_EQ(reply, nlohmann::json({{"blocked_reason", nullptr},
                                   {"current_version", "1.0.0"},
                                   {"error", nullptr},
                                   {"notes", "Notes"},
                                   {"progress", 1.0},
                                   {"state", "ready"},
                                   {"version", "1.1.0"}}));
  EXPECT_EQ(reply.dump().find("blocked_reason"), 2u) << "members sorted by key";
  const auto emitted = recorder_.emitted;
  ASSERT_GE(emitted.size(), 5u);
  EXPECT_EQ(emitted[0]["state"], "checking");
  EXPECT_EQ(emitted[1]["state"], "downloading");
  EXPECT_EQ(emitted[1]["progress"], 0.0);
  EXPECT_EQ(emitted[1]["version"], "1.1.0");
  double previous = 0.0;
  for (std::size_t i = 2; i + 1 < emitted.size(); ++i) {
    EXPECT_EQ(emitted[i]["state"], "downloading");
    const double progress = emitted[i]["progress"];
    EXPECT_GE(progress, previous);
    EXPECT_DOUBLE_EQ(progress, std::round(progress * 100) / 100) << "hundredths";
    previous = progress;
  }
  EXPECT_EQ(previous, 1.0);
  EXPECT_EQ(emitted.back()["state"], "ready");
  EXPECT_TRUE(state->has_pending_update());
  EXPECT_EQ(qm::testing::read_file(update_file_for(exe_)), pattern(kInstallerSize));
  EXPECT_TRUE(logs_.contains(log::Level::Info, kLogTarget, "mise à jour 1.1.0 téléchargée et vérifiée"));

  // A ready update ends the checks until it is installed.
  const auto before = recorded().size();
  recorder_.emitted.clear();
  EXPECT_EQ(state->updater_check()["state"], "ready");
  EXPECT_TRUE(recorder_.emitted.empty());
  EXPECT_EQ(recorded().size(), before);
}

TEST_F(UpdaterServiceTest, CheckFailuresShowTheCheckError) {
  struct Case {
    const char* name;
    std::string document;
    std::optional<std::string> key;
    std::string_view script;  // faults for the endpoint
  };
  const Case cases[] = {
      {"status 500", "", std::nullopt, R"([{"status":500}])"},
      {"not json", "{", std::nullopt, ""},
      {"no signature", R"({"version":"1.1.0","url":"https://x/y"})", std::nullopt, ""},
      {"no entry for this platform",
       R"({"version":"1.1.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", std::nullopt, ""},
      {"unreadable key setting", "", std::string("bm90IGEga2V5"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.emitted.clear();
    offer(c.document);
    if (!c.script.empty()) script("/api/v1/launcher/update", c.script);
    if (c.key) config_.public_key = *c.key;
    auto state = make_state();
    const auto reply = state->updater_check();
    EXPECT_EQ(recorder_.states(), (std::vector<std::string>{"checking", "error"}));
    EXPECT_EQ(reply["error"], kCheckFailedMessage);
    ASSERT_FALSE(logs_.records().empty());
    EXPECT_EQ(logs_.records().back().level, log::Level::Info);
    EXPECT_EQ(logs_.records().back().message.rfind("recherche de mise à jour impossible : ", 0), 0u)
        << logs_.records().back().message;
  }
}

TEST_F(UpdaterServiceTest, RefusedDownloadsLeaveNothingBehind) {
  const std::string good_signature = MinisignKey::shared().sign(pattern(kInstallerSize));
  struct Case {
    const char* name;
    std::string url;
    std::string signature;
    std::uint64_t cap;
    std::string logged;       // part of the warning
    bool fetched;             // the installer address was asked for
    bool unwritable = false;  // the update file cannot be created
  };
  ASSERT_TRUE(MinisignKey::other().ok());
  const std::string http_url = "http://127.0.0.1:" + std::to_string(service_->port()) + "/fault/data?size=10";
  const Case cases[] = {
      {"bad signature", installer_url(), MinisignKey::shared().sign(pattern(kInstallerSize - 1)), 1 << 30,
       "signature de la mise à jour invalide", true},
      {"wrong key id", installer_url(), MinisignKey::other().sign(pattern(kInstallerSize)), 1 << 30,
       "signature faite avec une autre clé", false},
      {"over the cap", installer_url(), good_signature, kInstallerSize - 1, "mise à jour trop volumineuse", true},
      {"plain http", http_url, good_signature, 1 << 30, "https exigé", false},
      {"status 404", url("/fault/status?status=404"), good_signature, 1 << 30,
       "Download request failed with status: 404", true},
      {"folder not writable", installer_url(), good_signature, 1 << 30, "écriture de la mise à jour", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reset = transport_->post_json(url("/__control/reset"), "");
    ASSERT_TRUE(reset.ok());
    recorder_.emitted.clear();
    offer(update_document("1.1.0", c.url, c.signature));
    config_.max_installer_bytes = c.cap;
    qm::testing::FaultInjectingPlatform faults(platform::posix());
    qm::testing::ScopedPlatform installed(faults);
    if (c.unwritable)
      faults.fail_always(qm::testing::Op::OpenForWrite, update_file_for(exe_), qm::testing::errno_error(EACCES));

    auto state = make_state();
    const auto reply = state->updater_check();
    EXPECT_EQ(recorder_.steps(), (std::vector<std::string>{"checking", "downloading", "error"}));
    EXPECT_EQ(reply["error"], kDownloadFailedMessage);
    EXPECT_TRUE(reply["progress"].is_null());
    EXPECT_EQ(reply["version"], "1.1.0");
    EXPECT_FALSE(state->has_pending_update());
    EXPECT_FALSE(std::filesystem::exists(update_file_for(exe_)));
    EXPECT_EQ(requested(c.url.substr(c.url.find("/fault"))), c.fetched);
    ASSERT_FALSE(logs_.records().empty());
    const auto& last = logs_.records().back();
    EXPECT_EQ(last.level, log::Level::Warn);
    EXPECT_EQ(last.target, kLogTarget);
    EXPECT_NE(last.message.find("téléchargement de la mise à jour en échec : "), std::string::npos);
    EXPECT_NE(last.message.find(c.logged), std::string::npos) << last.message;
  }
}

TEST_F(UpdaterServiceTest, InstallWaitsForTasksAndGamesThenReplacesTheProgramAndRestarts) {
  // A reason to refuse is looked for first: nothing is pending yet, and nothing is checked.
  recorder_.block = InstallBlock::GameRunning;
  auto state = make_state();
  EXPECT_EQ(state->updater_install()["blocked_reason"], "game_running");
  EXPECT_FALSE(requested("/api/v1/launcher/update"));

  offer_signed_update();
  recorder_.block = InstallBlock::None;
  ASSERT_EQ(state->updater_install()["state"], "ready") << "nothing pending: the install checks";

  for (auto [block, reason] :
       {std::pair{InstallBlock::TasksActive, "tasks_active"}, std::pair{InstallBlock::GameRunning, "game_running"}}) {
    recorder_.block = block;
    const auto refused = state->updater_install();
    EXPECT_EQ(refused["state"], "ready");
    EXPECT_EQ(refused["blocked_reason"], reason);
    EXPECT_EQ(qm::testing::read_file(exe_), "old program");
    EXPECT_TRUE(state->has_pending_update());
  }

  recorder_.block = InstallBlock::None;
  const auto reply = state->updater_install();
  EXPECT_EQ(reply["state"], "installing");
  EXPECT_TRUE(reply["blocked_reason"].is_null());
  EXPECT_EQ(qm::testing::read_file(exe_), pattern(kInstallerSize));
  EXPECT_NE(std::filesystem::status(exe_).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  EXPECT_FALSE(std::filesystem::exists(update_file_for(exe_)));
  ASSERT_EQ(recorder_.restarts.size(), 1u);
  EXPECT_EQ(recorder_.restarts[0].first, exe_);
  EXPECT_EQ(recorder_.restarts[0].second, config_.arguments);
  EXPECT_TRUE(logs_.contains(log::Level::Info, kLogTarget, "installation de la mise à jour 1.1.0"));

  // The restart is pending: a check neither asks the service nor rewrites the update file.
  const auto requests = recorded().size();
  EXPECT_EQ(state->updater_check()["state"], "installing");
  EXPECT_EQ(recorded().size(), requests);
  EXPECT_FALSE(std::filesystem::exists(update_file_for(exe_)));
}

TEST_F(UpdaterServiceTest, AFolderThatCannotBeWrittenFailsTheInstallAndKeepsTheProgram) {
  offer_signed_update();
  auto state = make_state();
  ASSERT_EQ(state->updater_check()["state"], "ready");

  {
    qm::testing::FaultInjectingPlatform faults(platform::posix());
    qm::testing::ScopedPlatform installed(faults);
    faults.fail_always(qm::testing::Op::RenameReplace, exe_, qm::testing::errno_error(EACCES));
    const auto reply = state->updater_install();
    EXPECT_EQ(reply["state"], "error");
    EXPECT_EQ(reply["error"], kInstallFailedMessage);
  }
  EXPECT_EQ(qm::testing::read_file(exe_), "old program");
  EXPECT_TRUE(recorder_.restarts.empty());
  EXPECT_FALSE(state->has_pending_update());
  EXPECT_FALSE(std::filesystem::exists(update_file_for(exe_)));
  const auto& last = logs_.records().back();
  EXPECT_EQ(last.level, log::Level::Warn);
  EXPECT_EQ(last.message.rfind("installation de la mise à jour en échec : remplacement du programme", 0), 0u)
      << last.message;

  // The update was dropped: the next request starts again from the check.
  recorder_.emitted.clear();
  EXPECT_EQ(state->updater_install()["state"], "ready");
  EXPECT_EQ(recorder_.states().front(), "checking");
}

TEST_F(UpdaterServiceTest, AFileChangedAfterTheDownloadIsNotInstalled) {
  offer_signed_update();
  auto state = make_state();
  ASSERT_EQ(state->updater_check()["state"], "ready");
  qm::testing::write_file(update_file_for(exe_), "tampered");
  EXPECT_EQ(state->updater_install()["state"], "error");
  EXPECT_EQ(qm::testing::read_file(exe_), "old program");
  EXPECT_TRUE(recorder_.restarts.empty());
}

// --- without the service: what a real server cannot be made to do on demand ---

class UpdaterFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MinisignKey::shared().ok());
    qm::testing::write_file(exe_, "old program");
    config_.current_version = "1.0.0";
    config_.endpoint = "https://service.test/update?v={{current_version}}";
    config_.public_key = MinisignKey::shared().public_key_setting();
    config_.executable = exe_;
    fake_->set("https://service.test/update?v=1.0.0",
               FakeResponse::ok(update_document("2.0.0", kInstaller, MinisignKey::shared().sign(program_))));
  }

  std::unique_ptr<SelfUpdateState> make_state() {
    return std::make_unique<SelfUpdateState>(
        config_, hooks_for(recorder_, [this](const std::string&) { return Result<HttpTransportHandle>(fake_); }));
  }

  static constexpr std::string_view kInstaller = "https://files.test/quelmoria";
  qm::testing::TempDir dir_;
  platform::Path exe_ = dir_.path() / "quelmoria";
  std::string program_ = pattern(4000);
  std::shared_ptr<FakeTransport> fake_ = std::make_shared<FakeTransport>();
  UpdaterConfig config_;
  Recorder recorder_;
};

TEST_F(UpdaterFakeTest, WithoutAnAnnouncedLengthOnlyTheFirstAndLastProgressAreShown) {
  FakeResponse installer = FakeResponse::ok(program_);
  installer.chunk_size = 1000;
  fake_->set(std::string(kInstaller), installer);
  auto state = make_state();
  state->run_update_check();
  std::vector<nlohmann::json> progress;
  for (const auto& snapshot : recorder_.emitted) progress.push_back(snapshot["progress"]);
  EXPECT_EQ(recorder_.states(), (std::vector<std::string>{"checking", "downloading", "ready"}));
  EXPECT_EQ(progress, (std::vector<nlohmann::json>{nullptr, 0.0, 1.0}));
}

TEST_F(UpdaterFakeTest, ASecondCheckRepliesAtOnceWhileTheFirstDownloads) {
  FakeResponse installer = FakeResponse::ok(program_);
  installer.delay = std::chrono::milliseconds(600);
  fake_->set(std::string(kInstaller), installer);
  auto state = make_state();
  auto first = std::async(std::launch::async, [&] { return state->updater_check(); });
  ASSERT_TRUE(fake_->wait_for_requests(2, std::chrono::seconds(5)));

  const auto started = std::chrono::steady_clock::now();
  const auto second = state->updater_check();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(second["state"], "downloading");
  EXPECT_EQ(first.get()["state"], "ready");
  EXPECT_EQ(fake_->request_count(), 2u);
}

TEST_F(UpdaterFakeTest, TheLoopChecksAfterItsFirstDelay) {
  fake_->set(std::string(kInstaller), FakeResponse::ok(program_));
  auto state = std::shared_ptr<SelfUpdateState>(make_state());
  {
    UpdateLoop loop(state, std::chrono::milliseconds(10), std::chrono::hours(1));
    for (int i = 0; i < 500 && !state->has_pending_update(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(state->has_pending_update());
  EXPECT_EQ(fake_->request_count(), 2u);
}

TEST(UpdaterDocument, EndpointPlaceholdersAndPlatformEntries) {
  EXPECT_EQ(expand_update_endpoint(
                "https://s/u?t={{target}}&a=%7B%7Barch%7D%7D&b={{bundle_type}}&v={{current_version}}", "1.2.3"),
            "https://s/u?t=linux&a=x86_64&b=bin&v=1.2.3");
  const auto offer = parse_update_document(
      R"({"version":"1.1.0","pub_date":"2026-01-01T00:00:00Z","platforms":{
          "windows-x86_64":{"url":"https://s/w","signature":"w"},
          "linux-x86_64":{"url":"https://s/l","signature":"l"}}})",
      "1.0.0");
  ASSERT_TRUE(offer.ok()) << offer.error().message;
  ASSERT_TRUE(offer.value().has_value());
  EXPECT_EQ(offer.value()->url, "https://s/l");
  EXPECT_FALSE(offer.value()->notes.has_value());
  // A pre-release of the running version is older than it.
  const auto older = parse_update_document(R"({"version":"1.0.0-rc.1","url":"https://s/l","signature":"l"})", "1.0.0");
  ASSERT_TRUE(older.ok());
  EXPECT_FALSE(older.value().has_value());
  EXPECT_FALSE(https_origin_of("https://host").has_value());
  EXPECT_FALSE(https_origin_of("https://user@host/x").has_value());
  EXPECT_EQ(https_origin_of("https://host:8443/x?y"), "https://host:8443");
}

TEST(UpdaterRestart, ExecRunsTheSameProgramWithItsArgumentsOrReportsWhyNot) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    (void)exec_restart("/bin/echo", {"echo", "--minimized", "again"});
    _exit(99);
  }
  close(pipe_fds[1]);
  char buffer[64] = {};
  const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer - 1);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "--minimized again\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const auto failed = exec_restart("/nonexistent/quelmoria", {"quelmoria"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message.rfind("redémarrage : NotFound", 0), 0u) << failed.error().message;
}

}  // namespace
}  // namespace qm::updater
