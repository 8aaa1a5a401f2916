// The self-update state machine against the loopback HTTPS service (and, where the service
// cannot show it, the fake transport): check, download with progress, every download refusal
// (an update signed for another version or target among them), a program folder that cannot be
// written, install refusals, the install itself with its restart, a restart that fails, and
// the executable after a failure or a crash at every step of the install.
#include "update/updater.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "net_service_fixture.h"
#include "support/crash_platform.h"
#include "support/fake_transport.h"
#include "support/fault_platform.h"
#include "support/test_support.h"
#include "update/restart.h"
#include "update/self_check.h"
#include "update/trial.h"
#include "update/trial_watch.h"
#include "updater_minisign.h"

namespace qm::updater {
namespace {

using qm::testing::FakeResponse;
using qm::testing::FakeTransport;
using qm::testing::MinisignKey;
using qm::testing::pattern;

// Drives SelfUpdateState through check, download and install, then tests the pieces under it on
// their own: documents, the self-check child, trial records, the watcher and the exec restart. Two
// fixtures supply the bytes, one from the loopback service and one from a fake transport; both put
// an "old program" on disk and hand the state hooks that write to a Recorder. Tests compare that
// record, the log and the files beside the executable. Crash tests fork, so that a child can end
// in the middle of an install while the parent reads what is left. The offer and the configuration
// have to be set before the state is made and checked.
constexpr std::size_t kInstallerSize = 300'000;  // several chunks
// The placeholders stay as they are here, because filling them in is the updater's work;
// NoNewerVersionGoesBackToIdle looks at the request that comes out of it.
constexpr std::string_view kEndpointPath =
    "/api/v1/launcher/update?target={{target}}&arch={{arch}}&current_version={{current_version}}";

// The update document's signature of `bytes` as an update to `version` of this target.
std::string signed_as(std::string_view bytes, std::string_view version) {
  // The version goes into the trusted comment, which is signed too. The same bytes signed as
  // "1.0.0" are therefore refused when the document offers them as "1.1.0".
  return MinisignKey::shared().sign(bytes, update_trusted_comment(version));
}

// `size` bytes starting with the ELF header of a program (by default one this machine runs).
std::string elf_program(std::size_t size, std::uint16_t machine = EM_X86_64, unsigned char elf_class = ELFCLASS64,
                        std::uint16_t type = ET_DYN) {
  // Fields not set below stay zero. The 64-bit layout is used whatever class is asked for, so the
  // 32-bit case differs in its class byte and machine number and not in the size of its header.
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = elf_class;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = type;
  header.e_machine = machine;
  header.e_version = EV_CURRENT;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  // `size` has to be at least the 64 bytes of the header, since the subtraction is unsigned and
  // would wrap. For 4000 bytes the filler is 3936 long.
  bytes += pattern(size - bytes.size());
  return bytes;
}

std::string update_document(std::string_view version, std::string_view url, std::string_view signature,
                            std::optional<std::string_view> notes = std::nullopt) {
  nlohmann::json document = {{"version", version}, {"url", url}, {"signature", signature}};
  // Without notes the member is left out of the document instead of being written as null.
  if (notes) document["notes"] = *notes;
  return document.dump();
}

// What the hooks saw.
struct Recorder {
  // Guards `emitted`, because a check may run on a thread of its own, as in
  // ASecondCheckRepliesAtOnceWhileTheFirstDownloads or under UpdateLoop. Tests that read `emitted`
  // directly do so once the call that filled it has returned.
  std::mutex mutex;
  std::vector<nlohmann::json> emitted;
  // Read by the install_block hook each time it is called, so a test can change the answer between
  // two installs of the same state.
  InstallBlock block = InstallBlock::None;
  std::vector<std::pair<platform::Path, std::vector<std::string>>> restarts;
  // The file that was tried and the version it was expected to give. The path shows that the check
  // ran on the update file and not on the executable.
  std::vector<std::pair<platform::Path, std::string>> self_checks;

  std::vector<std::string> states() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> states;
    for (const auto& snapshot : emitted) states.push_back(snapshot["state"]);
    return states;
  }
  // The states with runs of one state (progress emissions) counted once.
  std::vector<std::string> steps() {
    auto all = states();
    // std::unique drops neighbours only: checking, downloading, downloading, error becomes
    // checking, downloading, error. A state that came back later would still be listed twice, so a
    // wrong return to an earlier state is not hidden.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }
};

// The hooks keep a reference to the recorder, which therefore has to outlive the state they are
// given to. They are returned by value, so a test can replace one of them, the restart for
// example, before it builds the state.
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
    // Success means that a restart is on its way. The state then stays at "installing", which is
    // what the tests look for after an install that went through.
    return Status<CoreError>::success();
  };
  // Stands for the run of the new program, which these files (an ELF header and filler) fail.
  hooks.self_check = [&recorder](const platform::Path& program, std::string_view version) {
    recorder.self_checks.emplace_back(program, std::string(version));
    return Status<CoreError>::success();
  };
  return hooks;
}

class UpdaterServiceTest : public qm::testing::ServiceTest {
 protected:
  void SetUp() override {
    // The base class goes first, because url() below needs the service it brings up.
    ServiceTest::SetUp();
    ASSERT_TRUE(MinisignKey::shared().ok()) << "minisign is needed to sign test updates";
    std::filesystem::create_directories(dir_.path() / "bin");
    qm::testing::write_file(exe_, "old program");
    config_.current_version = "1.0.0";
    config_.endpoint = url(kEndpointPath);
    config_.public_key = MinisignKey::shared().public_key_setting();
    config_.executable = exe_;
    // The list starts with the program's own path, as argv does, and is what the restart is
    // expected to pass on.
    config_.arguments = {exe_.string(), "--minimized"};
  }

  // config_ and the hooks go in at construction, so a test changes config_ first and calls this
  // afterwards. The transport factory adds the Accept value the updater asks for to the fixture's
  // own options; without that the test of the Accept headers would see whatever the options hold.
  std::unique_ptr<SelfUpdateState> make_state() {
    return std::make_unique<SelfUpdateState>(
        config_, hooks_for(recorder_, [this](const std::string& origin, std::string_view accept) {
          HttpClientOptions with_accept = options();
          with_accept.accept = std::string(accept);
          return make_http_transport(origin, std::move(with_accept));
        }));
  }

  std::string installer_url() const { return url("/fault/data?size=" + std::to_string(kInstallerSize)); }

  void offer(const std::string& document) {
    // The 204 expected here answers the control request and says that the document was taken. An
    // empty document is a valid one to post: it makes the update endpoint itself answer 204,
    // meaning no update. A failed assertion leaves this helper and not the test that called it.
    auto posted = transport_->post_json(url("/__control/launcher-update"), document);
    ASSERT_TRUE(posted.ok() && posted.value() == 204);
  }
  void offer_signed_update() {
    // The signature is made over pattern(kInstallerSize), so it fits only as long as the service's
    // data address sends that same pattern for that size.
    offer(update_document("1.1.0", installer_url(), signed_as(pattern(kInstallerSize), "1.1.0"), "Notes"));
  }

  bool requested(std::string_view path_prefix) {
    for (const auto& request : recorded()) {
      // rfind with position 0 can match at the start only, which makes it a prefix test. A request
      // counts whatever its query says, unless the prefix given includes part of the query.
      if (target_of(request).rfind(path_prefix, 0) == 0) return true;
    }
    return false;
  }

