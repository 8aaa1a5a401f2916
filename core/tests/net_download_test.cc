// download: ranges, entity tags, callbacks, broken, silent and drip-fed transfers, the stop
// check, against the loopback HTTPS service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/net.h"
#include "net_service_fixture.h"

namespace qm {
namespace {

using testing::pattern;
using testing::ServiceTest;

// What the callbacks saw.
struct Capture {
  std::vector<DownloadResponseInfo> responses;
  std::string bytes;
  std::size_t chunks = 0;
  std::size_t largest_chunk = 0;
  std::atomic<bool> any_bytes{false};  // for another thread that waits for the first chunk
};

class NetDownload : public ServiceTest {
 protected:
  Status<CoreError> download(const std::string& path, std::uint64_t offset, std::optional<std::string_view> if_range,
                             Capture& capture) {
    return fetch(*transport_, path, offset, if_range, capture);
  }
  // A download through `transport` whose callbacks fill `capture`.
  Status<CoreError> fetch(HttpTransport& transport, const std::string& path, std::uint64_t offset,
                          std::optional<std::string_view> if_range, Capture& capture,
                          const DownloadStopCheck& should_stop = {}) {
    return transport.download(
        url(path), offset, if_range,
        [&](const DownloadResponseInfo& info) {
          capture.responses.push_back(info);
          return Status<CoreError>();
        },
        [&](std::string_view bytes) -> Result<bool, CoreError> {
          capture.bytes.append(bytes);
          ++capture.chunks;
          capture.largest_chunk = std::max(capture.largest_chunk, bytes.size());
          capture.any_bytes = true;
          return true;
        },
        should_stop);
  }
};

TEST_F(NetDownload, WholeArchiveFromOffsetZeroSendsNoRange) {
  Capture capture;
  auto done = download("/fault/data?size=700000", 0, "\"data-700000\"", capture);
  ASSERT_TRUE(done.ok()) << done.error().message;
  ASSERT_EQ(capture.responses.size(), 1u);
  EXPECT_EQ(capture.responses[0].status, 200);
  EXPECT_EQ(capture.responses[0].range_start, std::nullopt);
  EXPECT_EQ(capture.responses[0].etag, "\"data-700000\"");
  EXPECT_EQ(capture.bytes, pattern(700000));
  EXPECT_LE(capture.largest_chunk, 262144u);

  auto requests = recorded();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(header_of(requests[0], "Range"), std::nullopt);
  EXPECT_EQ(header_of(requests[0], "If-Range"), std::nullopt);
}

TEST_F(NetDownload, ResumesWithRangeAndIfRange) {
  struct Case {
    std::optional<std::string_view> if_range;
    std::uint16_t status;
    std::optional<std::uint64_t> range_start;
    std::size_t first_byte;
    std::optional<std::string> range_sent;
    std::optional<std::string> if_range_sent;
  };
  const Case cases[] = {
      // The archive has not changed: the rest of it.
      {"\"data-1000\"", 206, 400, 400, "bytes=400-", "\"data-1000\""},
      // It has changed: the service answers with the whole archive.
      {"\"older\"", 200, std::nullopt, 0, "bytes=400-", "\"older\""},
      // No guard: the range alone.
      {std::nullopt, 206, 400, 400, "bytes=400-", std::nullopt},
      // A guard that cannot be sent: neither header, the whole archive.
      {"\"x\"\r\nX-Injected: 1", 200, std::nullopt, 0, std::nullopt, std::nullopt},
      // An empty entity tag is still a guard: sent as it is, so the range is not served
      // without it.
      {"", 200, std::nullopt, 0, "bytes=400-", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_range.value_or("(none)"));
    auto reset = transport_->post_json(url("/__control/reset"), "");
    ASSERT_TRUE(reset.ok());
    Capture capture;
    auto done = download("/fault/data?size=1000", 400, c.if_range, capture);
    ASSERT_TRUE(done.ok()) << done.error().message;
    ASSERT_EQ(capture.responses.size(), 1u);
    EXPECT_EQ(capture.responses[0].status, c.status);
    EXPECT_EQ(capture.responses[0].range_start, c.range_start);
    EXPECT_EQ(capture.bytes, pattern(1000).substr(c.first_byte));

    auto requests = recorded();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(header_of(requests[0], "Range"), c.range_sent);
    EXPECT_EQ(header_of(requests[0], "If-Range"), c.if_range_sent);
    EXPECT_EQ(header_of(requests[0], "X-Injected"), std::nullopt);
  }
}

TEST_F(NetDownload, RangeStartFollowsTheContentRangeRule) {
  struct Case {
    std::string value;  // percent-encoded
    std::optional<std::uint64_t> start;
  };
  const Case cases[] = {{"bytes%200-99/100", 0},
                        {"bytes%20*/100", std::nullopt},
                        {"Bytes%200-9/10", std::nullopt},
                        {"bytes%20-5/100", std::nullopt},
                        {"bytes%2012", 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Capture capture;
    auto done = download("/fault/data?size=10&content_range=" + c.value, 5, std::nullopt, capture);
    ASSERT_TRUE(done.ok()) << done.error().message;
    ASSERT_EQ(capture.responses.size(), 1u);
    EXPECT_EQ(capture.responses[0].status, 206);
    EXPECT_EQ(capture.responses[0].range_start, c.start);
  }
}

TEST_F(NetDownload, CallbacksDecideTheEnd) {
  // A CoreError from on_response comes back unchanged and no body byte is read.
  const CoreError refused{ErrorCode::Server, "l'archive n'est plus disponible sur le serveur"};
  bool chunk_called = false;
  auto gone = transport_->download(
      url("/fault/status?status=410"), 0, std::nullopt,
      [&](const DownloadResponseInfo& info) -> Status<CoreError> {
        EXPECT_EQ(info.status, 410);
        return refused;
      },
      [&](std::string_view) -> Result<bool, CoreError> {
        chunk_called = true;
        return true;
      });
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), refused);
  EXPECT_FALSE(chunk_called);

