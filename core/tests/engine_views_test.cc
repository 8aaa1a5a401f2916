// Game views, task views, the network status and the snapshot, built from a state set by hand.
#include <gtest/gtest.h>

#include "engine/tasks.h"
#include "engine/views.h"
#include "engine_fixture.h"

namespace qm {
namespace {

using engine_testing::installed_game;
using engine_testing::make_catalog;
using engine_testing::member;

// Turns hand-filled EngineState values into the views the page receives and compares them, with no
// engine opened and no thread started. Each test sets the library, catalog, tasks, runners or
// outcomes directly, calls a view function, then often changes one field and asks again, since the
// views follow the state as it stands at the call. task_of supplies the task entries, and
// state_word cuts a whole game view down to one word so that the precedence table compares plain
// strings. Several checks compare serialised JSON, so member order counts as much as values. The
// last test covers the game id check and the uninstall error text.
Task task_of(std::string_view game_id, std::string_view phase) {
  Task task;
  task.game_id = std::string(game_id);
  task.release_id = engine_testing::release_id_for(game_id, 2);
  task.version = "1.0.2";
  task.kind = "update";
  task.phase = std::string(phase);
  task.bytes_done = 10;
  task.bytes_total = 100;
  task.created_at = task.updated_at = "2026-02-02T10:00:00Z";
  return task;
}

// The "?" keeps a view without a state member from dereferencing an empty optional: the row simply
// fails its comparison. The std::string copy is made while the temporary view is still alive.
std::string state_word(const EngineState& state, std::string_view game_id) {
  return std::string(json_get_str(game_view(state, game_id), "state").value_or("?"));
}

// Each row makes one rule decide, often with a lower rule also true. For an installed game the
// rows fix this order: task phase, running, then revoked or broken, then a newer release, then
// installed. Without an installed copy, a failed outcome shows instead of not_installed, and a
// game with no usable release is unavailable.
TEST(EngineViews, StateFollowsTheFirstRuleThatApplies) {
  struct Row {
    const char* name;
    std::function<void(EngineState&)> setup;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {"paused task of an installed game",
       [](EngineState& s) {
         s.library.games["g"] = installed_game("g", 1);
         s.tasks.push_back(task_of("g", "paused"));
       },
       "paused"},
      {"unknown phase text reads queued", [](EngineState& s) { s.tasks.push_back(task_of("g", "completed")); },
       "queued"},
      {"each running phase shows as itself", [](EngineState& s) { s.tasks.push_back(task_of("g", "verifying")); },
       "verifying"},
      {"running wins over broken and revoked",
       [](EngineState& s) {
         s.library.games["g"] = installed_game("g", 1);
         // The list at the end holds revoked revisions. It names installed revision 1, so the
         // revoked and broken rules both hold and running still has to win.
         s.library.security["g"] = GameSecurity{"g", 1, "", {1}};
         s.broken.insert("g");
         s.running["g"] = RunningGame{};
       },
       "running"},
      {"a task wins over running",
       [](EngineState& s) {
         s.library.games["g"] = installed_game("g", 1);
         s.running["g"] = RunningGame{};
         s.tasks.push_back(task_of("g", "downloading"));
       },
       "downloading"},
      {"installed revision revoked by the catalog beats a newer release",
       [](EngineState& s) {
         s.library.games["g"] = installed_game("g", 1);
         // Release 2 is newer than installed 1, which alone would read update_available. The
         // entry's revoked list {1} names the installed revision, and that rule comes first.
         s.catalog = make_catalog({{"g", 2, {1}}});
       },
       "revoked"},
      {"broken",
       [](EngineState& s) {
         s.library.games["g"] = installed_game("g", 1);
         s.broken.insert("g");
         // The newer release is there on purpose: without the broken mark this state would read
         // update_available, as the next row shows.
         s.catalog = make_catalog({{"g", 2, {}}});
       },
       "broken"},
      {"newer release",
       [](EngineState& s) {
         s.library.games["g"] = installed_game("g", 1);
         s.catalog = make_catalog({{"g", 2, {}}});
       },
       "update_available"},
      {"newer release that is itself revoked",
       [](EngineState& s) {
         s.library.games["g"] = installed_game("g", 1);
         // Revision 2 is revoked, not installed revision 1. The copy is therefore not revoked
         // itself, and the newer release must not be offered either.
         s.library.security["g"] = GameSecurity{"g", 1, "", {2}};
         s.catalog = make_catalog({{"g", 2, {}}});
       },
       "installed"},
      {"same revision",
       [](EngineState& s) {
         s.library.games["g"] = installed_game("g", 2);
         // Equal revisions, 2 and 2: only a strictly higher release counts as an update.
         s.catalog = make_catalog({{"g", 2, {}}});
       },
       "installed"},
      {"last install failed",
       [](EngineState& s) {
         Task failed = task_of("g", "failed");
         failed.error = core_error_new(ErrorCode::HashMismatch, "x");
         s.outcomes["g"] = failed;
         s.catalog = make_catalog({{"g", 2, {}}});
       },
       "failed"},
      {"cancelled outcome does not count as failed",
       [](EngineState& s) {
         // Same catalog as the row above, so the phase of the outcome alone makes the difference
         // between failed and not_installed.
         s.outcomes["g"] = task_of("g", "cancelled");
         s.catalog = make_catalog({{"g", 2, {}}});
       },
       "not_installed"},
      {"no catalog", [](EngineState&) {}, "unavailable"},
      {"listed without release",
       [](EngineState& s) {
         s.catalog = make_catalog({{"g", std::nullopt, {}}});
       },
       "unavailable"},
      {"release revoked",
       [](EngineState& s) {
         // The only release on offer, revision 2, is in its own revoked list, so the game reads as
         // if nothing were offered.
         s.catalog = make_catalog({{"g", 2, {2}}});
       },
       "unavailable"},
      {"offered",
       [](EngineState& s) {
         s.catalog = make_catalog({{"g", 2, {}}});
       },
       "not_installed"},
  };
  for (const Row& row : rows) {
    // A fresh state for each row keeps one setup from leaking into the next. EXPECT lets the
    // remaining rows run after a mismatch, and the row name tells which one failed.
    EngineState state;
    row.setup(state);
    EXPECT_EQ(state_word(state, "g"), row.expected) << row.name;
  }
}

TEST(EngineViews, ViewCarriesInstalledCopyAndTheRightTask) {
  EngineState state;
  state.library.games["g"] = installed_game("g", 1);
  state.library.games["g"].last_played_at = "2026-03-01T08:00:00Z";
  state.tasks.push_back(task_of("g", "paused"));

  JsonValue view = game_view(state, "g");
  EXPECT_EQ(json_to_string(member(view, "installed")),
            R"({"game_id":"g","release_id":")" + engine_testing::release_id_for("g", 1) +
                R"(","version":"1.0.1","revision":1,"install_dir":"/library/Games/g","size_bytes":42,)"
                R"("installed_at":"2026-01-01T00:00:00Z","last_played_at":"2026-03-01T08:00:00Z"})");
  JsonValue task = member(view, "task");
  // No runner entry exists for the game yet: the speed is present as 0 and the estimate as null.
  EXPECT_EQ(member(task, "speed_bps"), JsonValue::unsigned_int(0));
  EXPECT_TRUE(member(task, "eta_seconds").is_null());