  qm::testing::TempDir dir_;
  // Built from dir_, which has to stay declared above it because members are initialised in order
  // of declaration.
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
  // "same" and "older" lie on either side of the limit: an offer has to be strictly newer than
  // 1.0.0. Ending at idle without an installer request means the comparison alone settles the
  // matter.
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
  // The first request belongs to the "204" case and shows the endpoint with its three placeholders
  // filled in.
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
  // In the compact dump the brace is at 0 and the quote at 1, so the first key begins at 2.
  // "blocked_reason" standing there shows the alphabetical order, which a comparison of JSON
  // values would not notice.
  EXPECT_EQ(reply.dump().find("blocked_reason"), 2u) << "members sorted by key";
  const auto emitted = recorder_.emitted;
  // Six is the least that the checks below need: checking, downloading without a figure,
  // downloading at 0, two further progress steps, and ready.
  ASSERT_GE(emitted.size(), 6u);
  EXPECT_EQ(emitted[0]["state"], "checking");
  // Until the response announces its size there is no progress to show; then 0.
  EXPECT_EQ(emitted[1]["state"], "downloading");
  EXPECT_TRUE(emitted[1]["progress"].is_null());
  EXPECT_EQ(emitted[1]["version"], "1.1.0");
  EXPECT_EQ(emitted[2]["state"], "downloading");
  EXPECT_EQ(emitted[2]["progress"], 0.0);
  double previous = 0.0;
  // Starts after the snapshot at 0 and stops before the last one, which is "ready". Equal
  // neighbours are allowed, a step back is not.
  for (std::size_t i = 3; i + 1 < emitted.size(); ++i) {
    EXPECT_EQ(emitted[i]["state"], "downloading");
    const double progress = emitted[i]["progress"];
    EXPECT_GE(progress, previous);
    // Rounding to hundredths has to leave the value as it was: 0.37 passes, 0.375 does not.
    EXPECT_DOUBLE_EQ(progress, std::round(progress * 100) / 100) << "hundredths";
    previous = progress;
  }
  // The download itself reaches 1.0 while still "downloading"; the change to "ready" is a separate
  // snapshot after it.
  EXPECT_EQ(previous, 1.0);
  EXPECT_EQ(emitted.back()["state"], "ready");
  EXPECT_TRUE(state->has_pending_update());
  // The verified bytes wait in the update file beside the executable until an install moves them
  // into place.
  EXPECT_EQ(qm::testing::read_file(update_file_for(exe_)), pattern(kInstallerSize));
  EXPECT_TRUE(logs_.contains(log::Level::Info, kLogTarget, "mise à jour 1.1.0 téléchargée et vérifiée"));
  std::map<std::string, std::optional<std::string>> accepted;
  for (const auto& request : recorded()) {
    // Keyed by the path without its query, so "/fault/data?size=300000" is found as "/fault/data".
    // A target without a question mark is kept whole, as find then gives npos.
    accepted[target_of(request).substr(0, target_of(request).find('?'))] = header_of(request, "Accept");
  }
  EXPECT_EQ(accepted["/api/v1/launcher/update"], "application/json");
  EXPECT_EQ(accepted["/fault/data"], "application/octet-stream");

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
  // Each case breaks the check at another point: the answer's status, its JSON, a missing member,
  // a missing platform entry, the key setting. The last one fails although its empty document
  // would otherwise lead to idle, so a bad key is reported even when there is no update.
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
    // config_ is not put back afterwards, so a case with its own key has to stay at the end of the
    // list or the ones after it would fail because of that key.
    if (c.key) config_.public_key = *c.key;
    auto state = make_state();
    const auto reply = state->updater_check();
    EXPECT_EQ(recorder_.states(), (std::vector<std::string>{"checking", "error"}));
    EXPECT_EQ(reply["error"], kCheckFailedMessage);
    ASSERT_FALSE(logs_.records().empty());
    // A check that fails is logged at Info, while a failed download or install is a Warn, as the
    // tests below expect.
    EXPECT_EQ(logs_.records().back().level, log::Level::Info);
    EXPECT_EQ(logs_.records().back().message.rfind("recherche de mise à jour impossible : ", 0), 0u)
        << logs_.records().back().message;
  }
}

TEST_F(UpdaterServiceTest, RefusedDownloadsLeaveNothingBehind) {
  // Used by the cases where the signature is not what is wrong, so that the cap, the scheme or the
  // status has to be the reason for the refusal.
  const std::string good_signature = signed_as(pattern(kInstallerSize), "1.1.0");
  struct Case {
    const char* name;
    std::string url;
    std::string signature;
    std::uint64_t cap;
    std::string logged;  // part of the warning
    // False where the document alone is enough to refuse: the key id, the trusted comment and the
    // scheme are known before any byte is fetched. True where the response or its bytes have to
    // arrive first.
    bool fetched;        // the installer address was asked for
  };
  ASSERT_TRUE(MinisignKey::other().ok());
  const std::string http_url = "http://127.0.0.1:" + std::to_string(service_->port()) + "/fault/data?size=10";
  // "bad signature" has the right key and the right comment but was made over 299,999 bytes in
  // place of 300,000, so it gets past the early checks and fails on the downloaded content. "over
  // the cap" is the reverse: good content, with a limit one byte too low.
  const Case cases[] = {
      {"bad signature", installer_url(), signed_as(pattern(kInstallerSize - 1), "1.1.0"), 1 << 30,
       "signature de la mise à jour invalide", true},
      {"wrong key id", installer_url(),
       MinisignKey::other().sign(pattern(kInstallerSize), update_trusted_comment("1.1.0")), 1 << 30,
       "signature faite avec une autre clé", false},
      // The running version's own signed build, replayed under a new number.
      {"older signed build", installer_url(), signed_as(pattern(kInstallerSize), "1.0.0"), 1 << 30,
       "la signature est pour « quelmoria 1.0.0 linux x86_64 »", false},
      {"another target", installer_url(),
       MinisignKey::shared().sign(pattern(kInstallerSize), "quelmoria 1.1.0 windows x86_64"), 1 << 30,
       "pas pour « quelmoria 1.1.0 linux x86_64 »", false},
      {"the tool's own comment", installer_url(), MinisignKey::shared().sign(pattern(kInstallerSize), std::nullopt),
       1 << 30, "la signature est pour « timestamp:", false},
      {"over the cap", installer_url(), good_signature, kInstallerSize - 1, "mise à jour trop volumineuse", true},
      {"plain http", http_url, good_signature, 1 << 30, "https exigé", false},
      {"status 404", url("/fault/status?status=404"), good_signature, 1 << 30,
       "Download request failed with status: 404", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the offer. The requests of the previous case must be gone too: "bad
    // signature" fetches the same address that "wrong key id" must not ask for, and a leftover
    // entry would make the second one fail.
    auto reset = transport_->post_json(url("/__control/reset"), "");
    ASSERT_TRUE(reset.ok());
    recorder_.emitted.clear();
    offer(update_document("1.1.0", c.url, c.signature));
    config_.max_installer_bytes = c.cap;
    auto state = make_state();
    const auto reply = state->updater_check();
    // steps() and not states(), because the number of progress snapshots depends on how far the
    // download got. "downloading" appears even in the cases refused without a request for the
    // file.
    EXPECT_EQ(recorder_.steps(), (std::vector<std::string>{"checking", "downloading", "error"}));
    EXPECT_EQ(reply["error"], kDownloadFailedMessage);
    EXPECT_TRUE(reply["progress"].is_null());
    EXPECT_EQ(reply["version"], "1.1.0");
    EXPECT_FALSE(state->has_pending_update());
    EXPECT_FALSE(std::filesystem::exists(update_file_for(exe_)));
    // Cuts the scheme, host and port off the address and keeps the query, for example
    // "/fault/status?status=404".
    EXPECT_EQ(requested(c.url.substr(c.url.find("/fault"))), c.fetched);
    ASSERT_FALSE(logs_.records().empty());
    const auto& last = logs_.records().back();
    EXPECT_EQ(last.level, log::Level::Warn);
    EXPECT_EQ(last.target, kLogTarget);
    EXPECT_NE(last.message.find("téléchargement de la mise à jour en échec : "), std::string::npos);
    EXPECT_NE(last.message.find(c.logged), std::string::npos) << last.message;
  }
}

TEST_F(UpdaterServiceTest, AProgramFolderThatCannotBeWrittenIsAnInstallFailureFoundOnce) {
  offer_signed_update();
  // A read-only mount: nothing can be created there, and even the removal of a file that is
  // not there is refused.
  qm::testing::FaultInjectingPlatform faults(platform::posix());
  // Declared after `faults`, so it is destroyed first and the fault-injecting platform is no
  // longer installed when it goes away.
  qm::testing::ScopedPlatform installed(faults);
  // Opening the update file is refused before any download starts, which is how the unwritable
  // folder is found. The removal is refused with the same error, so a clean-up that logged it
  // would show up as a second warning below.
  faults.fail_always(qm::testing::Op::OpenForWrite, update_file_for(exe_), qm::testing::errno_error(EROFS));
  faults.fail_always(qm::testing::Op::RemoveFile, update_file_for(exe_), qm::testing::errno_error(EROFS));

  auto state = make_state();
  const auto reply = state->updater_check();
  EXPECT_EQ(recorder_.states(), (std::vector<std::string>{"checking", "error"}));
  EXPECT_EQ(reply["error"], kInstallFailedMessage);
  EXPECT_EQ(reply["version"], "1.1.0");
  EXPECT_TRUE(reply["progress"].is_null());
  EXPECT_FALSE(requested("/fault/data")) << "nothing is downloaded";
  std::vector<std::string> warnings;
  for (const auto& record : logs_.records()) {
    // Counts Error records as well as Warn ones, so a second complaint at either level breaks the
    // expected count of one.
    if (record.level >= log::Level::Warn) warnings.push_back(record.message);
  }
  ASSERT_EQ(warnings.size(), 1u) << "one failure, and no removal error for a file that is not there";
  EXPECT_EQ(warnings[0].rfind("installation de la mise à jour en échec : dossier du programme non inscriptible", 0), 0u)
      << warnings[0];

  // Checked once: neither the loop's next pass nor the page's request asks again.
  const auto requests = recorded().size();
  recorder_.emitted.clear();
  EXPECT_EQ(state->updater_check()["error"], kInstallFailedMessage);
  EXPECT_EQ(state->updater_install()["error"], kInstallFailedMessage);
  EXPECT_EQ(recorded().size(), requests);
  EXPECT_TRUE(recorder_.emitted.empty());
  EXPECT_EQ(qm::testing::read_file(exe_), "old program");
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
    // The install tests look for the owner's execute bit after a put-back, so the old program has
    // to have it from the start.
    std::filesystem::permissions(exe_, std::filesystem::perms::owner_all);
    offer(program_);
  }

  // The service offers `bytes` as 2.0.0, signed as such.
  void offer(const std::string& bytes) {
    // The fake looks addresses up as whole strings, so this one is written with the version
    // already filled in. Document and file are set together because the signature in the first
    // covers the bytes of the second.
    fake_->set("https://service.test/update?v=1.0.0",
               FakeResponse::ok(update_document("2.0.0", kInstaller, signed_as(bytes, "2.0.0"))));
    // A test that needs a chunked or a slow response sets this address again with the same bytes;
    // the signature in the document then still fits.
    fake_->set(std::string(kInstaller), FakeResponse::ok(bytes));
  }

  std::unique_ptr<SelfUpdateState> make_state() {
    return std::make_unique<SelfUpdateState>(config_,
                                             hooks_for(recorder_, [this](const std::string&, std::string_view) {
                                               // The same fake serves both origins, so its request
                                               // count covers the document and the file: a full
                                               // check with a download makes 2.
                                               return Result<HttpTransportHandle>(fake_);
                                             }));
  }

  static constexpr std::string_view kInstaller = "https://files.test/quelmoria";
  qm::testing::TempDir dir_;
  platform::Path exe_ = dir_.path() / "quelmoria";
  std::string program_ = elf_program(4000);
  std::shared_ptr<FakeTransport> fake_ = std::make_shared<FakeTransport>();
  UpdaterConfig config_;
  Recorder recorder_;
  qm::testing::LogCapture logs_;
};

