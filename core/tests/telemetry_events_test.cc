// Statistics events: request bodies, failure categories, and fire-and-forget sending.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_transport.h"
#include "telemetry/telemetry.h"

// POSIX leaves it to the program to declare this variable; run_exit_probe copies it to build the
// child's environment.
extern char** environ;

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::FakeTransport;

// Given to the fake as its origin, it decides which requests are marked refused; kBase is the
// address the sender is told to use.
constexpr std::string_view kOrigin = "https://svc.example";
constexpr std::string_view kBase = "https://svc.example";
constexpr std::string_view kEventsUrl = "https://svc.example/api/v1/events";

// Sending threads hold a handle of the fake; let them finish before the fake's test ends.
bool wait_until_no_event_in_flight(std::chrono::milliseconds timeout = 5s) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (telemetry_in_flight() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Named codes may share a category: a bad manifest and a rejected rollback both count as
// signature_invalid, and a missing executable counts as archive. The last two rows cast bare
// numbers, so a value outside the named codes must still give "other" rather than an empty or
// stray string.
TEST(TelemetryCategory, EveryErrorCodeMapsToOneOfSevenCategories) {
  const std::pair<ErrorCode, std::string_view> table[] = {
      {ErrorCode::Network, "network"},
      {ErrorCode::Server, "other"},
      {ErrorCode::DiskSpace, "disk_space"},
      {ErrorCode::Io, "io"},
      {ErrorCode::HashMismatch, "hash_mismatch"},
      {ErrorCode::SignatureInvalid, "signature_invalid"},
      {ErrorCode::ManifestInvalid, "signature_invalid"},
      {ErrorCode::ArchiveUnsafe, "archive"},
      {ErrorCode::ArchiveCorrupt, "archive"},
      {ErrorCode::ExeMissing, "archive"},
      {ErrorCode::GameRunning, "other"},
      {ErrorCode::NotInstalled, "other"},
      {ErrorCode::Revoked, "other"},
      {ErrorCode::RollbackRejected, "signature_invalid"},
      {ErrorCode::LauncherOutdated, "other"},
      {ErrorCode::BlockedByWindows, "other"},
      {ErrorCode::Busy, "other"},
      {ErrorCode::InvalidPath, "other"},
      {ErrorCode::Cancelled, "other"},
      {ErrorCode::Unknown, "other"},
      {static_cast<ErrorCode>(20), "other"},
      {static_cast<ErrorCode>(255), "other"},
  };
  for (const auto& [code, category] : table) {
    EXPECT_EQ(telemetry_error_category(code), category) << static_cast<int>(code);
  }
}

// The largest 64-bit count must come out digit for digit, which a detour through a double or a
// signed type would spoil. A count of 0 is still written, because only an absent value drops the
// member. In the last case the release id is r, a backslash and a newline, and each of those two
// must be escaped.
TEST(TelemetryBody, MembersInFixedOrderOptionalOnesOnlyWhenGiven) {
  struct Case {
    TelemetryEvent event;
    std::string body;
  } cases[] = {
      {{"game_download_started", "star-miner", "01HV3K8Z9QW4X5Y6Z7A8B9C0DE", {}, {}},
       R"({"type":"game_download_started","game_id":"star-miner","release_id":"01HV3K8Z9QW4X5Y6Z7A8B9C0DE"})"},
      {{"game_download_completed", "g", "R", 18446744073709551615u, {}},
       R"({"type":"game_download_completed","game_id":"g","release_id":"R","bytes":18446744073709551615})"},
      {{"game_download_completed", "g", "R", 0u, {}},
       R"({"type":"game_download_completed","game_id":"g","release_id":"R","bytes":0})"},
      {{"game_download_failed", "g", "R", {}, "archive"},
       R"({"type":"game_download_failed","game_id":"g","release_id":"R","error":"archive"})"},
      {{"t", "g\"", "r\\\n", 1u, "e"}, R"({"type":"t","game_id":"g\"","release_id":"r\\\n","bytes":1,"error":"e"})"},
  };
  for (const Case& k : cases) EXPECT_EQ(telemetry_event_body(k.event), k.body);
}