  // With a runner entry the speed is cut to a whole number and the estimate shows.
  JobControl runner;
  // 1234.9 must give 1234; rounding to the nearest would give 1235.
  runner.speed_ema = 1234.9;
  runner.eta = 7;
  state.runners["g"] = runner;
  task = member(game_view(state, "g"), "task");
  EXPECT_EQ(member(task, "speed_bps"), JsonValue::unsigned_int(1234));
  EXPECT_EQ(member(task, "eta_seconds"), JsonValue::unsigned_int(7));

  // Without a task the last outcome shows, never with the runner's figures.
  state.tasks.clear();
  // The runner entry set above is left in place, so the speed of 0 checked below shows that an
  // outcome ignores it: 1234 here would mean the figures leaked.
  Task failed = task_of("g", "failed");
  failed.error = core_error_new(ErrorCode::Network, "coupure");
  state.outcomes["g"] = failed;
  task = member(game_view(state, "g"), "task");
  EXPECT_EQ(json_to_string(member(task, "error")), R"({"code":"network","message":"coupure"})");
  EXPECT_EQ(member(task, "speed_bps"), JsonValue::unsigned_int(0));
}

TEST(EngineViews, TaskViewHasTwelveMembersInOrderAndClampsTheSpeed) {
  Task task = task_of("g", "downloading");
  // The flag is set but has no place in the expected key list, so it must stay out of the view.
  task.is_auto = true;
  JobControl runner;
  // 1e300 is far above the largest 64-bit unsigned value. Converting such a double directly is
  // undefined behaviour in C++, so the limit has to be applied before the cast; the same holds for
  // the negative speed below.
  runner.speed_ema = 1e300;
  JsonValue view = task_view(task, &runner);
  std::vector<std::string> keys;
  for (const JsonMember& m : view.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"game_id", "release_id", "version", "kind", "phase", "bytes_done", "bytes_total",
                                      "speed_bps", "eta_seconds", "error", "created_at", "updated_at"}));
  EXPECT_EQ(member(view, "speed_bps"), JsonValue::unsigned_int(UINT64_MAX));
  runner.speed_ema = -5.0;
  EXPECT_EQ(member(task_view(task, &runner), "speed_bps"), JsonValue::unsigned_int(0));
}

