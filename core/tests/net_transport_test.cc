// get, post_json, the address rule and redirects, against the loopback HTTPS service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "net/net.h"
#include "net_service_fixture.h"

namespace qm {
namespace {

using testing::pattern;
using testing::ServiceTest;

// Drives a real transport against the loopback HTTPS service and checks both ends: what a call
// returns and what the service recorded. The fixture's setup resets the service before each test,
// so the recorded list starts empty and request counts can be exact. Faults come from the query of
// a /fault address or from script(), which sets them for a path. Tests that need other options or
// a connection cache of their own build a further transport with make_transport, and its requests
// land in the same records.
class NetTransport : public ServiceTest {
 protected:
  // The requests that reached the service, control calls aside.
  std::size_t requests_seen() { return recorded().size(); }
};

// The sockets of this process that an exec would hand to the new program (no FD_CLOEXEC),
// as "<fd> <link>"; with `network_only`, sockets of the internet families alone.
std::vector<std::string> sockets_kept_across_exec(bool network_only) {
  std::vector<std::string> kept;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code link_ec;
    // The link text tells what a descriptor is, and for a socket it begins with "socket:". A
    // descriptor that was closed since the listing sets link_ec and is passed over.
    const std::string link = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (link_ec || link.rfind("socket:", 0) != 0) continue;
    const int fd = std::stoi(name);
    // F_GETFD gives the descriptor's flags, or -1 if it is no longer open. A socket with
    // FD_CLOEXEC set is closed by exec, so it does not belong in the list.
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    int domain = 0;
    socklen_t length = sizeof domain;
    // SO_DOMAIN reports the address family. Sockets of other families, such as Unix ones, are left
    // out here, as are those whose family cannot be read.
    if (network_only &&
        (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || (domain != AF_INET && domain != AF_INET6))) {
      continue;
    }
    kept.push_back(name);
    kept.back().append(" ").append(link);
  }
  return kept;
}

TEST_F(NetTransport, CatalogGetThenNotModifiedWithTheEntityTag) {
  auto set = transport_->post_json(url("/__control/catalog"), "{\"schema\":1,\"games\":[]}");
  ASSERT_TRUE(set.ok());

  auto first = transport_->get(url("/api/v1/catalog"), std::nullopt, 16u << 20);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "{\"schema\":1,\"games\":[]}");
  ASSERT_TRUE(first->etag.has_value());

  // The tag goes back exactly as it was received. The 304 has an empty body but repeats the tag,
  // so a caller keeps the copy it already has.
  auto second = transport_->get(url("/api/v1/catalog"), *first->etag, 16u << 20);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->status, 304);
  EXPECT_EQ(second->body, "");
  EXPECT_EQ(second->etag, first->etag);

  // An empty entity tag goes out as it is, empty, and matches nothing.
  auto third = transport_->get(url("/api/v1/catalog"), "", 16u << 20);
  ASSERT_TRUE(third.ok()) << third.error().message;
  EXPECT_EQ(third->status, 200);

  auto requests = recorded();
  // The three catalog gets; the control call that set the catalog is not among them.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(header_of(requests[0], "If-None-Match"), std::nullopt);
  EXPECT_EQ(header_of(requests[1], "If-None-Match"), *first->etag);
  // Empty and none differ on the wire too: here the header was present with an empty value, while
  // the first request had no such header.
  EXPECT_EQ(header_of(requests[2], "If-None-Match"), "");
  EXPECT_EQ(header_of(requests[0], "User-Agent"), "QUELMORIA/0.0.0-test (Linux)");
}

TEST_F(NetTransport, BodyLimitIsInclusive) {
  struct Case {
    std::size_t size;
    std::uint64_t max_bytes;
    bool accepted;
  };
  // Sizes at the limit pass and one byte more fails. A limit of 0 still lets an empty body
  // through.
  const Case cases[] = {{0, 0, true},        {1, 0, false},          {1000, 1000, true},
                        {1001, 1000, false}, {300000, 300000, true}, {300001, 300000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, limit " << c.max_bytes);
    auto response = transport_->get(url("/fault/data?size=" + std::to_string(c.size)), std::nullopt, c.max_bytes);
    if (c.accepted) {
      ASSERT_TRUE(response.ok()) << response.error().message;
      EXPECT_EQ(response->body, pattern(c.size));
    } else {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error(), (CoreError{ErrorCode::Server, "réponse trop volumineuse"}));
    }
  }
}

