// The image scheme's serving logic against the fake transport: ids, cache hits, misses that
// fetch and cache (within the cache's cap and free-space margin), fetch failures, cache files
// cut short, content types, and the handler that answers through its job runners.
#include "images/image_scheme.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <vector>

#include "support/fake_transport.h"
#include "support/fault_platform.h"
#include "support/test_support.h"

namespace qm::images {
namespace {

using qm::testing::FakeResponse;
using qm::testing::FakeTransport;

// Sends ids through the image scheme and checks the answer, the cache folder and the number of
// network requests. The fixture joins a real cache in a temporary folder to a fake transport and
// to a map that stands for the catalog's list of image addresses. A request looks in the cache
// first; on a miss the map gives the address, the transport fetches it, and the bytes are stored
// and served. Tests steer that path by planting a cache file, emptying the map, or queuing a
// response. The last tests cover the content checks and the handler that splits the work between
// two job runners.
const std::string kId = std::string(63, 'a') + "1";
const std::string kSource = "https://service.test/media/poster.png";

// Has only what the checks look at, the 8-byte signature and the 12-byte closing chunk, with
// filler between them, so it is 52 bytes by default and not a picture that could be drawn. The
// lengths are given because the closing chunk starts with zero bytes, where a plain C string would
// end.
std::string png(std::size_t payload = 32) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(payload, 'p') +
         std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
}

// Adds up every file in the folder, whatever its name, so leftovers would count against the cap
// too. The folder must exist, or the iterator throws.
std::uint64_t folder_bytes(const std::filesystem::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) total += entry.file_size();
  return total;
}

class ImageSchemeTest : public ::testing::Test {
 protected:
  ImageSchemeTest() {
    scheme_.cache = make_cache(kImageCacheMaxBytes);
    scheme_.transport = fake_;
    // Looks in sources_ at each call, so a test can list or drop an id after the scheme is set up.
    // The id is copied to a std::string because this map's find takes its key type.
    scheme_.source_of = [this](std::string_view id) -> std::optional<std::string> {
      if (auto it = sources_.find(std::string(id)); it != sources_.end()) return it->second;
      return std::nullopt;
    };
  }

  std::shared_ptr<ImageCache> make_cache(std::uint64_t cap) {
    // The probe reads free_ when called, so a test can fill the volume after the cache has been
    // built.
    return std::make_shared<ImageCache>(dir_.path() / "Cache" / "images", ImageCacheLimits{cap, kImageCacheFreeMargin},
                                        [this](const platform::Path&) -> IoResult<std::uint64_t> { return free_; });
  }
  platform::Path cache_of(std::string_view id) const {
    return dir_.path() / "Cache" / "images" / (std::string(id) + ".img");
  }
  // Writes the file straight to disk without going through ImageCache, which lets a test plant
  // bytes that a normal store would not leave, such as a file cut short.
  void cache(std::string_view id, std::string_view bytes) {
    std::filesystem::create_directories(dir_.path() / "Cache" / "images");
    qm::testing::write_file(cache_of(id), bytes);
  }

  qm::testing::TempDir dir_;
  std::uint64_t free_ = 1ull << 40;  // the volume's free bytes, as the cache's probe reports them
  std::shared_ptr<FakeTransport> fake_ = std::make_shared<FakeTransport>();
  std::map<std::string, std::string> sources_{{kId, kSource}};
  ImageScheme scheme_;
};

TEST_F(ImageSchemeTest, IdsOfTheWrongFormAreNotFoundWithoutAnyRequest) {
  // A good image is cached under the valid id, so a lookup that trimmed or loosely matched a bad
  // id would find something to serve.
  cache(kId, png());
  // Some of these have the wrong length: none, 63 or 65 characters. The others have exactly 64,
  // with a "g", a "../" at the start or a space in the middle, so a length check alone would let
  // them through.
  for (const std::string& id : {std::string(), kId.substr(1), kId + "0", kId + "/", kId.substr(1) + "g",
                                "../" + kId.substr(3), kId.substr(0, 32) + " " + kId.substr(33)}) {
    SCOPED_TRACE(id);
    const auto response = handle_image_request(scheme_, id);
    EXPECT_EQ(response.status, 404);
    EXPECT_TRUE(response.headers.empty());
    EXPECT_TRUE(response.body.empty());
  }
  EXPECT_EQ(fake_->request_count(), 0u);
}

