// Catalog refresh against the fake transport: conditional requests, online status and its
// events, refusals, the cache file, the installed games' kept entries, revoked revisions, the
// automatic update pass, the back-off and the loop's wake-ups; and the cached catalog at
// opening.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "engine/catalog_sync.h"
#include "engine/tasks.h"
#include "engine/views.h"
#include "engine_fixture.h"
#include "support/fault_platform.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine_testing::EngineFixture;
using engine_testing::FakeResponse;
using engine_testing::member;

const std::string kCatalogUrl = std::string(engine_testing::kServiceBase) + "/api/v1/catalog";

// Builds one release per pair of game id and revision. The version follows from the revision, so
// revision 2 gives "1.0.2" and two revisions of a game never share a version.
std::vector<engine_testing::BuiltRelease> releases(const std::vector<std::pair<std::string, std::uint64_t>>& games) {
  std::vector<engine_testing::BuiltRelease> out;
  for (const auto& [id, revision] : games) {
    engine_testing::ReleaseSpec spec;
    spec.game_id = id;
    spec.revision = revision;
    spec.version = "1.0." + std::to_string(revision);
    out.push_back(engine_testing::build_release(spec));
  }
  return out;
}

// The catalog text, with `revoked` listed for a game when given.
std::string catalog_text(const std::vector<engine_testing::BuiltRelease>& list,
                         std::optional<std::pair<std::string, std::uint64_t>> revoked = std::nullopt,
                         std::uint64_t schema = 1) {
  // Starts from the fixture's document and edits it in place. The revoked list is replaced, not
  // added, so the option works only because the document already has a "revoked_revisions" member
  // for the game.
  JsonValue doc = engine_testing::catalog_document(list, engine_testing::kServiceBase);
  for (JsonMember& m : doc.as_object()) {
    if (m.first == "schema") m.second = JsonValue::unsigned_int(schema);
    if (m.first != "games" || !revoked) continue;
    for (JsonValue& game : m.second.as_array()) {
      if (json_get_str(game, "id") != revoked->first) continue;
      for (JsonMember& g : game.as_object()) {
        if (g.first == "revoked_revisions") g.second = JsonValue::array({JsonValue::unsigned_int(revoked->second)});
      }
    }
  }
  return json_to_string(doc);
}

// Reduces events to the index of their variant alternative, so a test can compare the order of
// events without their contents.
std::vector<std::size_t> kinds(const std::vector<EngineEvent>& events) {
  std::vector<std::size_t> out;
  for (const EngineEvent& event : events) out.push_back(event.value.index());
  return out;
}
// These must follow the order of the alternatives in the event variant; reordering them there
// would silently change what the tests compare.
constexpr std::size_t kCatalogUpdated = 0, kNetStatus = 1, kGameChanged = 2;

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is fixed before the engine opens, so no step reads the real time. 1,800,000,000
    // seconds is 2027-01-15T08:00:00Z, the time expected below.
    faults_.set_now_unix_nanos(static_cast<unsigned __int128>(1'800'000'000) * 1'000'000'000u);
    fx_.open();
  }
  Engine& engine() { return fx_.engine(); }
  void set_clock(std::uint64_t seconds) {
    faults_.set_now_unix_nanos(static_cast<unsigned __int128>(seconds) * 1'000'000'000u);
  }
  // Copies five fields under the lock so a test can read them after releasing it. The other fields
  // of the returned value keep their defaults: a test that needs one must add it here, or take the
  // lock itself as has_catalog() does.
  EngineState state() {
    EngineLock lock(engine());
    EngineState copy;
    copy.catalog_etag = lock->catalog_etag;
    copy.last_sync_at = lock->last_sync_at;
    copy.online = lock->online;
    copy.library = lock->library;
    copy.tasks = lock->tasks;
    return copy;
  }
  bool has_catalog() {
    EngineLock lock(engine());
    return lock->catalog.has_value();
  }

  // The order of these members matters. The engine fixture is declared last, so it is built after
  // the fake platform is installed and destroyed before it is removed.
  engine_testing::FaultInjectingPlatform faults_{platform::posix()};
  engine_testing::ScopedPlatform installed_{faults_};
  EngineFixture fx_;
};

