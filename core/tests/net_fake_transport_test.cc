// The scripted transport other modules test against must behave like the real one where
// callers can tell: the headers that go out, the address rule, ranges, broken transfers.
#include <gtest/gtest.h>

#include <thread>

#include "support/fake_transport.h"
#include "support/test_support.h"

namespace qm {
namespace {

using testing::FakeResponse;
using testing::FakeTransport;

using testing::kServiceOrigin;

// Checks a scripted transport by queuing or setting answers, making calls, then comparing the
// results and the recorded requests with what was scripted. Downloads go through fetch, whose two
// callbacks fill a Received: one adds each response head, the other appends the bytes. Each test
// builds its own FakeTransport, so scripts and records do not carry over.
struct Received {
  std::vector<DownloadResponseInfo> responses;
  std::string bytes;
};

// Appends to received without clearing it, so a fresh one is needed wherever the bytes are
// compared whole. The byte callback answers true to go on; with stop_at_once it answers false
// after its first chunk, which is not an error.
Status<CoreError> fetch(FakeTransport& fake, std::string_view url, std::uint64_t offset,
                        std::optional<std::string_view> if_range, Received& received, bool stop_at_once = false) {
  return fake.download(
      url, offset, if_range,
      [&](const DownloadResponseInfo& info) {
        received.responses.push_back(info);
        return Status<CoreError>();
      },
      [&](std::string_view bytes) -> Result<bool, CoreError> {
        received.bytes.append(bytes);
        return !stop_at_once;
      });
}

TEST(NetFakeTransport, AnswersInLookupOrderAndRecordsWhatWentOut) {
  FakeTransport fake{std::string(kServiceOrigin)};
  const std::string catalog = "https://svc.example/api/v1/catalog";
  // Set before the two queued answers yet served after both, so the order of these three calls
  // does not decide which one answers. It is not used up either: the last two gets both receive
  // it.
  fake.set(catalog, FakeResponse::not_modified("\"v1\""));
  fake.push(catalog, FakeResponse::ok("{}", "\"v1\""));
  fake.push_any(FakeResponse::with_status(500));

  EXPECT_EQ(fake.get(catalog, std::nullopt, 100)->status, 200);  // the address's queue
  EXPECT_EQ(fake.get(catalog, "\"v1\"", 100)->status, 500);      // then the sequence
  EXPECT_EQ(fake.get(catalog, "\"v1\"", 100)->status, 304);      // then the standing answer
  EXPECT_EQ(fake.get(catalog, "\"v1\"", 100)->status, 304);

  // Both queued answers are used up by now and this address has no standing one, so the call fails
  // instead of giving a status.
  auto unscripted = fake.post_json("https://svc.example/api/v1/events", "{\"a\":1}");
  ASSERT_FALSE(unscripted.ok());
  EXPECT_EQ(unscripted.error().code, ErrorCode::Network);

  auto refused = fake.get("https://other.example/x", std::nullopt, 100);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "adresse refusée : hors du service QUELMORIA");

  const auto requests = fake.requests();
  // Four answered gets, the unscripted POST and the refused get. Failed calls are recorded too,
  // which puts them at indexes 4 and 5.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].header("If-None-Match"), std::nullopt);
  EXPECT_EQ(requests[1].header("if-none-match"), "\"v1\"");
  EXPECT_EQ(requests[4].method, "POST");
  EXPECT_EQ(requests[4].body, "{\"a\":1}");
  EXPECT_EQ(requests[4].header("Content-Type"), "application/json");
  EXPECT_TRUE(requests[5].refused);
}

TEST(NetFakeTransport, BodyLimitAndFaults) {
  FakeTransport fake;
  fake.set("https://svc.example/img", FakeResponse::ok(std::string(10, 'x')));
  EXPECT_TRUE(fake.get("https://svc.example/img", std::nullopt, 10).ok());
  auto over = fake.get("https://svc.example/img", std::nullopt, 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), (CoreError{ErrorCode::Server, "réponse trop volumineuse"}));

  FakeResponse dropping = FakeResponse::ok(std::string(100, 'a'));
  // Four chunks of 7 bytes make 28, so the break at 30 falls inside the fifth: its first 2 bytes
  // must still arrive.
  dropping.drop_after = 30;
  dropping.chunk_size = 7;
  fake.push("https://svc.example/a.zip", dropping);
  Received received;
  auto broken = fetch(fake, "https://svc.example/a.zip", 0, std::nullopt, received);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message.rfind("connexion interrompue : ", 0), 0u);
  EXPECT_EQ(received.bytes.size(), 30u);
}

TEST(NetFakeTransport, ServedFileHonoursRangesLikeAServer) {
  FakeTransport fake;
  const std::string url = "https://svc.example/files/a.zip";
  const std::string archive = "0123456789";
  fake.serve_file(url, archive, "\"t1\"");
  struct Case {
    std::uint64_t offset;
    std::optional<std::string_view> if_range;
    std::uint16_t status;
    std::string body;
  };
  // Offset 10 equals the length of the archive, so no byte is left to send and the answer is 416.
  // A 200 carries the archive from byte 0 whatever offset was asked for.
  const Case cases[] = {
      {0, "\"t1\"", 200, archive},
      {4, "\"t1\"", 206, "456789"},
      {4, std::nullopt, 206, "456789"},
      {4, "\"t0\"", 200, archive},          // the archive changed
      {4, "\"t1\"\r\nX: 1", 200, archive},  // a guard that is not sent: from 0
      {10, "\"t1\"", 416, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << " " << c.if_range.value_or("-"));
    Received received;
    ASSERT_TRUE(fetch(fake, url, c.offset, c.if_range, received).ok());
    ASSERT_EQ(received.responses.size(), 1u);
    EXPECT_EQ(received.responses[0].status, c.status);
    if (c.status == 206) {
      EXPECT_EQ(received.responses[0].range_start, c.offset);
    }
    EXPECT_EQ(received.bytes, c.body);
  }
  Received stopped;
  ASSERT_TRUE(fetch(fake, url, 0, std::nullopt, stopped, /*stop_at_once=*/true).ok());
  EXPECT_EQ(stopped.bytes, archive);  // one chunk, then no further call
}

TEST(NetFakeTransport, WaitsForCallsFromOtherThreads) {
  FakeTransport fake;
  fake.set("https://svc.example/api/v1/events", FakeResponse::with_status(202));
  std::thread sender([&] { (void)fake.post_json("https://svc.example/api/v1/events", "{}"); });
  // Waits before the join, while the request may still be on its way. One call is made in all, so
  // the later wait for a second must run out and give false.
  EXPECT_TRUE(fake.wait_for_requests(1, std::chrono::seconds(5)));
  sender.join();
  EXPECT_FALSE(fake.wait_for_requests(2, std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace qm