TEST_F(NetTransport, BodyFramingFromContentLength) {
  // More bytes than announced: only the announced ones belong to the response.
  auto longer = transport_->get(url("/fault/data?size=20&announce=10"), std::nullopt, 1000);
  ASSERT_TRUE(longer.ok()) << longer.error().message;
  // Of the 20 bytes sent, the first 10 are kept, positions 0 to 9 of the pattern, and the excess
  // does not turn the answer into an error.
  EXPECT_EQ(longer->body, pattern(10));

  // Fewer bytes than announced: a broken read, never a short success.
  auto shorter = transport_->get(url("/fault/data?size=5000&drop_after=100"), std::nullopt, 1u << 20);
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error().code, ErrorCode::Network);
  // The label tells the stage: "lecture" for a body that breaks off after the headers came,
  // "requête" for a get that fails before that. The bytes already read are not handed over.
  EXPECT_EQ(shorter.error().message.rfind("lecture : ", 0), 0u) << shorter.error().message;
}

TEST_F(NetTransport, StatusesAreResultsNotErrors) {
  for (std::uint16_t status : {404, 410, 500}) {
    auto response = transport_->get(url("/fault/status?status=" + std::to_string(status)), std::nullopt, 1000);
    // An answer from the service makes the call ok whatever its status, so callers have to look at
    // the status themselves.
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->status, status);
  }
}

TEST_F(NetTransport, EntityTagsFromTheWire) {
  struct Case {
    std::string query;
    std::optional<std::string> etag;
  };
  // The queries are percent-encoded: %22 is a quotation mark and %E9 the single byte 0xE9. An
  // unusable tag costs only the tag, and the call itself still succeeds.
  const Case cases[] = {
      {"etag=W/%22weak%22", "W/\"weak\""},
      {"etag=", ""},
      {"etag=%22caf%E9%22", std::nullopt},  // a byte above 0x7E
      {"etags=%22first%22&etags=%22second%22", "\"first\""},
      {"no_etag=1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto response = transport_->get(url("/fault/data?size=3&" + c.query), std::nullopt, 1000);
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->etag, c.etag);
  }
}

TEST_F(NetTransport, RefusedAddressesNeverReachTheNetwork) {
  const std::string origin = service_->origin();
  // Dropping the first five characters, "https", leaves the rest of the origin untouched, so the
  // scheme's letter case is the sole difference.
  const std::string upper = "HTTPS" + origin.substr(5);
  // Appending to the origin without a slash changes the host or port: with port 4443, the second
  // address would read as port 44430.
  const std::string others[] = {origin, origin + "0/x", origin + "x/api", upper + "/api/v1/catalog",
                                "https://localhost:" + std::to_string(service_->port()) + "/api/v1/catalog"};
  const CoreError refused{ErrorCode::Network, "adresse refusée : hors du service QUELMORIA"};
  for (const auto& address : others) {
    SCOPED_TRACE(address);
    auto got = transport_->get(address, std::nullopt, 1000);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), refused);
    auto posted = transport_->post_json(address, "{}");
    ASSERT_FALSE(posted.ok());
    EXPECT_EQ(posted.error(), refused);
    // Neither callback may run, since the refusal comes before there is a response to report.
    bool called = false;
    auto downloaded = transport_->download(
        address, 0, std::nullopt,
        [&](const DownloadResponseInfo&) {
          called = true;
          return Status<CoreError>();
        },
        [&](std::string_view) -> Result<bool, CoreError> {
          called = true;
          return true;
        });
    ASSERT_FALSE(downloaded.ok());
    EXPECT_EQ(downloaded.error(), refused);
    EXPECT_FALSE(called);
  }
  // Fifteen calls were made, three for each of the five addresses, and the service saw none of
  // them.
  EXPECT_EQ(requests_seen(), 0u);
}

TEST_F(NetTransport, RedirectsInsideTheOriginUpToFour) {
  // n=3: four redirects, all followed, then the data.
  auto four = transport_->get(url("/fault/redirect?n=3&to=/fault/data%3Fsize%3D5"), std::nullopt, 1000);
  ASSERT_TRUE(four.ok()) << four.error().message;
  EXPECT_EQ(four->status, 200);
  EXPECT_EQ(four->body, pattern(5));
  EXPECT_EQ(requests_seen(), 5u);

  // Absolute locations under the origin are followed as well.
  auto absolute = transport_->get(url("/fault/redirect?n=1&absolute=1&to=/fault/data%3Fsize%3D2"), std::nullopt, 1000);
  ASSERT_TRUE(absolute.ok()) << absolute.error().message;
  EXPECT_EQ(absolute->status, 200);
}