TEST(TelemetrySend, PostsTheCompactBodyToTheEventsEndpoint) {
  auto fake = std::make_shared<FakeTransport>(std::string(kOrigin));
  fake->set(std::string(kEventsUrl), FakeResponse::with_status(204));
  send_telemetry(kBase, fake, kTelemetryDownloadCompleted, "g", "01HV3K8Z9QW4X5Y6Z7A8B9C0DE", 1048576, std::nullopt);
  // The request is made on another thread, so it has to be waited for before requests() is read.
  // The second wait then lets that thread finish with the fake.
  ASSERT_TRUE(fake->wait_for_requests(1, 5s));
  ASSERT_TRUE(wait_until_no_event_in_flight());
  const auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].operation, testing::FakeOperation::PostJson);
  EXPECT_EQ(requests[0].url, kEventsUrl);
  EXPECT_FALSE(requests[0].refused);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(
      requests[0].body,
      R"({"type":"game_download_completed","game_id":"g","release_id":"01HV3K8Z9QW4X5Y6Z7A8B9C0DE","bytes":1048576})");
}

TEST(TelemetrySend, TheBaseUrlIsUsedAsItIs) {
  auto fake = std::make_shared<FakeTransport>();
  // The responder answers any URL, so the odd address below needs no registration of its own.
  fake->set_responder([](const testing::RecordedRequest&) { return FakeResponse::with_status(200); });
  send_telemetry("https://svc.example/", fake, kTelemetryDownloadStarted, "g", "R", std::nullopt, std::nullopt);
  ASSERT_TRUE(fake->wait_for_requests(1, 5s));
  ASSERT_TRUE(wait_until_no_event_in_flight());
  // The base ends in a slash and the appended path starts with one; neither is trimmed, hence the
  // double slash.
  EXPECT_EQ(fake->requests()[0].url, "https://svc.example//api/v1/events");
}

TEST(TelemetrySend, ReturnsAtOnceWhateverTheServiceDoes) {
  // A stalled service, a failing one, an error status and an address outside the origin:
  // the caller never waits and nothing comes back to it.
  auto fake = std::make_shared<FakeTransport>(std::string(kOrigin));
  // The 1500 ms delay is three times the 500 ms allowed below, so a caller that waited for this
  // answer would fail the time check.
  FakeResponse stalled = FakeResponse::with_status(204);
  stalled.delay = 1500ms;
  fake->push(std::string(kEventsUrl), stalled);
  fake->push(std::string(kEventsUrl), FakeResponse::network_failure("statistiques", "hôte injoignable"));
  fake->push(std::string(kEventsUrl), FakeResponse::with_status(500));

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    send_telemetry(kBase, fake, kTelemetryDownloadFailed, "g", "R", std::nullopt,
                   telemetry_error_category(ErrorCode::Network));
  }
  // This address lies outside the fake's origin, so it is the one request counted as refused at
  // the end.
  send_telemetry("https://elsewhere.example", fake, kTelemetryDownloadStarted, "g", "R", std::nullopt, std::nullopt);
  // The clock is read before any waiting, so only the four calls themselves are measured.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  // The refused request is recorded too, which is why four are expected although only three
  // answers were queued.
  ASSERT_TRUE(fake->wait_for_requests(4, 5s));
  ASSERT_TRUE(wait_until_no_event_in_flight());
  const auto requests = fake->requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.refused; }), 1);
}

TEST(TelemetrySend, ConcurrentEventsAllArrive) {
  auto fake = std::make_shared<FakeTransport>(std::string(kOrigin));
  fake->set(std::string(kEventsUrl), FakeResponse::with_status(204));
  std::vector<std::string> expected;
  for (int i = 0; i < 32; ++i) {
    const std::string game = "g" + std::to_string(i);
    send_telemetry(kBase, fake, kTelemetryDownloadStarted, game, "R", std::nullopt, std::nullopt);
    // The expected text comes from telemetry_event_body, whose format the TelemetryBody test pins
    // down with literal strings.
    expected.push_back(telemetry_event_body({std::string(kTelemetryDownloadStarted), game, "R", {}, {}}));
  }
  ASSERT_TRUE(fake->wait_for_requests(32, 5s));
  ASSERT_TRUE(wait_until_no_event_in_flight());
  std::vector<std::string> bodies;
  for (const auto& r : fake->requests()) bodies.push_back(r.body);
  // Threads may deliver in any order, so both lists are sorted. Comparing them whole then catches
  // a lost event, a duplicate, or a body mixed up between threads.
  std::sort(bodies.begin(), bodies.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bodies, expected);
}