  // false from on_chunk: success at once, no further read.
  std::size_t calls = 0;
  auto paused = transport_->download(
      url("/fault/data?size=2000000"), 0, std::nullopt, [](const DownloadResponseInfo&) { return Status<CoreError>(); },
      [&](std::string_view) -> Result<bool, CoreError> {
        ++calls;
        return false;
      });
  EXPECT_TRUE(paused.ok()) << paused.error().message;
  EXPECT_EQ(calls, 1u);

  // A CoreError from on_chunk comes back unchanged.
  const CoreError too_big{ErrorCode::HashMismatch, "l'archive reçue dépasse la taille annoncée"};
  auto over = transport_->download(
      url("/fault/data?size=100"), 0, std::nullopt, [](const DownloadResponseInfo&) { return Status<CoreError>(); },
      [&](std::string_view) -> Result<bool, CoreError> { return too_big; });
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), too_big);
}

TEST_F(NetDownload, ExceptionsFromTheCallbacksReachTheCallerIntact) {
  // A callback may throw (a job that runs out of memory); the exception must come back
  // through download as it was, and the transport must stay usable afterwards.
  const auto ok_response = [](const DownloadResponseInfo&) { return Status<CoreError>(); };
  const auto ok_chunk = [](std::string_view) -> Result<bool, CoreError> { return true; };
  EXPECT_THROW(
      transport_->download(
          url("/fault/data?size=5000"), 0, std::nullopt,
          [](const DownloadResponseInfo&) -> Status<CoreError> { throw std::runtime_error("on_response"); }, ok_chunk),
      std::runtime_error);
  EXPECT_THROW(transport_->download(url("/fault/data?size=5000"), 0, std::nullopt, ok_response,
                                    [](std::string_view) -> Result<bool, CoreError> { throw std::bad_alloc(); }),
               std::bad_alloc);
  Capture capture;
  ASSERT_TRUE(download("/fault/data?size=50", 0, std::nullopt, capture).ok());
  EXPECT_EQ(capture.bytes, pattern(50));
}

TEST_F(NetDownload, RedirectsAreFollowedBeforeTheResponseIsHanded) {
  Capture capture;
  auto done = download("/fault/redirect?n=1&to=/fault/data%3Fsize%3D300", 0, std::nullopt, capture);
  ASSERT_TRUE(done.ok()) << done.error().message;
  ASSERT_EQ(capture.responses.size(), 1u);
  EXPECT_EQ(capture.responses[0].status, 200);
  EXPECT_EQ(capture.bytes, pattern(300));

  // Leaving the origin: the redirect itself is the response.
  Capture outside;
  script("/fault/away", "[{\"redirect\":\"https://localhost:" + std::to_string(service_->port()) + "/fault/data\"}]");
  ASSERT_TRUE(download("/fault/away", 0, std::nullopt, outside).ok());
  ASSERT_EQ(outside.responses.size(), 1u);
  EXPECT_EQ(outside.responses[0].status, 302);
}