TEST_F(NetTransport, FifthRedirectIsReturnedNotFollowed) {
  auto five = transport_->get(url("/fault/redirect?n=4&to=/fault/data%3Fsize%3D5"), std::nullopt, 1000);
  ASSERT_TRUE(five.ok()) << five.error().message;
  // With n=4 there are five redirects. The first request and four followed ones make five
  // requests, and the fifth 302 comes back to the caller as an ordinary result.
  EXPECT_EQ(five->status, 302);
  auto requests = recorded();
  ASSERT_EQ(requests.size(), 5u);
  // The data address must not appear, as that would mean a fifth redirect was followed.
  for (const auto& r : requests) EXPECT_EQ(target_of(r).rfind("/fault/redirect", 0), 0u) << target_of(r);
}

TEST_F(NetTransport, RedirectsLeavingTheOriginAreReturned) {
  const std::string port = std::to_string(service_->port());
  const std::string locations[] = {
      "https://localhost:" + port + "/fault/data?size=1",  // same server, another origin text
      "http://127.0.0.1:" + port + "/fault/data?size=1",   // not https
      "https://127.0.0.1:" + port + "0/x",                 // another port
      "//localhost:" + port + "/fault/data?size=1",        // scheme-relative, another host
  };
  for (const auto& location : locations) {
    SCOPED_TRACE(location);
    // Scripted without repeat, once per round, so that each get of this path meets the location of
    // its own round.
    script("/fault/redirect-once", "[{\"redirect\":\"" + location + "\"}]");
    auto response = transport_->get(url("/fault/redirect-once"), std::nullopt, 1000);
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->status, 302);
  }
  // A followed redirect that reached the service would be listed here under the path of its
  // target.
  for (const auto& r : recorded()) EXPECT_EQ(target_of(r), "/fault/redirect-once");
}

TEST_F(NetTransport, HeaderInjectionIsNotSent) {
  // The unsendable tag is dropped and the get goes out without a condition, hence the 200.
  auto response = transport_->get(url("/fault/data?size=1"), "\"a\"\r\nX-Injected: 1", 1000);
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 200);

  // An address carrying a line break is refused by the client before anything is sent.
  auto bad_url = transport_->get(url("/fault/data?size=1\r\nX-Injected: 1"), std::nullopt, 1000);
  ASSERT_FALSE(bad_url.ok());
  EXPECT_EQ(bad_url.error().message.rfind("requête : ", 0), 0u) << bad_url.error().message;

  auto requests = recorded();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(header_of(requests[0], "If-None-Match"), std::nullopt);
  EXPECT_EQ(header_of(requests[0], "X-Injected"), std::nullopt);
}

TEST_F(NetTransport, PostJsonReturnsTheStatusAndSendsTheBody) {
  // Written without spaces between the fields because it is compared as text, further down, with
  // the recorded event turned back into a string.
  const std::string event = R"({"type":"game_download_started","game_id":"g","release_id":"r"})";
  auto posted = transport_->post_json(url("/api/v1/events"), event);
  ASSERT_TRUE(posted.ok()) << posted.error().message;
  EXPECT_EQ(posted.value(), 202);

  auto events = recorded("/__control/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json_get_str(events[0], "content_type"), "application/json");
  EXPECT_EQ(json_to_string(*json_get(events[0], "event")), event);

  script("/api/v1/events", "[{\"status\":500}]");
  auto failed = transport_->post_json(url("/api/v1/events"), event);
  ASSERT_TRUE(failed.ok()) << failed.error().message;
  // As with get, a 500 is a result and not an error.
  EXPECT_EQ(failed.value(), 500);
}

TEST_F(NetTransport, TimeOutsAndTlsFailuresAreNetworkErrors) {
  // The local variable hides the member function of the same name, so the call needs this->.
  auto options = this->options();
  options.get_timeout = std::chrono::milliseconds(800);
  options.post_timeout = std::chrono::milliseconds(800);
  auto impatient = make_transport(options);
  const auto started = std::chrono::steady_clock::now();
  // The service holds back its headers for longer than the 800 ms allowed, so the limit runs out
  // before any status arrives.
  auto got = impatient->get(url("/fault/data?size=1&stall_before_headers=20"), std::nullopt, 1000);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, ErrorCode::Network);
  EXPECT_EQ(got.error().message.rfind("requête : ", 0), 0u) << got.error().message;
  auto posted = impatient->post_json(url("/fault/data?stall_before_headers=20"), "{}");
  ASSERT_FALSE(posted.ok());
  // Failures of post_json carry a label of their own, "statistiques", where get uses "requête".
  EXPECT_EQ(posted.error().message.rfind("statistiques : ", 0), 0u) << posted.error().message;
  // The two limits add up to 1.6 seconds. The bound of ten leaves room for a slow machine yet
  // still shows that the limits cut the stalls short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // Without the test CA the service's certificate is not trusted.
  auto options_without_ca = this->options();
  // Having no CA file is allowed when building, so this failure appears at the request, unlike
  // that of a path that does not exist.
  options_without_ca.ca_file.reset();
  auto untrusting = make_transport(options_without_ca);
  auto refused = untrusting->get(url("/fault/data?size=1"), std::nullopt, 1000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::Network);
  EXPECT_EQ(refused.error().message.rfind("requête : ", 0), 0u) << refused.error().message;
}