// With no tag known yet, the request carries no If-None-Match, and the body limit is 16 MiB. The
// online status is announced before the snapshot.
TEST_F(CatalogTest, FirstContactFetchesCachesAndAnnounces) {
  const std::string text = catalog_text(releases({{"alpha", 1}, {"beta", 2}}));
  fx_.transport().push(kCatalogUrl, FakeResponse::ok(text, "\"v1\""));
  EXPECT_TRUE(catalog_fetch_once(engine()));

  auto requests = fx_.transport().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("If-None-Match"));
  EXPECT_EQ(requests[0].max_bytes, 16u * 1024 * 1024);

  EXPECT_EQ(kinds(fx_.sink().events()), (std::vector<std::size_t>{kNetStatus, kCatalogUpdated}));
  auto events = fx_.sink().events();
  EXPECT_EQ(json_to_string(std::get<EngineEvent::NetStatus>(events[0].value).status),
            R"({"online":true,"last_sync_at":"2027-01-15T08:00:00Z"})");
  const JsonValue& snapshot = std::get<EngineEvent::CatalogUpdated>(events[1].value).snapshot;
  EXPECT_EQ(member(snapshot, "games").as_array().size(), 2u);
  EXPECT_EQ(*json_get_str(member(snapshot, "games").as_array()[0], "state"), "not_installed");

  auto cache = read_state_file(catalog_cache_file(fx_.data_dir()));
  ASSERT_TRUE(cache.is_loaded());
  // The cache keeps the body as one JSON string holding the received text, not as a nested object,
  // so the exact text is there to be parsed again at the next opening.
  EXPECT_EQ(json_to_string(cache.value()),
            json_to_string(json_object({{"etag", json_string("\"v1\"")}, {"body", json_string(text)}})));
  EXPECT_EQ(state().catalog_etag, "\"v1\"");
}

