// Catalog refresh and catalog cache.
//
// The catalog thread ("qm-catalogue") asks the service for the catalog with a conditional
// GET, applies what it receives, keeps a copy on disk ("Cache/catalog.json") for the next
// start, tracks whether the service is reachable, and waits: 30 minutes after a success, a
// growing back-off after failures (EngineTuning), cut short by a refresh request. Applying a
// catalog also keeps, for every installed game the catalog lists, its catalog entry in
// "Cache/installed-meta/<game_id>.json", so that a game the service later drops still shows
// (without a release), and merges the catalog's revoked revisions into the library's
// security records.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog_release.h"
#include "engine/engine.h"

namespace qm {

inline constexpr std::string_view kCatalogEndpointPath = "/api/v1/catalog";
inline constexpr std::uint64_t kCatalogMaxBytes = 16ull * 1024 * 1024;

Path cache_dir(const Path& data_dir);           // <data>/Cache
Path catalog_cache_file(const Path& data_dir);  // <data>/Cache/catalog.json
Path installed_meta_dir(const Path& data_dir);  // <data>/Cache/installed-meta

// Parses and applies a catalog text; false (nothing changed) when the parser refuses it.
bool apply_catalog(Engine& engine, std::string_view text, std::optional<std::string> etag);

// Records whether the service answered; renews last_sync_at on every true; emits NetStatus
// only when the flag changed.
void set_online(Engine& engine, bool online);

// Builds the snapshot under the lock and emits it as CatalogUpdated.
void emit_catalog_snapshot(Engine& engine);

// Asks the catalog thread for a fetch now (Engine::request_catalog_refresh).
void request_catalog_refresh(Engine& engine);

// An independent copy of a release, or nothing.
std::optional<CatalogRelease> clone_catalog_release(const CatalogRelease* release);

// One request to the service and what follows from its answer; true on success (an accepted
// 200 or a 304). The loop calls it once per pass.
bool catalog_fetch_once(Engine& engine);

// How long the loop waits after a pass: the success wait, or the back-off entry for the
// count of consecutive failures before this one (the last entry repeating).
std::chrono::milliseconds catalog_wait_after(const EngineTuning& tuning, bool success, std::uint32_t failures_before);

// The loop's wait: until `wait` has passed, a refresh is requested or `stop` is set; then
// clears the request. False when it ended for `stop`.
bool catalog_wait(Engine& engine, std::chrono::milliseconds wait);

}  // namespace qm