TEST_F(UpdaterFakeTest, WithoutAnAnnouncedLengthTheProgressIsUnknownUntilTheEnd) {
  FakeResponse installer = FakeResponse::ok(program_);
  // 4000 bytes arrive in four chunks, yet a single "downloading" snapshot is expected: with no
  // total there is no figure to show, and so nothing new to emit between chunks.
  installer.chunk_size = 1000;
  fake_->set(std::string(kInstaller), installer);
  auto state = make_state();
  state->run_update_check();
  std::vector<nlohmann::json> progress;
  for (const auto& snapshot : recorder_.emitted) progress.push_back(snapshot["progress"]);
  EXPECT_EQ(recorder_.states(), (std::vector<std::string>{"checking", "downloading", "ready"}));
  EXPECT_EQ(progress, (std::vector<nlohmann::json>{nullptr, nullptr, 1.0}));
}

TEST_F(UpdaterFakeTest, ASecondCheckRepliesAtOnceWhileTheFirstDownloads) {
  FakeResponse installer = FakeResponse::ok(program_);
  installer.delay = std::chrono::milliseconds(600);
  fake_->set(std::string(kInstaller), installer);
  auto state = make_state();
  auto first = std::async(std::launch::async, [&] { return state->updater_check(); });
  // The first request is the document and the second the file, so after two of them the first
  // check is known to be inside its download.
  ASSERT_TRUE(fake_->wait_for_requests(2, std::chrono::seconds(5)));

  const auto started = std::chrono::steady_clock::now();
  const auto second = state->updater_check();
  // The file is held back for 600 ms. An answer within 300 ms cannot have waited for it, which
  // shows that a second check is not queued behind the first.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(second["state"], "downloading");
  EXPECT_EQ(first.get()["state"], "ready");
  // Still the two requests of the first check: the second one reported the current state and asked
  // for nothing.
  EXPECT_EQ(fake_->request_count(), 2u);
}

