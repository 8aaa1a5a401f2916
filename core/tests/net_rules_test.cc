// The transport's pure rules: addresses, redirects, header values, errors, the origin.
#include <gtest/gtest.h>

#include <limits>

#include "net/net.h"
#include "support/test_support.h"

namespace qm {
namespace {

using testing::kServiceOrigin;

// Feeds fixed inputs, mostly tables, to the functions that decide which addresses may be called,
// which redirects are followed, which headers are read or sent, and which origin a base URL gives.
// No request goes out: even the last test stops at building a transport. Optional results matter
// throughout, since none means a missing or unusable value, while an empty string or a zero is a
// real one.
TEST(NetAddressRule, AcceptsOnlyOriginFollowedBySlash) {
  struct Case {
    std::string_view url;
    bool accepted;
  };
  // The slash is what ends the host and port, so text that merely begins with the origin does not
  // pass. The comparison is by bytes, with no folding of letter case, even in the scheme.
  const Case cases[] = {
      {"https://svc.example/", true},        {"https://svc.example/api/v1/catalog", true},
      {"https://svc.example", false},         // the origin alone
      {"https://svc.example.evil/x", false},  // continues the host name
      {"https://svc.example:8443/x", false},  // a port the origin lacks
      {"https://SVC.example/x", false},       // another letter case
      {"HTTPS://svc.example/x", false},      {"https://svc.example?x=/", false},
      {"http://svc.example/x", false},       {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto status = check_service_url(kServiceOrigin, c.url);
    EXPECT_EQ(status.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(status.error().code, ErrorCode::Network);
      EXPECT_EQ(status.error().message, "adresse refusée : hors du service QUELMORIA");
    }
  }
}

TEST(NetRedirectRule, FollowsAtMostFourInsideTheOrigin) {
  const RedirectPolicy policy = service_redirect_policy(kServiceOrigin);
  // The first argument is the number of the redirect being asked about, counted from 1. So 4 is
  // the last one allowed, and 5 is refused although its address is fine.
  for (std::size_t requested = 1; requested <= 4; ++requested) {
    EXPECT_TRUE(policy.should_follow(requested, "https://svc.example/next")) << requested;
  }
  EXPECT_FALSE(policy.should_follow(5, "https://svc.example/next"));
  // Number 1 is well within the limit, so these three are refused for their address alone, by the
  // same origin-and-slash rule as a direct call.
  EXPECT_FALSE(policy.should_follow(1, "https://other.example/next"));
  EXPECT_FALSE(policy.should_follow(1, "https://svc.example"));
  EXPECT_FALSE(policy.should_follow(1, "http://svc.example/next"));
}

TEST(NetHeaderRules, EntityTagKeptUnchangedOnlyWhenPrintable) {
  EXPECT_EQ(etag_from_value("\"abc\""), "\"abc\"");
  EXPECT_EQ(etag_from_value("W/\"abc\""), "W/\"abc\"");
  // Tab is the one control character shown to pass, and the tilde, 0x7E, is the highest byte kept;
  // 0x7F is already refused.
  EXPECT_EQ(etag_from_value("a\tb ~"), "a\tb ~");
  EXPECT_EQ(etag_from_value(""), "");
  EXPECT_EQ(etag_from_value("\"caf\xC3\xA9\""), std::nullopt);
  EXPECT_EQ(etag_from_value("\"a\x7F\""), std::nullopt);
  // Sent as it stands, the line break would end the header and start a second one, so the whole
  // value is dropped rather than cut at the break.
  EXPECT_EQ(etag_from_value("\"a\"\r\nX-Injected: 1"), std::nullopt);
  // The length is given because a plain literal would end at the NUL, leaving just "a" to be
  // checked.
  EXPECT_EQ(etag_from_value(std::string_view("a\0b", 3)), std::nullopt);
}

TEST(NetHeaderRules, FirstHeaderByNameIgnoringCase) {
  const HttpHeaders headers = {
      {"Content-Type", "x"}, {"ETag", "\"one\""}, {"etag", "\"two\""}, {"CONTENT-RANGE", "bytes 7-9/10"}};
  EXPECT_EQ(etag_header(headers), "\"one\"");
  EXPECT_EQ(range_start_header(headers), 7u);
  EXPECT_EQ(etag_header({}), std::nullopt);
  EXPECT_EQ(range_start_header({}), std::nullopt);
  EXPECT_EQ(etag_header({{"etag", "\"\xFF\""}, {"etag", "\"ok\""}}), std::nullopt);  // first only
}

TEST(NetHeaderRules, ContentRangeStart) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> start;
  };
  // A start is read after exactly "bytes " in lower case: at most one plus sign, then decimal
  // digits, up to a dash or the end of the value. The rest is not compared with it, so a start of
  // 2^64-1 with an end of 1 is accepted, while 2^64 no longer fits and gives none.
  const Case cases[] = {
      {"bytes 0-99/100", 0},
      {"bytes 100-199/200", 100},
      {"bytes 42", 42},
      {"bytes +7-9/10", 7},
      {"bytes 18446744073709551615-1/2", std::numeric_limits<std::uint64_t>::max()},
      {"bytes 18446744073709551616-1/2", std::nullopt},  // overflow
      {"bytes */100", std::nullopt},
      {"bytes -5/100", std::nullopt},
      {"bytes ++5-6/7", std::nullopt},
      {"bytes +-6/7", std::nullopt},
      {"bytes 5 -6/7", std::nullopt},
      {"bytes ", std::nullopt},
      {"Bytes 0-1/2", std::nullopt},
      {"bytes  0-1/2", std::nullopt},
      {"bytes=0-1/2", std::nullopt},
      {"bytes 0x10-1/2", std::nullopt},
      {"bytes 1\xC3\xA9-2/3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(content_range_start(c.value), c.start);
  }
}

TEST(NetHeaderRules, ContentLengthDigitsOnly) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> length;
  };
  // Stricter than the range start: a plus sign is refused here, and the digits must fill the whole
  // value.
  const Case cases[] = {
      {"0", 0},
      {"300000", 300000},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},  // overflow
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {"5 6", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(content_length_header({{"Content-Length", std::string(c.value)}}), c.length);
  }
  EXPECT_EQ(content_length_header({{"content-LENGTH", "7"}, {"Content-Length", "8"}}), 7u);  // first only
  EXPECT_EQ(content_length_header({}), std::nullopt);
}