// While online, a 304 has nothing new for the page: no event is sent and the cache file stays
// identical. Only the sync time moves, here by 100 seconds, from 08:00:00 to 08:01:40.
TEST_F(CatalogTest, NotModifiedOnlyMovesTheSyncTimeWhileOnline) {
  fx_.transport().push(kCatalogUrl, FakeResponse::ok(catalog_text(releases({{"alpha", 1}})), "\"v1\""));
  ASSERT_TRUE(catalog_fetch_once(engine()));
  const std::string cached = engine_testing::read_file(catalog_cache_file(fx_.data_dir()));
  fx_.sink().clear();

  set_clock(1'800'000'100);
  fx_.transport().push(kCatalogUrl, FakeResponse::not_modified());
  EXPECT_TRUE(catalog_fetch_once(engine()));
  EXPECT_EQ(fx_.transport().requests().back().header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(fx_.sink().size(), 0u);
  EXPECT_EQ(state().last_sync_at, "2027-01-15T08:01:40Z");
  EXPECT_EQ(engine_testing::read_file(catalog_cache_file(fx_.data_dir())), cached);

  // Offline spell, then a 304: the page hears that the service is back, with a snapshot.
  fx_.transport().push(kCatalogUrl, FakeResponse::network_failure());
  EXPECT_FALSE(catalog_fetch_once(engine()));
  fx_.transport().push(kCatalogUrl, FakeResponse::not_modified());
  EXPECT_TRUE(catalog_fetch_once(engine()));
  // The failure gives the first status event and the return gives the second. The snapshot follows
  // even though the catalog itself did not change.
  EXPECT_EQ(kinds(fx_.sink().events()), (std::vector<std::size_t>{kNetStatus, kNetStatus, kCatalogUpdated}));
}

// Four kinds of bad answer meet an engine that already holds a catalog. Each must leave the
// catalog, its tag and the cache file as they were. The schema 2 answer carries its own tag, which
// must not be adopted, or later 304 answers would confirm a catalog that was never accepted.
TEST_F(CatalogTest, RefusedAnswersKeepTheCatalogAndGoOffline) {
  fx_.transport().push(kCatalogUrl, FakeResponse::ok(catalog_text(releases({{"alpha", 1}})), "\"v1\""));
  ASSERT_TRUE(catalog_fetch_once(engine()));
  const std::string cached = engine_testing::read_file(catalog_cache_file(fx_.data_dir()));

  struct Row {
    const char* name;
    FakeResponse response;
    std::optional<std::pair<log::Level, std::string>> line;
  };
  const std::vector<Row> rows = {
      {"schema 2", FakeResponse::ok(catalog_text(releases({{"beta", 1}}), std::nullopt, 2), "\"v2\""),
       std::make_pair(log::Level::Warn, std::string("catalogue reçu invalide : version en cache conservée"))},
      {"status 500", FakeResponse::with_status(500),
       std::make_pair(log::Level::Warn, std::string("catalogue : réponse 500"))},
      {"network", FakeResponse::network_failure("requête", "délai dépassé"),
       std::make_pair(log::Level::Info, std::string("catalogue injoignable : network : requête : délai dépassé"))},
      {"not UTF-8", FakeResponse::ok("{\"schema\":1,\"x\":\"\xff\"}"), std::nullopt},
  };
  for (const Row& row : rows) {
    // A new capture for each row, so a line logged by an earlier row cannot satisfy this one. A
    // row without an expected line demands that nothing at all is logged.
    engine_testing::LogCapture logs;
    fx_.transport().push(kCatalogUrl, row.response);
    EXPECT_FALSE(catalog_fetch_once(engine())) << row.name;
    EXPECT_FALSE(state().online) << row.name;
    if (row.line) {
      EXPECT_TRUE(logs.contains(row.line->first, log::kEngine, row.line->second)) << row.name;
    } else {
      EXPECT_TRUE(logs.records().empty()) << row.name;
    }
    EXPECT_EQ(state().catalog_etag, "\"v1\"") << row.name;
    EXPECT_EQ(engine_testing::read_file(catalog_cache_file(fx_.data_dir())), cached) << row.name;
    EXPECT_TRUE(has_catalog()) << row.name;
  }
  // One NetStatus (offline) for the whole spell.
  std::size_t offline = 0;
  // Counts status events in both directions since the start of the test, because the sink was
  // never cleared. Four failures in a row add only one.
  for (const EngineEvent& event : fx_.sink().events()) offline += event.value.index() == kNetStatus;
  EXPECT_EQ(offline, 2u);  // online at first contact, offline once
  fx_.transport().push(kCatalogUrl, FakeResponse::not_modified());
  ASSERT_TRUE(catalog_fetch_once(engine()));
  EXPECT_EQ(fx_.transport().requests().back().header("If-None-Match"), "\"v1\"");
}

// An installed game must stay visible after the service stops listing it. Accepting a catalog
// writes each installed game's entry to its own file, and a later catalog without that game takes
// the entry back from there.
TEST_F(CatalogTest, InstalledGamesKeepTheirEntryWhenTheServiceDropsThem) {
  {
    EngineLock lock(engine());
    lock->library.games["alpha"] = engine_testing::installed_game("alpha", 1);
    lock->library.games["beta"] = engine_testing::installed_game("beta", 1);
  }
  auto both = releases({{"alpha", 1}, {"beta", 1}});
  ASSERT_TRUE(apply_catalog(engine(), catalog_text(both), std::nullopt));
  const fs::path meta = installed_meta_dir(fx_.data_dir());
  const std::string alpha_entry = engine_testing::read_file(meta / "alpha.json");
  {
    EngineLock lock(engine());
    const JsonArray& games = json_get(lock->catalog->document, "games")->as_array();
    EXPECT_EQ(alpha_entry, json_to_string(games[0]));
  }
  EXPECT_EQ(alpha_entry.back(), '}');  // compact, no final line feed
  // Removing this file creates the case of an installed game with no kept entry, beside alpha,
  // which still has one.
  fs::remove(meta / "beta.json");

  // Neither is listed any more: alpha comes back from its kept entry, beta has none.
  ASSERT_TRUE(apply_catalog(engine(), catalog_text(releases({{"gamma", 1}})), "\"x\""));
  EngineLock lock(engine());
  const JsonArray& games = json_get(lock->catalog->document, "games")->as_array();
  ASSERT_EQ(games.size(), 2u);
  EXPECT_EQ(json_get_str(games[1], "id"), "alpha");
  // The restored entry offers no release and no categories, so a delisted game can still be shown
  // but no longer installed or updated from it.
  EXPECT_TRUE(json_get(games[1], "release")->is_null());
  EXPECT_EQ(*json_get(games[1], "categories"), JsonValue::array());
  // game_ids names only what the service lists, while the document also holds the restored alpha.
  // listed_game_ids goes further and adds beta, which is known from the library alone.
  EXPECT_EQ(lock->catalog->game_ids, (std::vector<std::string>{"gamma"}));
  EXPECT_EQ(listed_game_ids(lock.state()), (std::vector<std::string>{"gamma", "alpha", "beta"}));
  EXPECT_EQ(*json_get_str(game_view(lock.state(), "beta"), "state"), "installed");
}

// Revision 7 is installed and revoked while 8 is on offer. The revocation is read back from the
// library file, which shows it was saved and not only held in memory.
TEST_F(CatalogTest, RevokedRevisionsAccumulateInTheLibrary) {
  {
    EngineLock lock(engine());
    lock->library.games["alpha"] = engine_testing::installed_game("alpha", 7);
  }
  ASSERT_TRUE(apply_catalog(engine(), catalog_text(releases({{"alpha", 8}, {"beta", 1}}), std::make_pair("alpha", 7)),
                            std::nullopt));
  auto saved = load_library(library_file(fx_.data_dir()));
  ASSERT_TRUE(saved.is_loaded());
  EXPECT_EQ(saved.value().security.at("alpha").revoked, (std::vector<std::uint64_t>{7}));
  EXPECT_TRUE(saved.value().security.count("beta"));  // a record for every game of the catalog
  EXPECT_EQ(*json_get_str(game_view_locked(engine(), "alpha"), "state"), "revoked");

  // A later catalog that no longer lists it: the record keeps it.
  ASSERT_TRUE(apply_catalog(engine(), catalog_text(releases({{"alpha", 8}})), std::nullopt));
  // The second catalog has an empty list for alpha, yet 7 stays: revocations are added to the
  // record and not replaced by the latest list. Otherwise, a catalog without the entry would make
  // a revoked copy playable again.
  EXPECT_EQ(state().library.security.at("alpha").revoked, (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(*json_get_str(game_view_locked(engine(), "alpha"), "state"), "revoked");
}

// Revision 1 is installed, 2 is offered and automatic updates are on, so one task marked as
// automatic is queued. Its event comes after the snapshot, so the page already has the new catalog
// when the game changes.
TEST_F(CatalogTest, AcceptedCatalogQueuesAutomaticUpdatesAfterTheSnapshot) {
  {
    EngineLock lock(engine());
    lock->library.games["alpha"] = engine_testing::installed_game("alpha", 1);
    lock->settings.auto_update_games = true;
  }
  fx_.transport().push(kCatalogUrl, FakeResponse::ok(catalog_text(releases({{"alpha", 2}}))));
  ASSERT_TRUE(catalog_fetch_once(engine()));
  EXPECT_EQ(kinds(fx_.sink().events()), (std::vector<std::size_t>{kNetStatus, kCatalogUpdated, kGameChanged}));
  ASSERT_EQ(state().tasks.size(), 1u);
  EXPECT_TRUE(state().tasks[0].is_auto);
  // This answer has no tag. None is stored, and the cache file says null instead of leaving the
  // member out.
  EXPECT_FALSE(state().catalog_etag);
  auto cache = read_state_file(catalog_cache_file(fx_.data_dir()));
  EXPECT_TRUE(json_get(cache.value(), "etag")->is_null());
}

TEST(CatalogBackoff, WaitsGrowThenRepeat) {
  EngineTuning tuning;
  std::vector<long> waits;
  for (std::uint32_t failures = 0; failures < 6; ++failures) {
    waits.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(catalog_wait_after(tuning, false, failures)).count());
  }
  // The failure count picks the step: 0 gives 30 seconds, 1 gives 60, 2 gives 120, and from 3 on
  // it stays at 300. After a success the count is ignored, so even 4 gives 1800.
  EXPECT_EQ(waits, (std::vector<long>{30, 60, 120, 300, 300, 300}));
  EXPECT_EQ(catalog_wait_after(tuning, true, 4), std::chrono::seconds(1800));
}

TEST(CatalogLoop, BacksOffWhileDownAndWakesAtOnceOnRequest) {
  EngineFixture fx;
  // The tuning has to be in place before open(), which starts the loop. Short back-off steps keep
  // the test quick, while the one-hour success wait makes sure that a fourth request can only come
  // from a wake-up.
  fx.config().tuning.catalog_backoff = {40ms, 80ms, 160ms};
  fx.config().tuning.catalog_success_wait = std::chrono::hours(1);
  fx.config().start_catalog = true;
  fx.transport().push(kCatalogUrl, FakeResponse::network_failure());
  fx.transport().push(kCatalogUrl, FakeResponse::network_failure());
  fx.transport().push(kCatalogUrl, FakeResponse::ok(catalog_text(releases({{"alpha", 1}})), "\"v1\""));
  fx.transport().set(kCatalogUrl, FakeResponse::not_modified());
  const auto start = std::chrono::steady_clock::now();
  fx.open();
  ASSERT_TRUE(fx.transport().wait_for_requests(3, 5s));
  const auto third = std::chrono::steady_clock::now();
  EXPECT_GE(third - start, 120ms);  // 40 + 80 ms of back-off
  // The third request having been sent does not mean its answer was handled. Waiting for the two
  // events ensures the catalog and its tag are in place before the next request is checked for
  // that tag.
  ASSERT_TRUE(fx.sink().wait_until([&] { return fx.sink().size() >= 2; }));

  // Now in the hour-long wait after a success: a request cuts it short, and so do several
  // requests at once, collapsed into one fetch.
  std::this_thread::sleep_for(20ms);
  fx.engine().request_catalog_refresh();
  ASSERT_TRUE(fx.transport().wait_for_requests(4, 2s));
  EXPECT_EQ(fx.transport().requests()[3].header("If-None-Match"), "\"v1\"");

  // The exit ends the wait and the thread.
  const auto before_exit = std::chrono::steady_clock::now();
  fx.engine().shutdown();
  EXPECT_TRUE(fx.engine().wait_threads_for_testing(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - before_exit, 1s);
}

// The cache file is written before open(), since it is read only while the engine opens. A missing
// tag is accepted and a wrong body is not; in that case the file's tag is dropped too, so no
// request can claim a catalog the engine doesn't hold.
TEST(CatalogOpening, CachedCatalogIsAppliedWithItsTagAndBadCachesAreIgnored) {
  auto list = releases({{"alpha", 1}});
  struct Row {
    const char* name;
    std::optional<std::string> file;
    bool applied;
    std::optional<std::string> etag;
  };
  const std::vector<Row> rows = {
      {"with tag",
       json_to_string(json_object({{"etag", json_string("\"c1\"")}, {"body", json_string(catalog_text(list))}})), true,
       "\"c1\""},
      {"without tag", json_to_string(json_object({{"body", json_string(catalog_text(list))}})), true, std::nullopt},
      {"no file", std::nullopt, false, std::nullopt},
      {"not JSON", std::string("{oops"), false, std::nullopt},
      {"body not text", std::string(R"({"etag":"x","body":5})"), false, std::nullopt},
  };
  for (const Row& row : rows) {
    EngineFixture fx;
    if (row.file) engine_testing::put_file(catalog_cache_file(fx.data_dir()), *row.file);
    Engine& engine = fx.open();
    EngineLock lock(engine);
    EXPECT_EQ(lock->catalog.has_value(), row.applied) << row.name;
    EXPECT_EQ(lock->catalog_etag, row.etag) << row.name;
    // A cached catalog says nothing about the service, so the engine stays offline until a first
    // answer arrives.
    EXPECT_FALSE(lock->online) << row.name;
    lock.unlock();
    EXPECT_EQ(fx.sink().size(), 0u) << row.name;  // opening emits nothing
  }
}

}  // namespace
}  // namespace qm