TEST_F(NetDownload, BrokenTransferIsAnInterruptedConnection) {
  Capture capture;
  auto done = download("/fault/data?size=100000&drop_after=5000", 0, std::nullopt, capture);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().code, ErrorCode::Network);
  EXPECT_EQ(done.error().message.rfind("connexion interrompue : ", 0), 0u) << done.error().message;
  EXPECT_EQ(capture.bytes, pattern(5000));
}

TEST_F(NetDownload, SilentTransferEndsAfterTheIdleLimit) {
  struct Case {
    std::string path;
    std::string_view context;
  };
  const Case cases[] = {
      {"/fault/data?size=100000&stall_after=1000&seconds=20", "connexion interrompue : "},
      {"/fault/data?size=10&stall_before_headers=20", "téléchargement : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto started = std::chrono::steady_clock::now();
    Capture capture;
    auto done = download(c.path, 0, std::nullopt, capture);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().code, ErrorCode::Network);
    EXPECT_EQ(done.error().message.rfind(c.context, 0), 0u) << done.error().message;
    EXPECT_NE(done.error().message.find("aucune donnée reçue"), std::string::npos) << done.error().message;
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
  }
}

TEST_F(NetDownload, ATransferBelowTheMinimumSpeedIsStalled) {
  // 1 KiB/s judged over half a second: at least 512 bytes in each window.
  auto options = this->options();
  options.idle_timeout = std::chrono::seconds(30);
  options.min_speed_window = std::chrono::milliseconds(500);
  auto judged = make_transport(options);
  struct Case {
    std::string path;
    bool stalled;
  };
  const Case cases[] = {
      // A byte every 0.1 s resets any idle clock but brings 5 bytes a window.
      {"/fault/data?size=40&drip=1&every=0.1", true},
      // 1,000 bytes, then the same drip: the first window's bytes do not excuse the next one.
      {"/fault/data?size=2000&drip=1000&every=5", true},
      // 20 KB/s over more than two windows is well above the minimum.
      {"/fault/data?size=30000&rate=20000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto started = std::chrono::steady_clock::now();
    Capture capture;
    auto done = fetch(*judged, c.path, 0, std::nullopt, capture);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (!c.stalled) {
      ASSERT_TRUE(done.ok()) << done.error().message;
      EXPECT_EQ(capture.bytes, pattern(30000));
      continue;
    }
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), (CoreError{ErrorCode::Network,
                                       "connexion interrompue : débit inférieur à 1024 octets/s pendant 500 ms"}));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
  }
}

TEST_F(NetDownload, TheStopCheckEndsTheTransferWhateverTheServerDoes) {
  // A long idle limit, so that only the stop check can end these transfers early.
  auto options = this->options();
  options.idle_timeout = std::chrono::seconds(30);
  auto patient = make_transport(options);
  struct Case {
    std::string path;
    bool answered;  // whether the stop comes after the response's headers and first bytes
  };
  const Case cases[] = {
      {"/fault/data?size=100000&drip=1&every=2", true},
      {"/fault/data?size=100000&stall_after=1000&seconds=5", true},
      {"/fault/data?size=10&stall_before_headers=5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Capture capture;
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::time_point asked{};
    std::thread controller([&] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (c.answered && !capture.any_bytes && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      asked = std::chrono::steady_clock::now();
      stop = true;
    });
    auto done = fetch(*patient, c.path, 0, std::nullopt, capture, [&] { return stop.load(); });
    const auto ended = std::chrono::steady_clock::now();
    controller.join();
    EXPECT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(capture.responses.size(), c.answered ? 1u : 0u);
    EXPECT_EQ(capture.any_bytes, c.answered);
    EXPECT_EQ(capture.bytes, pattern(100000).substr(0, capture.bytes.size()));
    EXPECT_LT(ended - asked, std::chrono::milliseconds(500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(ended - asked).count() << " ms";
  }
}

TEST_F(NetDownload, ScriptedFaultsPerPathForFiles) {
  // The service's per-path script: first a drop, then the whole archive.
  script("/fault/data", "[{\"drop_after\":10},{\"status\":404}]");
  Capture first, second, third;
  EXPECT_FALSE(download("/fault/data?size=50", 0, std::nullopt, first).ok());
  ASSERT_TRUE(download("/fault/data?size=50", 0, std::nullopt, second).ok());
  ASSERT_EQ(second.responses.size(), 1u);
  EXPECT_EQ(second.responses[0].status, 404);
  ASSERT_TRUE(download("/fault/data?size=50", 0, std::nullopt, third).ok());
  EXPECT_EQ(third.bytes, pattern(50));
}

}  // namespace
}  // namespace qm