// Runs the exit probe against `port`; its wait status, or nothing when it ran past the
// deadline (it is then killed).
std::optional<int> run_exit_probe(int port, std::chrono::seconds deadline) {
  // The build must define this macro as the path of the probe program; posix_spawn does not search
  // PATH for it.
  const std::string program = QM_TELEMETRY_EXIT_PROBE;
  const std::string port_text = std::to_string(port);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(port_text.c_str()), nullptr};
  // Sending threads still hold memory when the probe ends: that is no leak to report.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited ASAN_OPTIONS is left out here and added back once below, so the child never
    // sees two entries of that name.
    if (std::string_view(*e).rfind("ASAN_OPTIONS=", 0) != 0) env_text.emplace_back(*e);
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The inherited options come first and ours last, since the later setting wins: "detect_leaks=1"
  // becomes "detect_leaks=1:detect_leaks=0". With nothing inherited, only "detect_leaks=0" is
  // passed.
  env_text.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete; a later push_back could move the strings
  // and leave them dangling. The list must end with a null pointer.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno. A probe that could not be
  // started also gives nothing.
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  // With WNOHANG, 0 means the child is still running; the loop polls so that the deadline can be
  // checked.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    // After the kill, a blocking waitpid collects the child so that no zombie stays behind.
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
  // This is the raw wait status, not the exit code: callers must take it apart with WIFEXITED and
  // the related macros.
  return status;
}

// Returning from main runs the exit handlers while detached sending threads are still inside
// the TLS library; its own exit handler must not pull it out from under them. A crash depends
// on timing; the probe's own exit check (status 4) does not, so a few runs are enough.
TEST(TelemetrySend, ReturningFromMainWithEventsInFlightEndsCleanly) {
  // A loopback service that accepts connections and never answers: every event stays in flight.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Zeroing the address leaves the port at 0, so bind picks a free one and getsockname reads it
  // back. Parallel test runs therefore do not fight over a fixed port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  // Nothing ever calls accept. The kernel completes the TCP connections up to the backlog by
  // itself, and the probe's TLS handshakes then wait for an answer that does not come.
  ASSERT_EQ(::listen(listener, 128), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  constexpr int kRuns = 5;
  int clean = 0;
  for (int run = 0; run < kRuns; ++run) {
    const std::optional<int> status = run_exit_probe(port, 20s);
    // A hang stops the test here, which saves up to 20 seconds for each remaining run. A crash or
    // a bad exit code is only recorded, so the other runs still happen.
    ASSERT_TRUE(status.has_value()) << "run " << run << " did not end";
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
      ++clean;
    } else if (WIFSIGNALED(*status)) {
      ADD_FAILURE() << "run " << run << " died of signal " << WTERMSIG(*status);
    } else {
      // The probe's own codes help to read this: 2 is a wrong argument count, 3 a transport that
      // could not be made, 4 OpenSSL torn down too early.
      ADD_FAILURE() << "run " << run << " exited with " << WEXITSTATUS(*status);
    }
  }
  ::close(listener);
  EXPECT_EQ(clean, kRuns);
}

TEST(TelemetrySend, WithoutATransportTheEventIsDropped) {
  // The count is read straight after the call, without waiting, so no sending may even have begun.
  // It is shared by the whole process, so this relies on the earlier tests having drained their
  // events.
  send_telemetry(kBase, nullptr, kTelemetryDownloadStarted, "g", "R", std::nullopt, std::nullopt);
  EXPECT_EQ(telemetry_in_flight(), 0u);
}

}  // namespace
}  // namespace qm