TEST_F(ImageSchemeTest, ACachedImageIsServedWithoutTheNetworkEvenInCapitalsOrOnceUnlisted) {
  cache(kId, png());
  sources_.clear();  // the catalog no longer lists it
  std::string capitals = kId;
  for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& id : {kId, capitals}) {
    const auto response = handle_image_request(scheme_, id);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, png());
    // What the web view receives: the type once, then the caching and sniffing headers.
    EXPECT_EQ(desktop::scheme_response_headers(response),
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "image/png"},
                                                                {"Cache-Control", "max-age=31536000, immutable"},
                                                                {"X-Content-Type-Options", "nosniff"}}));
  }
  EXPECT_EQ(fake_->request_count(), 0u);
  // Not cached, in capitals: the catalog's ids are lower case.
  const std::string other = std::string(64, 'B');
  // Only the lower-case id is listed. Capitals find a file in the cache, as above, but they do not
  // find a source to fetch from.
  sources_[std::string(64, 'b')] = kSource;
  EXPECT_EQ(handle_image_request(scheme_, other).status, 404);
}

TEST_F(ImageSchemeTest, AMissIsFetchedOnceCachedAndServed) {
  fake_->push(kSource, FakeResponse::ok(png()));
  const auto first = handle_image_request(scheme_, kId);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, png());
  EXPECT_EQ(qm::testing::read_file(cache_of(kId)), png());
  ASSERT_EQ(fake_->request_count(), 1u);
  // The request carries the size limit, 12 * 1024 * 1024 = 12582912 bytes.
  EXPECT_EQ(fake_->requests()[0].max_bytes, 12u << 20);
  // Nothing is cached for this id yet, so the request is not conditional.
  EXPECT_FALSE(fake_->requests()[0].header("If-None-Match").has_value());

  // The second answer comes from the file written by the first, so the request count stays at one.
  EXPECT_EQ(handle_image_request(scheme_, kId).body, png());
  EXPECT_EQ(fake_->request_count(), 1u);
}

