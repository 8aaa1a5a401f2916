// The storage panel's figures, cache clearing, and two small look-ups for the shell: the
// image cache's folder and a game's trailer address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "json/json.h"

namespace qm {

// {"library_dir", "free_bytes", "games_bytes", "downloads_bytes", "cache_bytes"}, in that order.
using StorageInfo = JsonValue;

// <data>/Cache/images
Path images_cache_dir(const Path& data_dir);

// The library root in effect (read under the engine lock, which is then released), the free
// bytes for this user on its volume (0 when unknown), and the sizes of "<root>/Games",
// "<root>/Downloads" and "<data>/Cache", measured without the lock and without following
// links or entering other mounts. A root that is not in place (its drive not connected) is
// library_missing_error (store.h), not a library of zero bytes.
Result<StorageInfo> storage_info(Engine& engine);

// Empties the image cache (the folder is made again, empty), deletes Cache/catalog.json (its
// ".bak" and the installed-meta folder stay), forgets the catalog's entity tag (the catalog
// in memory stays) and asks the catalog thread for a refresh, which is then unconditional, so
// the service sends the whole catalog and the cache file is written again. Every step
// ignores its errors. Returns the figures measured afterwards (storage_info: the cache is
// cleared even when the library is not in place); emits nothing.
Result<StorageInfo> clear_cache_blocking(Engine& engine);

// The applied catalog's trailer address for the game, copied under the lock; nothing when no
// catalog is applied or the game has none.
std::optional<std::string> find_trailer_url(Engine& engine, std::string_view game_id);

}  // namespace qm