TEST_F(UpdaterFakeTest, TheLoopChecksAfterItsFirstDelay) {
  fake_->set(std::string(kInstaller), FakeResponse::ok(program_));
  auto state = std::shared_ptr<SelfUpdateState>(make_state());
  {
    // 10 ms before the first check and an hour before the next, so a single pass fits in the test.
    // The wait below lasts up to about 5 s (500 times 10 ms) and stops as soon as the update is
    // pending; the inner block ends the loop before the requests are counted.
    UpdateLoop loop(state, std::chrono::milliseconds(10), std::chrono::hours(1));
    for (int i = 0; i < 500 && !state->has_pending_update(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(state->has_pending_update());
  EXPECT_EQ(fake_->request_count(), 2u);
}

TEST_F(UpdaterFakeTest, InstallWaitsForTasksAndGamesThenReplacesTheProgramAndRestarts) {
  // A reason to refuse is looked for first: nothing is pending yet, and nothing is checked.
  recorder_.block = InstallBlock::GameRunning;
  auto state = make_state();
  EXPECT_EQ(state->updater_install()["blocked_reason"], "game_running");
  EXPECT_EQ(fake_->request_count(), 0u);

  recorder_.block = InstallBlock::None;
  // With nothing pending the call checks and downloads, then stops at "ready". It takes a further
  // call to install, so one request from the page never both fetches and replaces the program.
  ASSERT_EQ(state->updater_install()["state"], "ready") << "nothing pending: the install checks";

  for (auto [block, reason] :
       {std::pair{InstallBlock::TasksActive, "tasks_active"}, std::pair{InstallBlock::GameRunning, "game_running"}}) {
    recorder_.block = block;
    // A blocked install loses nothing: the state stays "ready", the file stays pending, and the
    // reason is added to the reply for the page to show.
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
  EXPECT_EQ(qm::testing::read_file(exe_), program_);
  EXPECT_NE(std::filesystem::status(exe_).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  EXPECT_EQ(qm::testing::read_file(old_program_for(exe_)), "old program") << "the running program is kept";
  EXPECT_FALSE(std::filesystem::exists(update_file_for(exe_)));
  const auto trial = read_trial_record(exe_);
  ASSERT_TRUE(trial.ok());
  // The stage is Installed and not Started, because the new program has not run yet. Later starts
  // base their choice between beginning a trial and rolling back on that difference.
  EXPECT_EQ(trial.value().record, (TrialRecord{"2.0.0", "1.0.0", TrialStage::Installed})) << "on trial";
  ASSERT_EQ(recorder_.restarts.size(), 1u);
  EXPECT_EQ(recorder_.restarts[0].first, exe_);
  EXPECT_EQ(recorder_.restarts[0].second, config_.arguments);
  EXPECT_EQ(recorder_.self_checks,
            (std::vector<std::pair<platform::Path, std::string>>{{update_file_for(exe_), "2.0.0"}}));
  EXPECT_TRUE(logs_.contains(log::Level::Info, kLogTarget, "installation de la mise à jour 2.0.0"));

  // The restart is pending: a check neither asks the service nor rewrites the update file.
  const auto requests = fake_->request_count();
  EXPECT_EQ(state->updater_check()["state"], "installing");
  EXPECT_EQ(fake_->request_count(), requests);
  EXPECT_FALSE(std::filesystem::exists(update_file_for(exe_)));
}

TEST_F(UpdaterFakeTest, OnlyAProgramForThisMachineReplacesTheLauncher) {
  struct Case {
    const char* name;
    std::string bytes;
    bool installed;
  };
  // The files are offered with good signatures, so the check accepts them and the refusal has to
  // come from the ELF header at install time. "shorter than a header" has 40 of the 64 header
  // bytes, and both ET_EXEC and ET_DYN count as programs.
  const Case cases[] = {
      {"Windows program", "MZ" + pattern(3998), false},
      {"32-bit ELF", elf_program(4000, EM_386, ELFCLASS32), false},
      {"ELF for another machine", elf_program(4000, EM_AARCH64), false},
      {"relocatable object", elf_program(4000, EM_X86_64, ELFCLASS64, ET_REL), false},
      {"shorter than a header", elf_program(4000).substr(0, 40), false},
      {"executable", elf_program(4000, EM_X86_64, ELFCLASS64, ET_EXEC), true},
      {"position-independent executable", elf_program(4000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that installed has replaced the executable, so the old content is written again
    // before the next one.
    qm::testing::write_file(exe_, "old program");
    recorder_.restarts.clear();
    offer(c.bytes);
    auto state = make_state();
    ASSERT_EQ(state->updater_check()["state"], "ready");
    const auto reply = state->updater_install();
    EXPECT_EQ(qm::testing::read_file(exe_), c.installed ? c.bytes : "old program");
    EXPECT_EQ(recorder_.restarts.size(), c.installed ? 1u : 0u);
    if (!c.installed) {
      EXPECT_EQ(reply["state"], "error");
      EXPECT_EQ(reply["error"], kInstallFailedMessage);
      EXPECT_FALSE(std::filesystem::exists(update_file_for(exe_)));
      EXPECT_NE(logs_.records().back().message.find("n'est pas un programme Linux x86_64"), std::string::npos)
          << logs_.records().back().message;
    }
  }
}

TEST_F(UpdaterFakeTest, ARestartThatFailsPutsTheRunningProgramBackAndGoesOn) {
  auto hooks =
      hooks_for(recorder_, [this](const std::string&, std::string_view) { return Result<HttpTransportHandle>(fake_); });
  hooks.restart = [](const platform::Path& executable, const std::vector<std::string>&) -> Status<CoreError> {
    // What execv reports for a program whose loader is missing, once the new file is in place.
    EXPECT_EQ(qm::testing::read_file(executable).substr(0, 4),
              "\x7f"
              "ELF");
    return core_error_from_io("redémarrage", platform::io_error_from_errno(ENOENT));
  };
  SelfUpdateState state(config_, std::move(hooks));
  ASSERT_EQ(state.updater_check()["state"], "ready");
  const auto reply = state.updater_install();
  EXPECT_EQ(reply["state"], "error");
  EXPECT_EQ(reply["error"], kInstallFailedMessage);
  // The swap had been made when the restart failed, so this content was put back. The checks below
  // want no kept copy, no update file and no trial record, as if the install had never been tried.
  EXPECT_EQ(qm::testing::read_file(exe_), "old program");
  EXPECT_NE(std::filesystem::status(exe_).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  EXPECT_FALSE(std::filesystem::exists(old_program_for(exe_)));
  EXPECT_FALSE(std::filesystem::exists(update_file_for(exe_)));
  EXPECT_FALSE(std::filesystem::exists(trial_record_for(exe_))) << "nothing on trial";
  EXPECT_EQ(logs_.records().back().message.rfind("installation de la mise à jour en échec : redémarrage", 0), 0u)
      << logs_.records().back().message;
  // Still running: the next request checks again and can install again.
  recorder_.emitted.clear();
  // The failed update is no longer pending, so this call starts with a check and fetches the file
  // again, ending at "ready" and not at "installing".
  EXPECT_EQ(state.updater_install()["state"], "ready");
  EXPECT_EQ(recorder_.states().front(), "checking");
}

TEST_F(UpdaterFakeTest, AProgramThatDoesNotStartHereLeavesTheRunningOneUntouched) {
  auto hooks =
      hooks_for(recorder_, [this](const std::string&, std::string_view) { return Result<HttpTransportHandle>(fake_); });
  // Set by the hook and tested afterwards. Without it, an install that skipped the self-check
  // would pass over the expectations inside the hook unnoticed.
  bool checked = false;
  hooks.self_check = [&](const platform::Path& program, std::string_view version) -> Status<CoreError> {
    checked = true;
    // Run before anything of the running program is touched, on the file and version offered.
    EXPECT_EQ(program, update_file_for(exe_));
    EXPECT_EQ(version, "2.0.0");
    EXPECT_EQ(qm::testing::read_file(exe_), "old program");
    EXPECT_FALSE(std::filesystem::exists(old_program_for(exe_)));
    EXPECT_NE(std::filesystem::status(program).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
    // The hook's message reaches the log as it is, behind the prefix for install failures, while
    // the page gets the general message alone.
    return core_error_new(ErrorCode::Unknown, "la mise à jour ne démarre pas sur ce système : code de sortie 127");
  };
  SelfUpdateState state(config_, std::move(hooks));
  ASSERT_EQ(state.updater_check()["state"], "ready");
  const auto reply = state.updater_install();
  EXPECT_TRUE(checked);
  EXPECT_EQ(reply["state"], "error");
  EXPECT_EQ(reply["error"], kInstallFailedMessage);
  EXPECT_EQ(qm::testing::read_file(exe_), "old program");
  EXPECT_FALSE(std::filesystem::exists(old_program_for(exe_)));
  EXPECT_FALSE(std::filesystem::exists(update_file_for(exe_)));
  EXPECT_TRUE(recorder_.restarts.empty());
  EXPECT_TRUE(logs_.contains(log::Level::Warn, kLogTarget,
                             "installation de la mise à jour en échec : la mise à jour ne démarre pas sur ce système : "
                             "code de sortie 127"));
  // Still running: the next request checks again.
  recorder_.emitted.clear();
  EXPECT_EQ(state.updater_install()["state"], "ready");
  EXPECT_EQ(recorder_.states().front(), "checking");
}

// A launcher installed read-only (0555) next to an ".old" an update run with sudo left: the
// player's account may not write into either (the hook refuses it as the kernel would to
// anyone but root), but it can write the folder, so the install replaces both by rename.
class RefuseWritesToProtectedFiles final : public qm::testing::CallHook {
 public:
  explicit RefuseWritesToProtectedFiles(platform::Path foreign) : foreign_(std::move(foreign)) {}
  // Returning an error without running `call` means the operation does not take place at all.
  // Otherwise it is carried out and nullopt leaves its own result standing.
  std::optional<IoError> around(qm::testing::Op op, const platform::Path& a, const platform::Path* b,
                                const std::function<bool()>& call) override {
    using qm::testing::Op;
    // Picks the file whose content or mode the operation would change: the destination for a copy,
    // the first path for the two opens and for SetMode. Other operations, rename and removal among
    // them, give null and go through, since the kernel asks for write access to the folder and not
    // to the file.
    const platform::Path* written = op == Op::CopyFile ? b
                                    : (op == Op::OpenForWrite || op == Op::OpenForResume || op == Op::SetMode)
                                        ? &a
                                        : nullptr;
    if (written != nullptr && refused(*written, op)) return qm::testing::errno_error(EACCES);
    call();
    return std::nullopt;
  }

 private:
  bool refused(const platform::Path& file, qm::testing::Op op) const {
    if (file == foreign_) return true;  // another account's
    std::error_code error;
    const auto perms = std::filesystem::status(file, error).permissions();
    // A change of mode needs ownership and not the write bit, so the owner may still chmod a 0555
    // file. A status error, as for a file that does not exist yet, refuses nothing: creating a new
    // file depends on the folder.
    return op != qm::testing::Op::SetMode && !error &&
           (perms & std::filesystem::perms::owner_write) == std::filesystem::perms::none;
  }
  platform::Path foreign_;
};

TEST_F(UpdaterFakeTest, AReadOnlyLauncherAndAnotherAccountsOldFileAreReplacedByRename) {
  std::filesystem::permissions(exe_, std::filesystem::perms(0555));
  // A file with known content from another account. It must be gone at the end, with the previous
  // program in its place, which a copy into it could not achieve here.
  qm::testing::write_file(old_program_for(exe_), "left by sudo");
  RefuseWritesToProtectedFiles protect(old_program_for(exe_));
  qm::testing::FaultInjectingPlatform faults(platform::posix());
  faults.set_hook(&protect);
  qm::testing::ScopedPlatform installed(faults);

  auto state = make_state();
  ASSERT_EQ(state->updater_check()["state"], "ready");
  const auto reply = state->updater_install();
  EXPECT_EQ(reply["state"], "installing") << reply.dump();
  EXPECT_EQ(qm::testing::read_file(exe_), program_);
  EXPECT_EQ(std::filesystem::status(exe_).permissions(), std::filesystem::perms(0555)) << "the running one's mode";
  EXPECT_EQ(qm::testing::read_file(old_program_for(exe_)), "old program");
  EXPECT_EQ(recorder_.restarts.size(), 1u);
}

// A sticky folder (as /tmp) the player can write still keeps entries of other accounts from
// it: found before the download, as an unwritable folder is.
TEST(UpdaterFolder, OnlyAStickyFolderKeepsAnotherAccountsEntriesFromTheInstall) {
  // An entry can be replaced when the folder lacks the sticky bit (01000), or when the user is
  // root, owns the entry or owns the folder. For {01777, 0, 0, 1000} the bit is set and user 1000
  // is none of these, so the answer is false; making 1000 the owner of the entry or of the folder
  // turns it to true.
  const struct {
    std::uint32_t folder_mode;
    std::uint32_t folder_owner, entry_owner, user;
    bool replaceable;
  } cases[] = {
      {0755, 1000, 0, 1000, true},   // an ".old" root left in the player's folder
      {0777, 0, 0, 1000, true},      // a shared folder that is not sticky
      {01777, 0, 0, 1000, false},    // root's entry in a sticky folder of root's
      {01777, 0, 1000, 1000, true},  // the player's own entry there
      {01775, 1000, 0, 1000, true},  // the player owns the sticky folder
      {01777, 1000, 1001, 0, true},  // root may do anything
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry_replaceable(c.folder_mode, c.folder_owner, c.entry_owner, c.user), c.replaceable)
        << std::oct << c.folder_mode << std::dec << " " << c.folder_owner << " " << c.entry_owner << " " << c.user;
  }
}

TEST_F(UpdaterFakeTest, AVersionTakenBackIsNeverDownloadedAgain) {
  // Written before the state is made, as an earlier roll-back would have left it. The check then
  // compares the offered version with this list and stops after the document.
  ASSERT_TRUE(refuse_update(exe_, "2.0.0", "la version 2.0.0 s'est arrêtée avant d'afficher sa page").ok());
  auto state = make_state();
  EXPECT_EQ(state->updater_check()["state"], "idle");
  EXPECT_EQ(fake_->request_count(), 1u) << "the offer only";
  EXPECT_FALSE(state->has_pending_update());
  EXPECT_TRUE(
      logs_.contains(log::Level::Info, kLogTarget, "mise à jour 2.0.0 écartée : elle n'a pas démarré sur ce système"));
  // With nothing pending the install checks once more and meets the same refusal, so asking for an
  // install is no way round the list.
  EXPECT_EQ(state->updater_install()["state"], "idle");
  EXPECT_EQ(qm::testing::read_file(exe_), "old program");
}

TEST_F(UpdaterFakeTest, AFileChangedAfterTheDownloadIsNotInstalled) {
  auto state = make_state();
  ASSERT_EQ(state->updater_check()["state"], "ready");
  // One byte longer, but still a valid program for this machine. The header check would let it
  // through, so the refusal shows that the file is verified against its signature again at install
  // time.
  qm::testing::write_file(update_file_for(exe_), elf_program(4001));
  EXPECT_EQ(state->updater_install()["state"], "error");
  EXPECT_EQ(qm::testing::read_file(exe_), "old program");
  EXPECT_TRUE(recorder_.restarts.empty());
}

// Fails the n-th call the install makes through the platform layer (reads included).
class FailNthCall final : public qm::testing::CallHook {
 public:
  explicit FailNthCall(int n) : n_(n) {}
  std::optional<IoError> around(qm::testing::Op, const platform::Path&, const platform::Path*,
                                const std::function<bool()>& call) override {
    // Calls are counted from 1, and exactly the n-th is refused without being made. Later ones
    // work again, so the clean-up after the failure is really carried out and can be judged.
    if (++calls_ == n_) return qm::testing::errno_error(EIO);
    call();
    return std::nullopt;
  }
  int calls() const { return calls_; }

 private:
  const int n_;
  int calls_ = 0;
};

TEST_F(UpdaterFakeTest, AFailureAtAnyStepOfTheInstallLeavesAWholeProgram) {
  for (bool restart_fails : {false, true}) {
    // Has no upper limit of its own: n grows until an install makes fewer than n calls, and the
    // last block of the loop then breaks out. New calls added to the install are thus covered
    // without a change here.
    for (int n = 1;; ++n) {
      SCOPED_TRACE((restart_fails ? "restart fails, call " : "call ") + std::to_string(n));
      qm::testing::write_file(exe_, "old program");
      std::filesystem::remove(old_program_for(exe_));
      recorder_.restarts.clear();
      auto hooks = hooks_for(
          recorder_, [this](const std::string&, std::string_view) { return Result<HttpTransportHandle>(fake_); });
      bool restarted = false;
      hooks.restart = [&](const platform::Path&, const std::vector<std::string>&) -> Status<CoreError> {
        restarted = true;
        if (restart_fails) return core_error_new(ErrorCode::Io, "redémarrage : échec");
        return Status<CoreError>::success();
      };
      SelfUpdateState state(config_, std::move(hooks));
      // Done before the failing platform is installed, so that n counts the calls of the install
      // and none of the download.
      ASSERT_EQ(state.updater_check()["state"], "ready");

      FailNthCall failing(n);
      qm::testing::FaultInjectingPlatform faults(platform::posix());
      faults.set_hook(&failing);
      nlohmann::json reply;
      {
        // The inner block takes the failing platform away again before the files are looked at.
        qm::testing::ScopedPlatform installed(faults);
        reply = state.updater_install();
      }
      const std::string program = qm::testing::read_file(exe_);
      // The old or the new content, complete, is acceptable here. The branches below then check
      // that the reply fits the one that was found.
      ASSERT_TRUE(program == "old program" || program == program_) << "a mix of programs";
      EXPECT_NE(std::filesystem::status(exe_).permissions() & std::filesystem::perms::owner_exec,
                std::filesystem::perms::none);
      if (reply["state"] == "error") {
        EXPECT_EQ(reply["error"], kInstallFailedMessage);
        EXPECT_FALSE(std::filesystem::exists(update_file_for(exe_)));
        // Only a failed put-back leaves the new program, whole, after a failure.
        if (program == program_) {
          EXPECT_TRUE(restart_fails && restarted);
          EXPECT_TRUE(std::any_of(logs_.records().begin(), logs_.records().end(), [](const log::Record& r) {
            return r.level == log::Level::Error && r.message.rfind("remise en place du programme", 0) == 0;
          }));
        }
      } else {
        EXPECT_EQ(reply["state"], "installing");
        EXPECT_TRUE(restarted && !restart_fails);
        EXPECT_EQ(program, program_);
      }
      if (failing.calls() < n) {
        // No failure was injected: the install ran through.
        EXPECT_TRUE(restarted);
        // The last round has no injected failure and so serves as the control: the new program
        // after a restart that worked, the old one after a restart that failed.
        EXPECT_EQ(program, restart_fails ? std::string("old program") : program_);
        break;
      }
    }
  }
}

// The install in a forked child that ends itself after its k-th call changing the disk (0:
// never). The restart stands for the exec: the child ends there with 0 (or the restart fails
// and the install returns). The child reports how many changes it made.
struct CrashChild {
  // Static because done() is also called from the restart hook, which has no object to hold them.
  // They are set in the child after the fork, so the test process keeps its own values of -1 and
  // null.
  static inline int report_fd = -1;
  static inline qm::testing::CrashingPlatform* platform = nullptr;

  // Ends the child without returning to the test: _exit runs neither destructors nor exit
  // handlers, so the copied fixture cannot delete the temporary folder that the parent still
  // needs. The count is read first, before the platform is taken out of use.
  [[noreturn]] static void done() {
    const std::uint64_t total = platform->mutations();
    platform::set_current_for_testing(nullptr);
    (void)!::write(report_fd, &total, sizeof total);
    ::_exit(0);
  }

  // The child's exit code and the number of changes it reported.
  static std::pair<int, std::uint64_t> run(SelfUpdateState& state, qm::testing::CrashingPlatform::Mode mode,
                                           std::uint64_t k) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, 0};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      report_fd = fds[1];
      // Created in the child, so that changes are counted from the start of the install and the
      // parent's platform is left alone.
      qm::testing::CrashingPlatform crashing(platform::posix(), mode, k);
      platform = &crashing;
      platform::set_current_for_testing(&crashing);
      (void)state.updater_install();
      done();
    }
    ::close(fds[1]);
    // Stays 0 when the child crashed before done(). The read then ends at once, because the parent
    // has closed its copy of the writing end and the child's copy went with it.
    std::uint64_t total = 0;
    (void)!::read(fds[0], &total, sizeof total);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A signal is reported as 128 plus its number, as shells do: 139 for signal 11. It can thus be
    // told from an exit code the child chose.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), total};
  }
};

TEST_F(UpdaterFakeTest, ACrashAtAnyStepOfTheInstallLeavesAWholeProgram) {
  using Mode = qm::testing::CrashingPlatform::Mode;
  for (Mode mode : {Mode::Crash, Mode::PowerLoss}) {
    for (bool restart_fails : {false, true}) {
      const std::string name = std::string(mode == Mode::Crash ? "crash" : "power loss") +
                               (restart_fails ? ", restart fails" : ", restart works");
      SCOPED_TRACE(name);
      // Runs in the parent before each child. It puts the old program back, removes the kept copy
      // and downloads the update again, since a crashed child may have left any of these files
      // changed.
      auto prepare = [&] {
        qm::testing::write_file(exe_, "old program");
        std::filesystem::permissions(exe_, std::filesystem::perms::owner_all);
        std::filesystem::remove(old_program_for(exe_));
        auto hooks = hooks_for(
            recorder_, [this](const std::string&, std::string_view) { return Result<HttpTransportHandle>(fake_); });
        hooks.restart = [restart_fails](const platform::Path&, const std::vector<std::string>&) -> Status<CoreError> {
          // In the child a working restart never returns, as a successful exec would not, so the
          // install must have everything in place before it calls the hook.
          if (!restart_fails) CrashChild::done();
          return core_error_new(ErrorCode::Io, "redémarrage : échec");
        };
        auto state = std::make_unique<SelfUpdateState>(config_, std::move(hooks));
        EXPECT_EQ(state->updater_check()["state"], "ready");
        return state;
      };
      auto state = prepare();
      // A run with 0 goes through without a crash and tells how many changes there are. The loop
      // below then makes one child crash after each of them.
      const auto [status, total] = CrashChild::run(*state, mode, 0);
      ASSERT_EQ(status, 0);
      EXPECT_EQ(qm::testing::read_file(exe_), restart_fails ? std::string("old program") : program_);
      // Guards against an install that did next to nothing, for which the loop below would be
      // empty or nearly so and would prove nothing.
      EXPECT_GT(total, 3u);
      std::map<std::string, int> seen;
      for (std::uint64_t k = 1; k <= total; ++k) {
        state = prepare();
        const auto [crashed, unused] = CrashChild::run(*state, mode, k);
        (void)unused;
        EXPECT_EQ(crashed, qm::testing::kCrashExitCode) << "change " << k;
        const std::string program = qm::testing::read_file(exe_);
        const bool old_one = program == "old program";
        EXPECT_TRUE(old_one || program == program_) << "after change " << k << " of " << total << ": a mix";
        EXPECT_NE(std::filesystem::status(exe_).permissions() & std::filesystem::perms::owner_exec,
                  std::filesystem::perms::none);
        // Counts how many crash points left the old program and how many the new one. The figures
        // are printed for the reader; no expectation depends on them.
        ++seen[old_one ? "old" : "new"];
      }
      std::string matrix = name + ": " + std::to_string(total) + " crash points;";
      for (const auto& [outcome, count] : seen) matrix += " " + outcome + " program " + std::to_string(count);
      std::cout << "[ matrix   ] " << matrix << std::endl;
    }
  }
}

TEST(UpdaterDocument, EndpointPlaceholdersAndPlatformEntries) {
  // The second placeholder is percent-encoded, %7B for "{" and %7D for "}", and has to be filled
  // in like the plain ones.
  EXPECT_EQ(expand_update_endpoint(
                "https://s/u?t={{target}}&a=%7B%7Barch%7D%7D&b={{bundle_type}}&v={{current_version}}", "1.2.3"),
            "https://s/u?t=linux&a=x86_64&b=bin&v=1.2.3");
  const auto offer = parse_update_document(
      R"({"version":"1.1.0","pub_date":"2026-01-01T00:00:00Z","platforms":{
          "windows-x86_64":{"url":"https://s/w","signature":"w"},
          "linux-x86_64":{"url":"https://s/l","signature":"l"}}})",
      "1.0.0");
  ASSERT_TRUE(offer.ok()) << offer.error().message;
  // Two separate answers: ok() says that the document could be read, has_value() that it offers
  // something newer. An offer that is too old is therefore a success without a value, as for the
  // pre-release below.
  ASSERT_TRUE(offer.value().has_value());
  EXPECT_EQ(offer.value()->url, "https://s/l");
  EXPECT_FALSE(offer.value()->notes.has_value());
  // A pre-release of the running version is older than it.
  const auto older = parse_update_document(R"({"version":"1.0.0-rc.1","url":"https://s/l","signature":"l"})", "1.0.0");
  ASSERT_TRUE(older.ok());
  EXPECT_FALSE(older.value().has_value());
  // An address needs a path after its host, and one with a user name is refused. For an accepted
  // address the path and the query are dropped while the port stays.
  EXPECT_FALSE(https_origin_of("https://host").has_value());
  EXPECT_FALSE(https_origin_of("https://user@host/x").has_value());
  EXPECT_EQ(https_origin_of("https://host:8443/x?y"), "https://host:8443");
}

// Runs `body` in a forked child whose standard output is collected; the child's exit status
// (99 when `body` returns: the exec it made failed) and everything it wrote.
std::pair<int, std::string> run_in_child(const std::function<void()>& body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {-1, ""};
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    body();
    // _exit keeps the child from going on with the test program that the fork copied. 99 is used
    // by none of the bodies here, so it can only mean that the exec did not happen.
    _exit(99);
  }
  // Without this the parent would hold a writing end itself and the loop below would never see the
  // end of the output.
  close(pipe_fds[1]);
  std::string out;
  char buffer[512];
  // Reads before waiting, since a child with more output than the pipe holds would otherwise block
  // for ever. The end comes when the last process holding the pipe closes it, so output from
  // grandchildren is collected too; the watcher test relies on this to see the program that the
  // watcher starts.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

// The new program is run as a child that must say it starts here, as the offered version,
// from a clean start (its one argument, our environment without the display and with
// LD_BIND_NOW=1, no input, the root folder); whatever else it does is a refusal that names
// what it did.
TEST(UpdaterSelfCheck, OnlyAProgramThatAnswersWithTheOfferedVersionPasses) {
  qm::testing::TempDir dir;
  const platform::Path left_pid = dir / "sleeper.pid";
  struct Case {
    const char* name;
    std::string script;                  // a shell script, or other bytes
    std::optional<std::string> refusal;  // none: passes; else a part of the message
    std::chrono::milliseconds deadline = std::chrono::milliseconds(5000);
  };
  // The conditions are joined with &&, so one that fails leaves the version unprinted and the
  // "good" case fails. `${DISPLAY+x}` gives x whenever the variable is set, even to nothing, so an
  // emptied variable would not pass for a removed one. `! read` holds when the input is at its
  // end.
  const std::string clean_start =
      "[ \"$*\" = --self-check ] && [ \"$QM_PROBE\" = library-path ] && [ \"$LD_BIND_NOW\" = 1 ] && "
      "[ -z \"${DISPLAY+x}${WAYLAND_DISPLAY+x}\" ] && "
      "[ \"$(pwd)\" = / ] && ! read -r line && ";
  // Exit code 0 is not enough: the output has to be the version line, newline included and nothing
  // after it. The 100,000 bytes of the flood are more than a pipe holds by default, so they also
  // show that the parent does not get stuck on a child that keeps writing.
  const Case cases[] = {
      {"good", "#!/bin/sh\n" + clean_start + "printf 'quelmoria 1.1.0\\n'\n", std::nullopt},
      {"another version", "#!/bin/sh\nprintf 'quelmoria 1.0.9\\n'\n", "sortie « quelmoria 1.0.9 »"},
      {"more text", "#!/bin/sh\nprintf 'quelmoria 1.1.0\\nGtk-WARNING\\n'\n", "code de sortie 0"},
      {"no newline", "#!/bin/sh\nprintf 'quelmoria 1.1.0'\n", "code de sortie 0"},
      {"floods its output", "#!/bin/sh\nprintf 'quelmoria 1.1.0\\n'; head -c 100000 /dev/zero\n", "code de sortie 0"},
      {"exits non-zero", "#!/bin/sh\nprintf 'quelmoria 1.1.0\\n'; echo 'cannot open shared object' >&2; exit 127\n",
       "code de sortie 127, sortie « quelmoria 1.1.0 », erreur « cannot open shared object »"},
      {"killed by a signal", "#!/bin/sh\nprintf 'quelmoria 1.1.0\\n'; kill -SEGV $$\n", "arrêtée par le signal 11"},
      {"hangs past the deadline",
       "#!/bin/sh\nprintf 'quelmoria 1.1.0\\n'; sleep 60 & echo $! > " + left_pid.string() + "; wait\n",
       "aucune réponse en 500 ms", std::chrono::milliseconds(500)},
      {"loader missing", "#!/nonexistent/ld.so\n", "lancement"},
      {"not a program",
       "\x7f"
       "ELF" +
           pattern(200),
       "lancement"},
  };
  // NOLINTBEGIN(concurrency-mt-unsafe): no other thread reads the environment
  ASSERT_EQ(::setenv("QM_PROBE", "library-path", 1), 0);
  // Saved so that it can be restored below, or unset again if there was none.
  const std::optional<std::string> display =
      std::getenv("DISPLAY") != nullptr ? std::optional<std::string>(std::getenv("DISPLAY")) : std::nullopt;
  // Set on purpose, so that on a machine without a display the "good" script still tests that
  // these variables are taken away.
  ASSERT_EQ(::setenv("DISPLAY", ":97", 1), 0);
  ASSERT_EQ(::setenv("WAYLAND_DISPLAY", "wayland-7", 1), 0);
  // NOLINTEND(concurrency-mt-unsafe)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Path program = dir / "quelmoria.update";
    qm::testing::write_file(program, c.script);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = run_self_check(program, "1.1.0", c.deadline);
    // The two extra seconds are for slow machines. The hanging script sleeps for 60 s, so a check
    // that waited for it would go far beyond the 2.5 s allowed there.
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.deadline + std::chrono::seconds(2));
    if (!c.refusal) {
      EXPECT_TRUE(outcome.ok()) << outcome.error().message;
      continue;
    }
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message.rfind("la mise à jour ne démarre pas sur ce système : ", 0), 0u)
        << outcome.error().message;
    EXPECT_NE(outcome.error().message.find(*c.refusal), std::string::npos) << outcome.error().message;
  }
  // NOLINTBEGIN(concurrency-mt-unsafe): as above
  ::unsetenv("QM_PROBE");
  ::unsetenv("WAYLAND_DISPLAY");
  if (display) {
    ::setenv("DISPLAY", display->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  // NOLINTEND(concurrency-mt-unsafe)
  // What the hung program started went with it.
  const std::string sleeper = qm::testing::read_file(left_pid);
  ASSERT_FALSE(sleeper.empty());
  const std::string stat = "/proc/" + sleeper.substr(0, sleeper.find('\n')) + "/stat";
  // Waits up to 2 s (100 times 20 ms). State Z counts as ended: a killed process whose parent has
  // gone stays listed as a zombie until whoever inherited it collects it.
  for (int i = 0;
       i < 100 && std::filesystem::exists(stat) && qm::testing::read_file(stat).find(") Z ") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(!std::filesystem::exists(stat) || qm::testing::read_file(stat).find(") Z ") != std::string::npos);
}

TEST(UpdaterTrial, RecordsReadBackAndTheDecisionsTakenFromThem) {
  const TrialRecord installed{"2.0.0", "1.0.0", TrialStage::Installed};
  const TrialRecord started{"2.0.0", "1.0.0", TrialStage::Started};
  for (const TrialRecord& record : {installed, started}) {
    EXPECT_EQ(parse_trial_record(trial_record_text(record)), record);
  }
  // Each text lacks something the record needs: valid JSON, an object, a version that is not
  // empty, a known stage, or the previous version. None of them may be read as a trial.
  for (const char* text :
       {"", "{", "[]", R"({"version":"","previous":"1","stage":"started"})",
        R"({"version":"2","previous":"1","stage":"shown"})", R"({"version":"2","stage":"started"})"}) {
    EXPECT_FALSE(parse_trial_record(text).has_value()) << text;
  }
  const std::vector<RefusedUpdate> refused{{"2.0.0", "arrêtée", true}, {"2.1.0", "", false}};
  EXPECT_EQ(parse_refused_updates(refused_updates_text(refused)), refused);
  // The list is read entry by entry: unusable ones are dropped and the others kept, so damage to
  // one does not bring a refused version back. A missing reason reads as empty text and a missing
  // mark as not reported.
  EXPECT_EQ(parse_refused_updates(R"([{"version":"3"},{"reason":"x"},4,{"version":""}])"),
            (std::vector<RefusedUpdate>{{"3", "", false}}));
  EXPECT_TRUE(parse_refused_updates("{}").empty());

  // A trial held by another process leaves a second start alone at either stage. With no holder
  // and the new version running, Installed begins the trial, while Started means that an earlier
  // start never got as far as its page, hence the roll-back. When the previous version runs, the
  // record is merely cleared.
  const struct {
    const char* name;
    std::optional<TrialRecord> record;
    bool unreadable, held_elsewhere;
    const char* running;
    StartAction action;
  } starts[] = {
      {"nothing on trial", std::nullopt, false, false, "2.0.0", StartAction::Proceed},
      {"a torn record", std::nullopt, true, false, "2.0.0", StartAction::ClearRecord},
      {"the watched new program", started, false, true, "2.0.0", StartAction::Proceed},
      {"a second start during the trial", installed, false, true, "2.0.0", StartAction::Proceed},
      {"the new program unwatched", installed, false, false, "2.0.0", StartAction::BeginTrial},
      {"the new program after its death", started, false, false, "2.0.0", StartAction::RollBack},
      {"the previous program, rename never made", installed, false, false, "1.0.0", StartAction::ClearRecord},
      {"the previous program, put back", started, false, false, "1.0.0", StartAction::ClearRecord},
  };
  for (const auto& c : starts) {
    EXPECT_EQ(decide_at_start(c.record, c.unreadable, c.held_elsewhere, c.running), c.action) << c.name;
  }

  // The record is judged before the process: gone, or naming another version, it means confirmed
  // even if the program has ended since. After that comes life and then time, so a program that is
  // dead as well as late counts as Died and not as TimedOut.
  const struct {
    const char* name;
    std::optional<TrialRecord> record;
    bool alive, late;
    WatchOutcome outcome;
  } looks[] = {
      {"starting", started, true, false, WatchOutcome::Waiting},
      {"page shown", std::nullopt, true, false, WatchOutcome::Confirmed},
      {"page shown, then ended", std::nullopt, false, true, WatchOutcome::Confirmed},
      {"a later install's record", TrialRecord{"2.1.0", "2.0.0", TrialStage::Installed}, false, false,
       WatchOutcome::Confirmed},
      {"died", started, false, false, WatchOutcome::Died},
      {"died late", started, false, true, WatchOutcome::Died},
      {"hangs", started, true, true, WatchOutcome::TimedOut},
  };
  for (const auto& c : looks) EXPECT_EQ(decide_watch(c.record, "2.0.0", c.alive, c.late), c.outcome) << c.name;
}

class UpdaterTrialFiles : public ::testing::Test {
 protected:
  // The install's end: the new program in place, the previous kept, the trial `stage`.
  void installed(TrialStage stage) {
    qm::testing::write_file(exe_, "#!/bin/sh\necho new program\n");
    // Prints its arguments, so a test can see that it was started and with what. The words
    // "previous program" also appear in no other script here, which is what previous_in_place()
    // goes by.
    qm::testing::write_file(old_program_for(exe_), "#!/bin/sh\necho previous program \"$@\"\n");
    for (const auto& file : {exe_, old_program_for(exe_)}) {
      std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
    // Refusals outlive a trial, so a list from the previous case would otherwise mix with the one
    // under test.
    std::filesystem::remove(refused_updates_for(exe_));
    ASSERT_TRUE(write_trial_record(exe_, TrialRecord{"2.0.0", "1.0.0", stage}).ok());
  }
  bool previous_in_place() { return qm::testing::read_file(exe_).find("previous program") != std::string::npos; }
  std::optional<TrialRecord> record() {
    auto read = read_trial_record(exe_);
    return read.ok() ? read.value().record : std::nullopt;
  }

  qm::testing::TempDir dir_;
  platform::Path exe_ = dir_.path() / "quelmoria";
};

// A roll-back cut short anywhere (a crash, a power loss) is finished by whichever program the
// next start runs: the previous one in place, the version refused, nothing on trial.
TEST_F(UpdaterTrialFiles, ARollBackCutShortAnywhereIsFinishedByTheNextStart) {
  using Mode = qm::testing::CrashingPlatform::Mode;
  for (Mode mode : {Mode::Crash, Mode::PowerLoss}) {
    bool completed = false;
    // k grows until a child gets through its roll-back without reaching its k-th change and exits
    // with 0. The limit of 40 keeps a roll-back that never succeeds from looping without end, and
    // the expectation after the loop catches that case.
    for (std::uint64_t k = 1; k < 40 && !completed; ++k) {
      SCOPED_TRACE((mode == Mode::Crash ? "crash after change " : "power loss after change ") + std::to_string(k));
      installed(TrialStage::Started);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        qm::testing::CrashingPlatform crashing(platform::posix(), mode, k);
        platform::set_current_for_testing(&crashing);
        const bool undone = roll_back_trial(exe_, "2.0.0", "arrêtée").ok();
        platform::set_current_for_testing(nullptr);
        ::_exit(undone ? 0 : 1);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      completed = WEXITSTATUS(status) == 0;
      if (!completed) {
        // Exit code 1, a roll-back that returned an error, is not accepted here: the child either
        // finished or was cut short by the crash.
        ASSERT_EQ(WEXITSTATUS(status), qm::testing::kCrashExitCode);
        // The next start, of whichever program is there.
        auto read = read_trial_record(exe_);
        ASSERT_TRUE(read.ok());
        // The version a real start would report about itself, worked out from the program that the
        // crash left in place.
        const char* running = previous_in_place() ? "1.0.0" : "2.0.0";
        switch (decide_at_start(read.value().record, read.value().unreadable, false, running)) {
          // Runs over whatever the first attempt had already done, so each step of a roll-back has
          // to bear being repeated: the refusal may be on the list already, or the record half
          // dealt with.
          case StartAction::RollBack: ASSERT_TRUE(roll_back_trial(exe_, "2.0.0", "arrêtée").ok()); break;
          case StartAction::ClearRecord: ASSERT_TRUE(remove_trial_record(exe_).ok()); break;
          case StartAction::Proceed: break;
          case StartAction::BeginTrial: FAIL() << "the failed version would be tried again";
        }
      }
      // Checked after a finished roll-back as well as after a resumed one, so both have to end in
      // the same state on disk.
      EXPECT_TRUE(previous_in_place());
      EXPECT_FALSE(record().has_value());
      EXPECT_TRUE(is_refused_update(exe_, "2.0.0"));
      EXPECT_FALSE(std::filesystem::exists(old_program_for(exe_)));
    }
    EXPECT_TRUE(completed);
  }
  // Nothing to go back to: refused, nothing changed.
  installed(TrialStage::Started);
  std::filesystem::remove(old_program_for(exe_));
  EXPECT_FALSE(roll_back_trial(exe_, "2.0.0", "arrêtée").ok());
  EXPECT_FALSE(previous_in_place());
}

TEST_F(UpdaterTrialFiles, AStartSettlesWhatTheLastOneLeft) {
  // The new program died in its last start, unwatched: this start puts the previous one back
  // and becomes it, with the same arguments.
  installed(TrialStage::Started);
  // Run in a child because settle() replaces the process with the previous program when it rolls
  // back. A status of 0 together with that program's output shows the exec; had settle() returned,
  // the status would be 99.
  const auto [status, out] = run_in_child([this] { (void)StartTrial::settle(exe_, "2.0.0", {exe_.string(), "--x"}); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "previous program --x\n");
  EXPECT_TRUE(previous_in_place());
  EXPECT_FALSE(record().has_value());
  const auto refused = read_refused_updates(exe_);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].version, "2.0.0");
  EXPECT_NE(refused[0].reason.find("s'est arrêtée avant d'afficher sa page"), std::string::npos);
  // Logged once, by the first start that has a log.
  EXPECT_EQ(take_unreported_refusals(exe_).size(), 1u);
  EXPECT_TRUE(take_unreported_refusals(exe_).empty());

  // Unwatched first start of the new program: it holds its own trial until its page shows.
  installed(TrialStage::Installed);
  StartTrial trial = StartTrial::settle(exe_, "2.0.0", {exe_.string()});
  EXPECT_TRUE(trial.on_trial());
  // The stage is moved on before the page shows. If this start died now, the next one would find
  // Started with no holder and roll back.
  EXPECT_EQ(record(), (TrialRecord{"2.0.0", "1.0.0", TrialStage::Started}));
  {
    // Meanwhile a second start leaves it alone.
    StartTrial second = StartTrial::settle(exe_, "2.0.0", {exe_.string()});
    EXPECT_EQ(record(), (TrialRecord{"2.0.0", "1.0.0", TrialStage::Started}));
    EXPECT_FALSE(previous_in_place());
  }
  EXPECT_EQ(trial.confirm(), "mise à jour 2.0.0 confirmée : sa page s'est affichée");
  EXPECT_FALSE(record().has_value());
  // Once confirmed there is no trial left, so a second call has nothing to report and gives no
  // text.
  EXPECT_FALSE(trial.confirm().has_value());
  EXPECT_FALSE(previous_in_place());

  // The previous program finds a record of a trial that never began: it is cleared.
  installed(TrialStage::Installed);
  // The record says Installed but the executable is the previous program, as after an install cut
  // short before its rename.
  qm::testing::write_file(exe_, "#!/bin/sh\necho previous program\n");
  StartTrial previous = StartTrial::settle(exe_, "1.0.0", {exe_.string()});
  EXPECT_FALSE(previous.on_trial());
  EXPECT_FALSE(record().has_value());
  // The new version never ran, so nothing speaks against it and a later check may offer it again.
  EXPECT_FALSE(is_refused_update(exe_, "2.0.0"));
}

// The watcher as the restart leaves it: a child of the launcher's process, holding the trial's
// lock, the trial marked started. The launcher (a forked child here) then does what the new
// program would: dies at once, hangs, or shows its page.
TEST_F(UpdaterTrialFiles, TheWatcherPutsThePreviousProgramBackWhenTheNewOneDiesOrHangs) {
  enum class NewProgram { Dies, Hangs, ShowsItsPage };
  const struct {
    const char* name;
    NewProgram does;
    const char* why;  // nothing: kept
  } cases[] = {
      {"dies", NewProgram::Dies, "la version 2.0.0 s'est arrêtée avant d'afficher sa page"},
      {"hangs", NewProgram::Hangs, "la version 2.0.0 n'a pas affiché sa page en 1 s : arrêtée"},
      {"shows its page", NewProgram::ShowsItsPage, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installed(TrialStage::Started);
    const auto [status, out] = run_in_child([&] {
      // Taken before the fork, so the watcher inherits it. An flock belongs to the open file and
      // not to the process, which is why it survives the launcher's close() for as long as the
      // watcher has its copy.
      const int lock = ::open(trial_lock_for(exe_).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
      // The codes 90, 91 and 92 mark the points where the set-up itself can fail, so they can be
      // told from a result of the watcher.
      if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) ::_exit(90);
      const std::string launcher = std::to_string(::getpid());
      const pid_t watcher = ::fork();
      if (watcher == 0) {
        ::dup2(lock, 3);
        // The command line the watcher is given: its own program (the kept copy), the watch
        // argument, the process to watch, the executable to put back, the time limit in seconds,
        // and after "--" the launcher's own arguments. The limit of 1 is the "1 s" in the reason
        // expected for "hangs".
        std::vector<std::string> words = {old_program_for(exe_).string(),
                                          std::string(kTrialWatchArgument),
                                          launcher,
                                          exe_.string(),
                                          "1",
                                          "--",
                                          exe_.string(),
                                          "--x"};
        std::vector<char*> argv;
        // The pointers lead into the strings of `words`, which must not change or go away while
        // the watcher uses them.
        for (std::string& word : words) argv.push_back(word.data());
        ::_exit(run_trial_watcher(static_cast<int>(argv.size()), argv.data()));
      }
      ::close(lock);
      switch (c.does) {
        case NewProgram::Dies: ::_exit(0);
        case NewProgram::Hangs:
          // Has no way out of its own; the watcher has to end this process once the time limit has
          // passed.
          for (;;) ::pause();
        case NewProgram::ShowsItsPage: {
          if (!remove_trial_record(exe_).ok()) ::_exit(91);
          // Waits for the watcher and passes its exit code on, so the status of 0 expected below
          // covers the watcher as well as the launcher.
          int watched = 0;
          ::waitpid(watcher, &watched, 0);
          ::_exit(WIFEXITED(watched) ? WEXITSTATUS(watched) : 92);
        }
      }
    });
    EXPECT_FALSE(record().has_value());
    if (c.why == nullptr) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(out, "");
      EXPECT_FALSE(previous_in_place());
      EXPECT_TRUE(read_refused_updates(exe_).empty());
      continue;
    }
    // The previous program started again, with the launcher's arguments, by the watcher.
    EXPECT_EQ(out, "previous program --x\n");
    EXPECT_TRUE(previous_in_place());
    const auto refused = read_refused_updates(exe_);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], (RefusedUpdate{"2.0.0", c.why, false}));
  }
}

// The environment the restart gives the new program, without what lets it show or connect.
TEST(UpdaterSelfCheck, TheChildGetsOurEnvironmentWithoutTheDisplay) {
  // The comparison includes the order: kept entries stay in theirs and LD_BIND_NOW=1 is put at the
  // end, once, even when ours had another value. An entry without "=" is passed on untouched.
  const struct {
    std::vector<std::string> ours;
    std::vector<std::string> child;
  } cases[] = {
      {{"PATH=/opt/q/bin:/usr/bin", "LD_LIBRARY_PATH=/opt/q/lib", "HOME=/home/p", "LANG=fr_FR.UTF-8"},
       {"PATH=/opt/q/bin:/usr/bin", "LD_LIBRARY_PATH=/opt/q/lib", "HOME=/home/p", "LANG=fr_FR.UTF-8", "LD_BIND_NOW=1"}},
      {{"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0", "WAYLAND_SOCKET=5", "BROADWAY_DISPLAY=:5", "XAUTHORITY=/x",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/b", "DBUS_STARTER_ADDRESS=unix:path=/b", "AT_SPI_BUS_ADDRESS=unix:p",
        "XDG_RUNTIME_DIR=/run/user/1000"},
       {"XDG_RUNTIME_DIR=/run/user/1000", "LD_BIND_NOW=1"}},
      // Ours replaced, whatever it was; names that only start like a dropped one stay.
      {{"LD_BIND_NOW=", "LD_BIND_NOW_X=1", "DISPLAYED=1", "NOEQUALS"},
       {"LD_BIND_NOW_X=1", "DISPLAYED=1", "NOEQUALS", "LD_BIND_NOW=1"}},
      {{}, {"LD_BIND_NOW=1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(self_check_environment(c.ours), c.child);
}

TEST(UpdaterRestart, ExecRunsTheSameProgramWithItsArgumentsOrReportsWhyNot) {
  // echo leaves out its own name, so the first word of the list is seen to serve as argv[0] and
  // the others as the arguments.
  const auto [status, out] = run_in_child([] { (void)exec_restart("/bin/echo", {"echo", "--minimized", "again"}); });
  EXPECT_EQ(out, "--minimized again\n");
  EXPECT_EQ(status, 0);

  // Called in the test process itself, which works because a failed exec has to return here with
  // its reason.
  const auto failed = exec_restart("/nonexistent/quelmoria", {"quelmoria"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message.rfind("redémarrage : NotFound", 0), 0u) << failed.error().message;
}

TEST(UpdaterRestart, TheNewImageInheritsNoDescriptorAndNoBlockedSignal) {
  const auto [status, out] = run_in_child([] {
    // A descriptor some library opened without close-on-exec, and a worker thread's mask.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // A fixed number, so that the listing can be searched for it. dup2 never sets close-on-exec on
    // the copy, so it would reach the new program unless the restart sees to it.
    dup2(leaked, 7);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGCHLD);
    // A signal mask survives an exec. Without a reset the new program would start with SIGTERM and
    // SIGCHLD blocked and could neither be ended politely nor hear of its children.
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    (void)exec_restart("/bin/sh", {"sh", "-c", "ls /proc/$$/fd; exec grep SigBlk /proc/self/status"});
  });
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::vector<std::string> descriptors;
  std::string mask;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("SigBlk:", 0) == 0) {
      mask = line;
    } else {
      descriptors.push_back(line);
    }
  }
  // Compared with whole lines, one descriptor number in each, so 17 or 70 would not count as 7.
  EXPECT_EQ(std::find(descriptors.begin(), descriptors.end(), "7"), descriptors.end()) << out;
  EXPECT_EQ(mask, "SigBlk:\t0000000000000000") << out;
}

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return 0;
  // The name in parentheses may itself hold spaces or a ")", so the last ")" is the one to go by.
  // In "12 (a b) Z 1" the state is two characters further on.
  return line[line.rfind(')') + 2];
}

TEST(UpdaterRestart, TheChildrenAnOldImageLeftAreReapedAtStart) {
  // The test's own child stands for the launcher after its exec: it has a child it did not
  // start (here, one that has already ended: a zombie) and reaps it.
  const pid_t launcher = fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    const pid_t web_process = fork();
    if (web_process == 0) _exit(0);
    // Waits up to 1 s for the child to become a zombie. Reaping before that would find a process
    // that is still running, which is another case than the one meant here.
    for (int i = 0; i < 200 && process_state(web_process) != 'Z'; ++i) usleep(5000);
    if (process_state(web_process) != 'Z') _exit(2);
    if (reap_inherited_children() != 1) _exit(3);
    // Allows for a process that vanishes from /proc a little after the call has returned. The
    // codes 2, 3 and 4 tell which step went wrong: no zombie, a wrong count, or a child still
    // there.
    for (int i = 0; i < 200 && process_state(web_process) != 0; ++i) usleep(5000);
    _exit(process_state(web_process) == 0 && child_processes().empty() ? 0 : 4);
  }
  int status = 0;
  waitpid(launcher, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace qm::updater