TEST_F(ImageSchemeTest, FetchFailuresAreNotFoundAndCacheNothing) {
  struct Case {
    const char* name;
    std::optional<FakeResponse> response;  // none: the catalog does not list the id
  };
  // The cases share one id, so each relies on the one before having cached nothing; a stored file
  // would be served with status 200. The 404 case has a complete PNG as its body, which shows that
  // the status decides.
  const Case cases[] = {
      {"unknown id", std::nullopt},
      {"status 404", FakeResponse::with_status(404, png())},
      {"status 304", FakeResponse::not_modified()},
      {"empty body", FakeResponse::ok("")},
      {"network failure", FakeResponse::network_failure()},
      {"12 MiB and one byte", FakeResponse::ok(std::string((12u << 20) + 1, 'x'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.response) {
      sources_[kId] = kSource;
      fake_->push(kSource, *c.response);
    } else {
      sources_.clear();
    }
    EXPECT_EQ(handle_image_request(scheme_, kId).status, 404);
    EXPECT_FALSE(std::filesystem::exists(cache_of(kId)));
  }
  // Exactly 12 MiB is an image.
  sources_[kId] = kSource;
  // The body is no known image type, yet it is served and cached: bytes of an unknown type count
  // as whole as long as there are some. It comes last because its file would turn later requests
  // into hits.
  fake_->push(kSource, FakeResponse::ok(std::string(12u << 20, 'x')));
  EXPECT_EQ(handle_image_request(scheme_, kId).status, 200);
  EXPECT_TRUE(std::filesystem::exists(cache_of(kId)));
}

TEST_F(ImageSchemeTest, ACacheFileCutShortIsFetchedAgainOrNotFound) {
  const std::string whole = png();
  // One file lacks the last 5 of its 52 bytes and so ends inside the closing chunk; the other is
  // empty.
  for (const std::string& cut : {whole.substr(0, whole.size() - 5), std::string()}) {
    SCOPED_TRACE(cut.size());
    cache(kId, cut);
    fake_->push(kSource, FakeResponse::ok(whole));
    EXPECT_EQ(handle_image_request(scheme_, kId).body, whole);
    EXPECT_EQ(qm::testing::read_file(cache_of(kId)), whole) << "rewritten whole";
  }
  // Cut short and not fetchable: nothing to serve.
  cache(kId, whole.substr(0, 20));
  sources_.clear();
  EXPECT_EQ(handle_image_request(scheme_, kId).status, 404);
}

TEST_F(ImageSchemeTest, ACacheThatCannotBeWrittenStillServesTheImage) {
  fake_->set(kSource, FakeResponse::ok(png()));
  {
    qm::testing::FaultInjectingPlatform faults(platform::posix());
    qm::testing::ScopedPlatform installed(faults);
    // The fault hits the opening of the file for writing, so the fetch itself succeeds and only
    // the caching fails.
    faults.fail_always(qm::testing::Op::OpenForWrite, std::nullopt, qm::testing::errno_error(EACCES));
    EXPECT_EQ(handle_image_request(scheme_, kId).status, 200);
    EXPECT_EQ(handle_image_request(scheme_, kId).status, 200);
    EXPECT_EQ(fake_->request_count(), 2u) << "fetched again next time";
  }
  // The volume nearly full: the image is served, nothing is written.
  free_ = kImageCacheFreeMargin + png().size() - 1;
  EXPECT_EQ(handle_image_request(scheme_, kId).status, 200);
  EXPECT_FALSE(std::filesystem::exists(cache_of(kId)));
}

TEST_F(ImageSchemeTest, ImagesFromTheServiceNeverTakeMoreThanTheCap) {
  // Twenty distinct large images, as a catalog may list: every one is served, and the cache
  // keeps the most recent that fit.
  const std::string body = png(1000);
  // Each body is 8 + 1000 + 12 = 1020 bytes, so the cap is 5100 and exactly five images fit.
  scheme_.cache = make_cache(5 * body.size());
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    char id[65];
    std::snprintf(id, sizeof id, "%064x", i + 1);
    ids.emplace_back(id);
    const std::string source = "https://service.test/media/" + std::to_string(i) + ".png";
    sources_[id] = source;
    fake_->set(source, FakeResponse::ok(body));
    EXPECT_EQ(handle_image_request(scheme_, id).status, 200);
    // Checked after every image and not just at the end, so that going over the cap for a while
    // would show as well.
    EXPECT_LE(folder_bytes(dir_.path() / "Cache" / "images"), 5 * body.size()) << i;
  }
  // The last five images, 15 to 19, fill the cap exactly, so all of them must still be there.
  for (int i = 15; i < 20; ++i) EXPECT_TRUE(std::filesystem::exists(cache_of(ids[i]))) << i;
}

TEST(ImageContent, TypesAndWholeness) {
  // The four bytes after RIFF give the length of what follows them, lowest byte first. Here it is
  // 8: the four letters WEBP and four more, so "VP8 " completes the file and "VP8" is one byte
  // short.
  const std::string webp_header = std::string("RIFF") + std::string("\x08\0\0\0", 4) + "WEBP";
  struct Case {
    std::string body;
    std::string_view type;
    bool whole;
  };
  // The type comes from the first bytes and wholeness from the rest, so a truncated file keeps its
  // type. A JPEG must have its end marker, though zero padding may follow it. Two bytes are too
  // few to be called a JPEG, and content of unknown type is whole unless it is empty.
  const Case cases[] = {
      {png(), "image/png", true},
      {png().substr(0, png().size() - 1), "image/png", false},
      {"\x89PNG", "image/png", false},
      {std::string("\xFF\xD8\xFF\xE0") + std::string(100, 'j') + "\xFF\xD9", "image/jpeg", true},
      {std::string("\xFF\xD8\xFF\xE0") + std::string(100, 'j') + "\xFF\xD9" + std::string(10, '\0'), "image/jpeg",
       true},
      {std::string("\xFF\xD8\xFF\xE0") + std::string(100, 'j'), "image/jpeg", false},
      {webp_header + "VP8 ", "image/webp", true},
      {webp_header + "VP8", "image/webp", false},
      {"GIF89a......", "application/octet-stream", true},
      {"\xFF\xD8", "application/octet-stream", true},
      {"", "application/octet-stream", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.size());
    EXPECT_EQ(image_content_type(c.body), c.type);
    EXPECT_EQ(looks_whole(c.body), c.whole);
  }
  EXPECT_EQ(asset_url(kId), "qmasset://localhost/" + kId);
}

// The desktop layer's responder, as the handler sees it.
struct RecordingResponder {
  // Shared because a promise cannot be copied: copies of the responder then all answer the same
  // future.
  std::shared_ptr<std::promise<desktop::SchemeResponse>> answer;
  // A promise takes one value only and throws on a second, so a request must be answered exactly
  // once.
  void respond(desktop::SchemeResponse response) const { answer->set_value(std::move(response)); }
};

TEST_F(ImageSchemeTest, TheHandlerReadsInOneRunnerAndFetchesInTheOther) {
  // Runners that record what they were given and run it in place (or refuse it).
  struct Runner {
    int jobs = 0;
    bool refuse = false;
  };
  auto reads = std::make_shared<Runner>();
  auto fetches = std::make_shared<Runner>();
  auto runner = [](const std::shared_ptr<Runner>& r) {
    return [r](const std::function<void()>& job) {
      // Counted before the refusal, so jobs includes those that were turned away.
      ++r->jobs;
      if (r->refuse) return false;
      job();
      return true;
    };
  };
  // The handler gets a copy of the scheme, but the copied lookup still points to this fixture, so
  // later changes to sources_ would reach it.
  auto handler = image_asset_handler(std::make_shared<ImageScheme>(scheme_), {runner(reads), runner(fetches)});
  auto ask = [&handler](const std::string& id) {
    RecordingResponder responder{std::make_shared<std::promise<desktop::SchemeResponse>>()};
    auto answered = responder.answer->get_future();
    handler(id, responder);
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return answered.get();
  };
  // A hit and an unknown id never reach the network's runner.
  cache(kId, png());
  EXPECT_EQ(ask(kId).body, png());
  // The id is well formed but neither cached nor listed. That is settled in the read job, so the
  // fetch runner is not used for it.
  EXPECT_EQ(ask(std::string(64, 'c')).status, 404);
  EXPECT_EQ(reads->jobs, 2);
  EXPECT_EQ(fetches->jobs, 0);
  // A miss goes on to the fetch runner; refused there, or at the read, it is 404.
  std::filesystem::remove(cache_of(kId));
  fake_->set(kSource, FakeResponse::ok(png()));
  EXPECT_EQ(ask(kId).body, png());
  EXPECT_EQ(fetches->jobs, 1);
  // The fetch just above wrote the file again, so it must be removed to make the next request a
  // miss.
  std::filesystem::remove(cache_of(kId));
  fetches->refuse = true;
  EXPECT_EQ(ask(kId).status, 404);
  reads->refuse = true;
  EXPECT_EQ(ask(kId).status, 404);
  // Only the one miss whose fetch job ran reached the transport; the two refused requests did not.
  EXPECT_EQ(fake_->request_count(), 1u);

  // Not set up yet: every request is 404.
  auto not_ready = image_asset_handler(nullptr, {runner(reads), runner(fetches)});
  RecordingResponder early{std::make_shared<std::promise<desktop::SchemeResponse>>()};
  auto early_answer = early.answer->get_future();
  not_ready(kId, early);
  EXPECT_EQ(early_answer.get().status, 404);
}

}  // namespace
}  // namespace qm::images