TEST(EngineViews, SnapshotListsCatalogGamesThenOtherInstalledGamesInIdOrder) {
  EngineState state;
  // Filled out of order, so the id order expected below cannot come from the order of insertion.
  state.library.games["zeta"] = installed_game("zeta", 1);
  state.library.games["alpha"] = installed_game("alpha", 1);
  state.library.games["mid"] = installed_game("mid", 1);

  // No catalog yet: null document, installed games in id order.
  JsonValue snapshot = catalog_snapshot(state);
  EXPECT_TRUE(member(snapshot, "catalog").is_null());
  EXPECT_EQ(json_to_string(member(snapshot, "net")), R"({"online":false,"last_sync_at":null})");
  std::vector<std::string> ids;
  for (const JsonValue& game : member(snapshot, "games").as_array()) ids.emplace_back(*json_get_str(game, "game_id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "mid", "zeta"}));

  // "mid" is both listed and installed. It takes its catalog place and is not repeated among the
  // installed games, which gives 2 catalog games plus alpha and zeta, 4 views in all.
  state.catalog = make_catalog({{"mid", 2, {}}, {"new", 1, {}}});
  state.online = true;
  state.last_sync_at = "2026-04-01T00:00:00Z";
  EXPECT_EQ(listed_game_ids(state), (std::vector<std::string>{"mid", "new", "alpha", "zeta"}));
  snapshot = catalog_snapshot(state);
  EXPECT_EQ(member(snapshot, "catalog"), state.catalog->document);
  EXPECT_EQ(json_to_string(member(snapshot, "net")), R"({"online":true,"last_sync_at":"2026-04-01T00:00:00Z"})");
  EXPECT_EQ(member(snapshot, "games").as_array().size(), 4u);
}

TEST(EngineViews, SnapshotKeepsEveryGameWithATaskThatTheCatalogDropped) {
  // A paused first install whose game the catalog withdrew: the page learns of the task only
  // through the snapshot and the bootstrap, so the game must stay listed, once, with its task.
  EngineState state;
  state.library.games["zeta"] = installed_game("zeta", 1);
  state.tasks.push_back(task_of("gone", "paused"));
  state.tasks.push_back(task_of("zeta", "queued"));
  state.tasks.push_back(task_of("kept", "queued"));
  // Without a catalog, games known only by a task and installed games are merged into one id
  // order. "zeta" has both a copy and a task and still appears once.
  EXPECT_EQ(listed_game_ids(state), (std::vector<std::string>{"gone", "kept", "zeta"}));

  state.catalog = make_catalog({{"kept", 2, {}}, {"new", 1, {}}});
  EXPECT_EQ(listed_game_ids(state), (std::vector<std::string>{"kept", "new", "gone", "zeta"}));
  const JsonValue snapshot = catalog_snapshot(state);
  // Index 2 follows from the order checked above: the two catalog games come first, then "gone".
  const JsonValue& gone = member(snapshot, "games").as_array().at(2);
  EXPECT_EQ(json_get_str(gone, "state"), "paused");
  EXPECT_EQ(json_get_str(member(gone, "task"), "phase"), "paused");
}

TEST(EngineViews, RevisionRevokedBySecurityRecordOrCatalog) {
  EngineState state;
  state.library.security["g"] = GameSecurity{"g", 3, "", {3}};
  EXPECT_TRUE(is_revision_revoked(state, "g", 3));
  EXPECT_FALSE(is_revision_revoked(state, "g", 4));
  // The security record still lists only revision 3, so revision 4 becomes revoked through the
  // catalog alone. Either source is enough, and the lists apply per game: "other" is not touched.
  state.catalog = make_catalog({{"g", 5, {4}}});
  EXPECT_TRUE(is_revision_revoked(state, "g", 4));
  EXPECT_FALSE(is_revision_revoked(state, "other", 4));
}

TEST(EngineHelpers, GameIdMustBeASlug) {
  EXPECT_TRUE(check_game_id("star-forge").ok());
  // Empty text, a climb to the parent folder, an upper-case letter, a separator and a space. The
  // id becomes a folder name under the library, so each must be refused with the same InvalidPath
  // error.
  for (std::string_view bad : {"", "../x", "Star", "a/b", "a b"}) {
    Status<CoreError> result = check_game_id(bad);
    ASSERT_FALSE(result.ok()) << bad;
    EXPECT_EQ(result.error(), core_error_new(ErrorCode::InvalidPath, "identifiant de jeu invalide"));
  }
  // No error in gives no error out, so the helper can wrap a result without a test beforehand.
  EXPECT_FALSE(uninstall_context(std::nullopt));
  EXPECT_EQ(uninstall_context(IoError::from_kind(IoErrorKind::NotFound))->message, "suppression du jeu : NotFound");
}

}  // namespace
}  // namespace qm
