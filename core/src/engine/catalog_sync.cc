/*
 * Fetches the catalog in a loop, applies it to the engine's state and tells the page what changed.
 * Each pass sends the stored ETag, and an accepted answer is applied, cached on disk, then
 * announced, in that order, so the snapshot shows the new catalog. A failed pass leaves the
 * previous catalog in place and marks the service offline. The shared state is reached through
 * EngineLock, taken afresh for each step and not held during the request; the wait between passes
 * uses the engine's separate catalog mutex.
 */
#include "engine/catalog_sync.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "catalog/catalog_media.h"
#include "catalog/catalog_parser.h"
#include "engine/task_queue.h"
#include "engine/views.h"
#include "ids/ids.h"
#include "json/utf8.h"
#include "log/log.h"
#include "platform/platform.h"

namespace qm {
namespace {

// The result points into `document`, so it is valid only while that document is neither moved nor
// reshaped.
JsonValue* games_array(JsonValue& document) {
  if (!document.is_object()) return nullptr;
  for (JsonMember& member : document.as_object()) {
    if (member.first == "games") return member.second.is_array() ? &member.second : nullptr;
  }
  return nullptr;
}

// The element of "games" whose "id" is the game id, or null.
const JsonValue* listed_game(const JsonValue& games, std::string_view game_id) {
  for (const JsonValue& game : games.as_array()) {
    if (!game.is_object()) continue;
    std::optional<std::string_view> id = json_get_str(game, "id");
    if (id && *id == game_id) return &game;
  }
  return nullptr;
}

// A game the service no longer lists, as its last kept entry shows it: without a release and
// without categories, so the page shows it but offers nothing to install.
std::optional<JsonValue> dropped_game(const Path& meta_file) {
  // Works on a copy loaded from disk; the kept file itself stays as it was when the game was last
  // listed.
  LoadOutcome<JsonValue> kept = read_state_file(meta_file);
  if (!kept.is_loaded()) return std::nullopt;
  JsonValue game = kept.value();
  if (game.is_object()) {
    for (JsonMember& member : game.as_object()) {
      if (member.first == "release") member.second = JsonValue::null();
      if (member.first == "categories") member.second = JsonValue::array();
    }
  }
  return game;
}

Path meta_file(const Path& data_dir, const std::string& game_id) {
  return join_name(installed_meta_dir(data_dir), game_id + ".json");
}

}  // namespace

Path cache_dir(const Path& data_dir) { return data_dir / "Cache"; }
Path catalog_cache_file(const Path& data_dir) { return cache_dir(data_dir) / "catalog.json"; }
Path installed_meta_dir(const Path& data_dir) { return cache_dir(data_dir) / "installed-meta"; }

std::optional<CatalogRelease> clone_catalog_release(const CatalogRelease* release) {
  if (release == nullptr) return std::nullopt;
  return *release;
}

bool apply_catalog(Engine& engine, std::string_view text, std::optional<std::string> etag) {
  const EngineConfig& config = engine.config();
  const std::string origin = config.origin;
  // The rule holds its own copy of the origin, so it does not depend on a reference into the
  // configuration.
  MediaUrlRule allowed = [origin](std::string_view address) { return media_url_allowed(origin, address); };
  ImageUrlBuilder image_url = config.image_url;
  if (!image_url) image_url = [](std::string_view id) { return std::string(id); };
  std::optional<Catalog> catalog = parse_catalog(text, allowed, image_url);
  if (!catalog) return false;

  const Path meta_dir = installed_meta_dir(config.data_dir);
  (void)platform::current().create_dir_all(meta_dir);  // a failure only loses the copies

  // Parsing is done by now, so a refused text never takes the lock. From here the lock is held to
  // the end, and no other holder sees the revocations without the catalog they came with.
  EngineLock lock(engine);
  EngineState& state = lock.state();

  // Revoked revisions only ever accumulate: a later catalog that forgets one must not make a
  // revoked build installable again.
  bool appended = false;
  for (const auto& [game_id, revisions] : catalog->revoked) {
    auto [it, created] = state.library.security.try_emplace(game_id);
    if (created) it->second.game_id = game_id;
    std::vector<std::uint64_t>& known = it->second.revoked;
    // Only unknown revisions are added: with 3 and 5 known, a catalog giving 5 and 7 leaves 3, 5
    // and 7, and one giving only 5 changes nothing.
    for (std::uint64_t revision : revisions) {
      if (std::find(known.begin(), known.end(), revision) == known.end()) {
        known.push_back(revision);
        appended = true;
      }
    }
  }

  JsonValue* games = games_array(catalog->document);
  if (games != nullptr && !state.library.games.empty()) {
    // Dropped games are gathered aside and appended after the scan, so the array is not growing
    // while listed_game searches it, and they follow the listed games in the document.
    std::vector<JsonValue> dropped;
    for (const auto& [game_id, installed] : state.library.games) {
      // A listed game refreshes its copy on disk; an unlisted one is read back from it. An
      // installed game with neither an entry nor a copy is left out of the document.
      if (const JsonValue* listed = listed_game(*games, game_id)) {
        (void)write_atomic(meta_file(config.data_dir, game_id), json_to_string(*listed));
      } else if (std::optional<JsonValue> kept = dropped_game(meta_file(config.data_dir, game_id))) {
        dropped.push_back(std::move(*kept));
      }
    }
    for (JsonValue& game : dropped) games->push_element(std::move(game));
  }

  // Must come after the last use of `games`, which points into the catalog being moved.
  state.catalog = std::move(catalog);
  state.catalog_etag = std::move(etag);
  // Written only when a revision was added, so a refresh that brings none leaves the library file
  // alone.
  if (appended) (void)save_json(library_file(config.data_dir), library_to_json(state.library));
  return true;
}

void set_online(Engine& engine, bool online) {
  EngineLock lock(engine);
  EngineState& state = lock.state();
  // Compared before the flag is overwritten; afterwards the change could no longer be seen.
  const bool changed = state.online != online;
  state.online = online;
  if (online) state.last_sync_at = format_utc(unix_now());
  if (changed) lock.emit(EngineEvent::net_status(net_status_view(state)));
}

void emit_catalog_snapshot(Engine& engine) {
  EngineLock lock(engine);
  lock.emit(EngineEvent::catalog_updated(catalog_snapshot(lock.state())));
}

void request_catalog_refresh(Engine& engine) { engine.request_catalog_refresh(); }

bool catalog_fetch_once(Engine& engine) {
  std::optional<std::string> etag;
  {
    EngineLock lock(engine);
    etag = lock->catalog_etag;
  }
  const std::string url = engine.config().service_base + std::string(kCatalogEndpointPath);
  std::optional<std::string_view> if_none_match;
  // This is a view of the local copy above, which therefore has to outlive the request.
  if (etag) if_none_match = *etag;
  Result<HttpResponse> answer =
      engine.transport() ? engine.transport()->get(url, if_none_match, kCatalogMaxBytes)
                         : Result<HttpResponse>(core_error_new(ErrorCode::Network, "requête : aucun transport"));
  bool was_online = false;
  {
    EngineLock lock(engine);
    // Read before set_online changes the flag, since the 304 branch needs to know the earlier
    // state.
    was_online = lock->online;
  }

  if (!answer.ok()) {
    log::info(log::kEngine, "catalogue injoignable : " + core_error_display(answer.error()));
    set_online(engine, false);
    return false;
  }
  HttpResponse& response = answer.value();
  if (response.status == 200) {
    if (!utf8::is_valid(response.body)) {
      set_online(engine, false);
      return false;
    }
    if (!apply_catalog(engine, response.body, response.etag)) {
      log::warn(log::kEngine, "catalogue reçu invalide : version en cache conservée");
      set_online(engine, false);
      return false;
    }
    // The ETag is stored beside the very text it belongs to. The body is the service's own,
    // without the dropped games that apply_catalog adds to the parsed document.
    JsonValue cache = json_object({
        {"etag", response.etag ? json_string(*response.etag) : JsonValue::null()},
        {"body", json_string(response.body)},
    });
    (void)save_json(catalog_cache_file(engine.config().data_dir), cache);  // the next start refetches
    set_online(engine, true);
    emit_catalog_snapshot(engine);
    queue_auto_updates(engine);
    return true;
  }
  if (response.status == 304) {
    set_online(engine, true);
    // An unchanged catalog is announced only on coming back online; a 304 while already online
    // sends no snapshot.
    if (!was_online) emit_catalog_snapshot(engine);
    return true;
  }
  log::warn(log::kEngine, "catalogue : réponse " + std::to_string(response.status));
  set_online(engine, false);
  return false;
}

std::chrono::milliseconds catalog_wait_after(const EngineTuning& tuning, bool success, std::uint32_t failures_before) {
  if (success) return tuning.catalog_success_wait;
  // An empty table has no last entry, and size() - 1 would wrap round to a huge index.
  if (tuning.catalog_backoff.empty()) return tuning.catalog_success_wait;
  // With three entries, 0 earlier failures picks the first, 2 picks the last, and 7 is held at
  // index 2.
  std::size_t index = std::min<std::size_t>(failures_before, tuning.catalog_backoff.size() - 1);
  return tuning.catalog_backoff[index];
}

bool catalog_wait(Engine& engine, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> guard(engine.catalog_mutex_);
  const auto start = MonotonicClock::now();
  // A request made during the fetch is still set here, so the wait ends at once and the request is
  // not lost.
  while (!engine.refresh_requested_) {
    const auto elapsed = MonotonicClock::now() - start;
    if (elapsed >= wait) break;
    if (engine.stop_requested()) break;
    // Only the time left is waited for, so an early wake does not restart the delay: woken after
    // 10 of 30 seconds without a request, it sleeps 20 more.
    engine.catalog_wake_.wait_for(guard, wait - elapsed);
  }
  engine.refresh_requested_ = false;
  guard.unlock();
  return !engine.stop_requested();
}

// The handle is the thread's own reference to the engine, dropped as the loop returns and so
// before the thread reports its end (Engine::start_thread).
// NOLINTNEXTLINE(performance-unnecessary-value-param): by value to own it, see above
void catalog_sync_loop(EngineHandle engine) {
  std::uint32_t failures = 0;
  for (;;) {
    if (engine->stop_requested()) return;
    const bool success = catalog_fetch_once(*engine);
    // Uses the count before this pass is added, so the first failure in a row takes the first
    // back-off entry.
    const std::chrono::milliseconds wait = catalog_wait_after(engine->tuning(), success, failures);
    // The cap keeps the counter from wrapping to 0, which would start the back-off over.
    failures = success ? 0 : std::min(failures + 1, std::numeric_limits<std::uint32_t>::max() - 1);
    if (!catalog_wait(*engine, wait)) return;
  }
}

}  // namespace qm