TEST_F(NetTransport, SimultaneousCallsFromSeveralThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run. The transport and
    // the counter are shared by all eight.
    threads.emplace_back([&, i] {
      auto r = transport_->get(url("/fault/data?size=" + std::to_string(1000 + i)), std::nullopt, 1u << 20);
      // Sizes run from 1000 to 1007, so an answer handed to the wrong thread would have the wrong
      // length and not be counted.
      if (r.ok() && r->body == pattern(1000 + i)) ++ok;
    });
  }
  // All threads must be joined before the count is read and before the locals they refer to go
  // away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST_F(NetTransport, RequestsOfOneTransportReuseOneConnection) {
  // A fresh transport, so that no connection of the fixture's own control calls is in its cache.
  auto fresh = make_transport(options());
  for (int i = 0; i < 6; ++i) {
    // Sizes 100 to 105 give six different targets that all begin with "size=10", the prefix used
    // below to pick them out of the records.
    auto r = fresh->get(url("/fault/data?size=" + std::to_string(100 + i)), std::nullopt, 1u << 20);
    ASSERT_TRUE(r.ok());
  }
  // Another transport has caches of its own.
  auto other = make_transport(options());
  ASSERT_TRUE(other->get(url("/fault/data?size=7"), std::nullopt, 1u << 20).ok());

  // The peer port is the client's end of a connection, so requests sent over the same connection
  // show the same port. Using a set reduces six requests on one connection to a single entry.
  std::set<std::uint64_t> ports;
  std::optional<std::uint64_t> other_port;
  for (const JsonValue& request : recorded()) {
    const JsonValue* port = json_get(request, "peer_port");
    ASSERT_NE(port, nullptr);
    if (target_of(request) == "/fault/data?size=7") {
      other_port = port->as_unsigned();
    } else if (target_of(request).rfind("/fault/data?size=10", 0) == 0) {
      ports.insert(port->as_unsigned());
    }
  }
  EXPECT_EQ(ports.size(), 1u) << "six requests, one kept-alive connection";
  ASSERT_TRUE(other_port.has_value());
  // A shared port would mean that the second transport had used the first one's connection.
  EXPECT_EQ(ports.count(*other_port), 0u);
}

TEST_F(NetTransport, EverySocketIsCloseOnExec) {
  // A program restarted by exec must not inherit the old image's connections: every socket
  // the transport opens is close-on-exec, the kept-alive ones and those of a running transfer.
  auto fresh = make_transport(options());
  std::vector<std::string> during_transfer;
  bool looked = false;
  auto downloaded = fresh->download(
      url("/fault/data?size=300000"), 0, std::nullopt, [](const DownloadResponseInfo&) { return Status<CoreError>(); },
      [&](std::string_view) -> Result<bool, CoreError> {
        // Looks once, at the first chunk, while the connection of this transfer is in use. Only
        // internet sockets are asked for here; the later look covers every family.
        if (!looked) during_transfer = sockets_kept_across_exec(true);
        looked = true;
        return true;
      });
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().message;
  // Without this check the list could be empty just because the callback had not run.
  ASSERT_TRUE(looked);
  EXPECT_TRUE(during_transfer.empty()) << ::testing::PrintToString(during_transfer);
  ASSERT_TRUE(fresh->get(url("/fault/data?size=10"), std::nullopt, 1000).ok());
  ASSERT_TRUE(fresh->post_json(url("/api/v1/events"), "{}").ok());
  // The transport is still alive here, so connections it keeps open after the get and the post are
  // covered by this look.
  const auto after = sockets_kept_across_exec(false);
  EXPECT_TRUE(after.empty()) << ::testing::PrintToString(after);
}

}  // namespace
}  // namespace qm