TEST(NetHeaderRules, ConditionalRequestHeaders) {
  EXPECT_EQ(get_request_headers(std::nullopt), HttpHeaders{});
  EXPECT_EQ(get_request_headers("\"v1\""), (HttpHeaders{{"If-None-Match", "\"v1\""}}));
  // A tag that cannot be sent is left out and the request goes out unconditional, which costs a
  // full answer but no error.
  EXPECT_EQ(get_request_headers("\"v1\"\r\nX-Injected: 1"), HttpHeaders{});

  // From offset 0 there is nothing to resume, so the guard is left out along with the range.
  EXPECT_EQ(download_request_headers(0, "\"v1\""), HttpHeaders{});
  EXPECT_EQ(download_request_headers(100, std::nullopt), (HttpHeaders{{"Range", "bytes=100-"}}));
  EXPECT_EQ(download_request_headers(100, "\"v1\""), (HttpHeaders{{"Range", "bytes=100-"}, {"If-Range", "\"v1\""}}));
  // A guard that cannot be sent drops the range too: start over rather than splice.
  EXPECT_EQ(download_request_headers(100, "\"v1\"\nX: 1"), HttpHeaders{});
}

TEST(NetErrors, WrappedTexts) {
  // Label and detail are joined by a space, a colon and a space. Other tests recognise the failing
  // step by such a prefix, so a changed label breaks them too.
  EXPECT_EQ(network_error("requête", "Could not resolve host"),
            (CoreError{ErrorCode::Network, "requête : Could not resolve host"}));
  EXPECT_EQ(network_io_error("lecture", "boom"), (CoreError{ErrorCode::Network, "lecture : boom"}));
  EXPECT_EQ(user_agent_for_version("1.2.3"), "QUELMORIA/1.2.3 (Linux)");
}

TEST(NetServiceAddress, DerivesOriginAndRefusesBadBaseUrls) {
  struct Case {
    std::string_view base;
    // Set together with origin or not at all: the loop compares the presence of origin alone, then
    // reads both.
    std::optional<std::string_view> base_url;
    std::optional<std::string_view> origin;
  };
  const Case cases[] = {
      {"https://svc.example", "https://svc.example", "https://svc.example"},
      {"https://svc.example//", "https://svc.example", "https://svc.example"},
      {"https://svc.example:8443/", "https://svc.example:8443", "https://svc.example:8443"},
      {"https://svc.example/base/", "https://svc.example/base", "https://svc.example"},
      {"https://svc.example:", "https://svc.example:", "https://svc.example:"},  // empty port
      {"https://127.0.0.1:4443", "https://127.0.0.1:4443", "https://127.0.0.1:4443"},
      {"https://Svc.example", std::nullopt, std::nullopt},  // capitals would break every address
      {"HTTPS://svc.example", std::nullopt, std::nullopt},
      {"http://svc.example", std::nullopt, std::nullopt},
      {"svc.example", std::nullopt, std::nullopt},
      {"https://", std::nullopt, std::nullopt},
      {"https://user@svc.example", std::nullopt, std::nullopt},
      {"https://svc.example:84a3", std::nullopt, std::nullopt},
      {"https://svc.example/a?b", std::nullopt, std::nullopt},
      {"https://svc.example/a#b", std::nullopt, std::nullopt},
      {"https://svc.example/a\\b", std::nullopt, std::nullopt},
      {"https://svc_example", std::nullopt, std::nullopt},
      {"https://:443", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto address = derive_service_address(c.base);
    ASSERT_EQ(address.has_value(), c.origin.has_value());
    if (address) {
      EXPECT_EQ(address->base_url, *c.base_url);
      EXPECT_EQ(address->origin, *c.origin);
      // Every address built from the base URL passes the address rule.
      EXPECT_TRUE(check_service_url(address->origin, address->base_url + "/api/v1/catalog").ok());
    }
  }
}

TEST(NetClient, RefusesToBuildWithoutHttpsOrWithAMissingCaFile) {
  auto plain = make_http_transport("http://svc.example", HttpClientOptions{});
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().code, ErrorCode::Network);
  EXPECT_EQ(plain.error().message.rfind("client HTTP : ", 0), 0u) << plain.error().message;

  HttpClientOptions options;
  // The file is needed while the transport is being built, so a wrong path shows up here and not
  // at the first request.
  options.ca_file = "/nonexistent/ca.pem";
  auto missing = make_http_transport("https://svc.example", options);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message.rfind("client HTTP : ", 0), 0u) << missing.error().message;

  // The same address with default options builds, which ties the failure above to the CA file.
  EXPECT_TRUE(make_http_transport("https://svc.example", HttpClientOptions{}).ok());
}

}  // namespace
}  // namespace qm
