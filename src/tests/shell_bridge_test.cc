// The event bridge, the page-value conversion and the set-up's pieces without a window.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/service_base.h"
#include "app/setup.h"
#include "app/system_locale.h"
#include "commands/event_bridge.h"
#include "commands/page_json.h"
#include "engine_fixture.h"

namespace qm::shell {
namespace {

// Covers the steps between the engine and the page that need no window. Engine values become JSON
// text with sorted keys, and engine events become named page events, which a sink passes to an
// emitter after bringing the window back where needed. The remaining tests check set-up functions:
// the service address, data folder, HTTP options and locale tag are worked out from plain strings,
// while the self-update block and the image lookup read the state of a live engine.
TEST(PageJson, ObjectsReachThePageSortedByKey) {
  // The keys are out of order at both levels, so sorting only the outer object would not pass. The
  // number is 2^64 - 1, which would lose digits if it went through a floating-point value.
  JsonValue core = json_object({{"zeta", json_string("z")},
                                {"alpha", json_object({{"y", JsonValue::unsigned_int(1)}, {"b", JsonValue()}})},
                                {"mid", JsonValue::unsigned_int(18446744073709551615ull)}});
  EXPECT_EQ(to_framework_json(core).dump(), R"({"alpha":{"b":null,"y":1},"mid":18446744073709551615,"zeta":"z"})");
  EXPECT_EQ(rejection_text(core_error_new(ErrorCode::NotInstalled, "jeu non installé")),
            R"({"code":"not_installed","message":"jeu non installé"})");
}

TEST(EventBridge, EachEngineEventBecomesItsPageEvent) {
  const JsonValue view = json_object({{"game_id", json_string("star-forge")}, {"state", json_string("queued")}});
  struct Case {
    EngineEvent event;
    std::string name;
    std::string payload;
  };
  // The payloads are compared as text, so key order matters: "net" is put in before "catalog" but
  // comes out after it. A value that is absent, such as an exit code, is sent as null and not left
  // out.
  const std::vector<Case> cases = {
      {EngineEvent::catalog_updated(json_object({{"net", JsonValue()}, {"catalog", JsonValue()}})), "catalog-updated",
       R"({"catalog":null,"net":null})"},
      {EngineEvent::net_status(json_object({{"online", JsonValue::boolean(true)}, {"last_sync_at", JsonValue()}})),
       "net-status", R"({"last_sync_at":null,"online":true})"},
      {EngineEvent::game_changed(json_clone(view)), "game-changed", R"({"game_id":"star-forge","state":"queued"})"},
      {EngineEvent::game_exited("star-forge", 42), "game-exited", R"({"exit_code":42,"game_id":"star-forge"})"},
      {EngineEvent::game_exited("star-forge", std::nullopt), "game-exited",
       R"({"exit_code":null,"game_id":"star-forge"})"},
      // A Windows status code above 2^31 arrives as its signed 32-bit value.
      {EngineEvent::game_exited("star-forge", static_cast<std::int32_t>(0xC0000005u)), "game-exited",
       R"({"exit_code":-1073741819,"game_id":"star-forge"})"},
      {EngineEvent::library_move(json_object({{"game_id", JsonValue()}, {"done", JsonValue::unsigned_int(2)}})),
       "library-move", R"({"done":2,"game_id":null})"},
  };
  for (const Case& c : cases) {
    PageEvent page = page_event(c.event);
    EXPECT_EQ(page.name, c.name);
    EXPECT_EQ(page.payload.dump(), c.payload) << c.name;
  }
}

TEST(EventBridge, AnExitedGameBringsTheWindowBackBeforeTheEvent) {
  std::vector<std::string> calls;
  // Both callbacks write to the same list, which records where the call to present falls among the
  // events.
  EventSink sink =
      make_event_sink([&calls](std::string name, const nlohmann::json&) { calls.push_back(std::move(name)); },
                      [&calls] { calls.push_back("present"); });
  sink(EngineEvent::game_changed(json_object({{"game_id", json_string("a")}})));
  sink(EngineEvent::game_exited("a", 0));
  // A changed game does not bring the window back; only the exit does, and its event follows.
  EXPECT_EQ(calls, (std::vector<std::string>{"game-changed", "present", "game-exited"}));

  // No window to bring back: the event is still sent. An emitter that throws does not reach
  // the engine.
  calls.clear();
  EventSink bare =
      make_event_sink([&calls](std::string name, const nlohmann::json&) { calls.push_back(std::move(name)); }, nullptr);
  bare(EngineEvent::game_exited("a", std::nullopt));
  EXPECT_EQ(calls, std::vector<std::string>{"game-exited"});
  EventSink throwing =
      make_event_sink([](const std::string&, const nlohmann::json&) { throw std::runtime_error("x"); }, nullptr);
  // The emitter throws on every call, so the sink itself must catch the exception.
  EXPECT_NO_THROW(throwing(EngineEvent::net_status(JsonValue())));
}

TEST(ServiceBase, Rules) {
  struct Case {
    std::string text;
    // None means that the address is refused; the origin is then not looked at.
    std::optional<std::string> base;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"https://services.quelmoria.example", "https://services.quelmoria.example",
       "https://services.quelmoria.example"},
      {"https://127.0.0.1:8443///", "https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"https://host:", "https://host:", "https://host:"},  // a trailing ":" with no digits
      {"https://Host.example", std::nullopt, ""},           // capitals would fail every address check
      {"HTTPS://host", std::nullopt, ""},
      {"http://host", std::nullopt, ""},
      {"https://user@host", std::nullopt, ""},
      {"https://host/a?b", std::nullopt, ""},
      {"https://host:8a", std::nullopt, ""},
      {"https://", std::nullopt, ""},
      {"host", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::optional<ServiceAddress> address = validate_service_base(c.text);
    // An assertion and not an expectation, because the loop body reads *c.base and that is valid
    // only when both sides agree.
    ASSERT_EQ(address.has_value(), c.base.has_value()) << c.text;
    if (address) {
      EXPECT_EQ(address->base_url, *c.base);
      EXPECT_EQ(address->origin, c.origin);
    }
  }
}

TEST(SetupPieces, DataFolderAndClientOptions) {
  // An absolute data path is used as it is, with the application id added. A relative or empty one
  // is passed over in favour of .local/share under the home folder.
  EXPECT_EQ(resolve_data_dir("org.q", "/x/data", "/home/u"), platform::Path("/x/data/org.q"));
  EXPECT_EQ(resolve_data_dir("org.q", "relative", "/home/u"), platform::Path("/home/u/.local/share/org.q"));
  EXPECT_EQ(resolve_data_dir("org.q", "", "/home/u"), platform::Path("/home/u/.local/share/org.q"));
  // With no absolute folder from either value there is no result, so the caller must handle having
  // no data folder.
  EXPECT_EQ(resolve_data_dir("org.q", nullptr, nullptr), std::nullopt);
  EXPECT_EQ(resolve_data_dir("org.q", nullptr, "relative"), std::nullopt);

  // An empty certificate path counts as not set, so ca_file stays empty and does not hold a blank
  // path.
  HttpClientOptions options = http_client_options("1.2.3", "");
  EXPECT_EQ(options.user_agent, "QUELMORIA/1.2.3 (Linux)");
  EXPECT_EQ(options.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(options.ca_file, std::nullopt);
  EXPECT_EQ(http_client_options("1.0.0", "/tmp/ca.pem").ca_file, "/tmp/ca.pem");
  // Asserted first, because the next line reads the value without checking it.
  ASSERT_TRUE(executable_path().has_value());
  EXPECT_TRUE(executable_path()->is_absolute());
}

TEST(SetupPieces, LocaleTags) {
  // The encoding and the modifier are cut off, then underscores become hyphens:
  // "en_US.ISO-8859-1@x" becomes "en_US" and then "en-US". C and POSIX name no language and give
  // an empty tag, with or without an encoding. So do names with an empty part, as in "fr__FR", or
  // with characters that a tag cannot hold.
  const std::vector<std::pair<std::string, std::string>> cases = {{"fr_FR.UTF-8", "fr-FR"},
                                                                  {"en_GB@euro", "en-GB"},
                                                                  {"de", "de"},
                                                                  {"C", ""},
                                                                  {"POSIX", ""},
                                                                  {"C.UTF-8", ""},
                                                                  {"", ""},
                                                                  {"en_US.ISO-8859-1@x", "en-US"},
                                                                  {"x/../y", ""},
                                                                  {"_fr", ""},
                                                                  {"fr__FR", ""},
                                                                  {"zh_Hant_TW", "zh-Hant-TW"}};
  for (const auto& [name, tag] : cases) EXPECT_EQ(locale_tag_from_name(name), tag) << name;
}

TEST(SetupPieces, SelfUpdateWaitsForTasksMovesAndGames) {
  engine_testing::EngineFixture fixture;
  Engine& engine = fixture.open();
  // Leaves exactly one task in the engine, in the given phase, by clearing those from earlier
  // calls. The lock is held until the lambda returns, so it has been released when install_block
  // runs.
  auto with_task = [&](std::string phase) {
    EngineLock lock = engine.lock();
    lock->tasks.clear();
    Task task;
    task.game_id = "star-forge";
    task.phase = std::move(phase);
    lock->tasks.push_back(task);
  };
  EXPECT_EQ(install_block(engine), updater::InstallBlock::None);
  for (const char* phase : {"queued", "downloading", "verifying", "installing"}) {
    with_task(phase);
    EXPECT_EQ(install_block(engine), updater::InstallBlock::TasksActive) << phase;
  }
  with_task("paused");
  EXPECT_EQ(install_block(engine), updater::InstallBlock::None) << "a paused task does not count";
  // The lock lasts to the end of this statement only. The paused task is still in the list, so the
  // running game alone changes the answer.
  engine.lock()->running["star-forge"] = RunningGame{};
  EXPECT_EQ(install_block(engine), updater::InstallBlock::GameRunning);
  // The game is still marked as running, yet the answer goes back to TasksActive, so a library
  // move takes precedence over a running game.
  engine.lock()->moving = true;
  EXPECT_EQ(install_block(engine), updater::InstallBlock::TasksActive);
}

TEST(SetupPieces, ImageSourcesComeFromTheLoadedCatalog) {
  engine_testing::EngineFixture fixture;
  Engine& engine = fixture.open();
  // Made before any catalog is loaded. The later calls find the new image through the same lookup,
  // so it must read the engine's state each time and not keep a copy.
  images::ImageSourceLookup lookup = image_source_lookup(fixture.handle());
  const std::string id(64, 'a');
  // With no catalog loaded the lookup gives no source and does not fail.
  EXPECT_EQ(lookup(id), std::nullopt);
  engine.lock()->catalog = engine_testing::make_catalog({});
  engine.lock()->catalog->images[id] = "https://service.test/img/a.png";
  EXPECT_EQ(lookup(id), "https://service.test/img/a.png");
  // The lookup does not fold case, so a caller has to pass the id as the catalog writes it.
  EXPECT_EQ(lookup(std::string(64, 'A')), std::nullopt) << "exact comparison";
}

}  // namespace
}  // namespace qm::shell
