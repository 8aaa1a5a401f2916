#include "engine/storage.h"

#include <string>

#include "engine/catalog_sync.h"
#include "engine/download.h"
#include "engine/install_records.h"
#include "fsutil/fsutil.h"
#include "platform/platform.h"
#include "store/store.h"

namespace qm {

namespace {

// The installed games' size: everything under Games but its staging and trash, which hold
// unfinished or set-aside folders (a job's own, or a crash's until its clean-up).
std::uint64_t installed_games_size(const Path& root) {
  const Path games = games_dir(root);
  auto names = platform::current().list_dir(games);
  if (!names.ok()) return 0;
  std::uint64_t total = 0;
  for (const std::string& name : names.value()) {
    const Path entry = join_name(games, name);
    if (paths_equal(entry, staging_dir(root)) || paths_equal(entry, trash_dir(root))) continue;
    total += dir_size(entry);
  }
  return total;
}

}  // namespace

Path images_cache_dir(const Path& data_dir) { return cache_dir(data_dir) / "images"; }

Result<StorageInfo> storage_info(Engine& engine) {
  const Path root = library_root_locked(engine);
  const Path& data_dir = engine.config().data_dir;
  if (Status<CoreError> there = require_library_root(root, data_dir); !there.ok()) return there.error();
  // Measured without the lock: a large library takes a while to walk.
  JsonValue info = JsonValue::object();
  info.push_member("library_dir", JsonValue::string(path_text(root)));
  info.push_member("free_bytes", JsonValue::unsigned_int(free_space(root).value_or(0)));
  info.push_member("games_bytes", JsonValue::unsigned_int(installed_games_size(root)));
  info.push_member("downloads_bytes", JsonValue::unsigned_int(dir_size(downloads_dir(root))));
  info.push_member("cache_bytes", JsonValue::unsigned_int(dir_size(cache_dir(data_dir))));
  return info;
}

Result<StorageInfo> clear_cache_blocking(Engine& engine) {
  const Path& data_dir = engine.config().data_dir;
  platform::Platform& os = platform::current();
  // Every step goes on whatever the one before did: a cache is only ever a copy.
  (void)remove_tree(images_cache_dir(data_dir));
  (void)os.create_dir_all(images_cache_dir(data_dir));
  (void)os.remove_file(catalog_cache_file(data_dir));
  {
    EngineLock lock(engine);
    lock->catalog_etag.reset();
  }
  request_catalog_refresh(engine);
  return storage_info(engine);
}

std::optional<std::string> find_trailer_url(Engine& engine, std::string_view game_id) {
  EngineLock lock(engine);
  const EngineState& state = lock.state();
  if (!state.catalog) return std::nullopt;
  auto found = state.catalog->trailers.find(std::string(game_id));
  if (found == state.catalog->trailers.end()) return std::nullopt;
  return found->second;
}

}  // namespace qm
