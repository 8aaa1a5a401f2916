// Engine::open: from what is on disk to a running engine. Fails only when the data folder
// cannot be locked for this engine; past the lock every file or folder error on the way is
// ignored or answered with a default.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/catalog_sync.h"
#include "engine/data_folder_owner.h"
#include "engine/download.h"
#include "engine/engine.h"
#include "engine/install_journal.h"
#include "engine/move_journal.h"
#include "engine/root_locks.h"
#include "engine/tasks.h"
#include "engine/verify.h"
#include "json/json.h"
#include "log/log.h"
#include "platform/platform.h"

namespace qm {
namespace {

constexpr std::string_view kDataFolderInUse = "QUELMORIA est déjà ouvert sur ce dossier de données";
constexpr std::string_view kDataFolderLockContext = "verrou du dossier de données";

// The state-file rule: the main file, else its ".bak" copy; when neither loads and at least
// one of them exists, both are set aside (never overwritten later by a default) with a
// warning, and the default is used. Nothing is written back here.
template <typename T, typename Loader>
T load_with_fallback(const Path& main, Loader loader, T fallback) {
  LoadOutcome<T> first = loader(main);
  if (first.is_loaded()) return std::move(first).value();
  LoadOutcome<T> copy = loader(path_with_suffix(main, ".bak"));
  if (copy.is_loaded()) return std::move(copy).value();
  if (first.is_missing() && copy.is_missing()) return fallback;
  log::warn(log::kStore, "état local illisible, mis de côté : " + path_text(main));
  quarantine_corrupt_file(main);
  return fallback;
}

void create_data_folders(const Path& data_dir) {
  platform::Platform& os = platform::current();
  for (const char* sub : {"Config", "Cache", "Cache/images", "Logs", "Config/installs", "Config/journal"}) {
    (void)os.create_dir_all(data_dir / sub);  // ignored: a missing folder fails its own users later
  }
}

// A task that was waiting or running in an earlier run comes back "queued" when it was
// automatic and "paused" when the user asked for it (the user resumes it); tasks in any
// phase the list does not hold are dropped. A task still at its download shows what its
// partial archive in `root` holds for the resume: its saved figure is up to a few seconds
// older than the file. Unless `root` is not in place (its drive not connected): the file is
// out of reach, and the saved figure stays.
void reset_tasks(std::vector<Task>& tasks, const Path& root, bool root_in_place) {
  std::vector<Task> kept;
  kept.reserve(tasks.size());
  for (Task& task : tasks) {
    std::optional<TaskPhase> phase = task_phase_from_text(task.phase);
    if (root_in_place &&
        (phase == TaskPhase::Downloading || phase == TaskPhase::Queued || phase == TaskPhase::Paused)) {
      task.bytes_done = resumable_download_bytes(root, task.release_id, task.bytes_total);
    }
    if (phase == TaskPhase::Downloading || phase == TaskPhase::Verifying || phase == TaskPhase::Installing ||
        phase == TaskPhase::Queued) {
      task.phase = std::string(task_phase_text(task.is_auto ? TaskPhase::Queued : TaskPhase::Paused));
    }
    if (task.phase == task_phase_text(TaskPhase::Queued) || task.phase == task_phase_text(TaskPhase::Paused)) {
      kept.push_back(std::move(task));
    }
  }
  tasks = std::move(kept);
}

// The cached catalog: an object with a string "body" and, optionally, a string "etag".
void apply_cached_catalog(Engine& engine) {
  // The state-file reader: a regular file of at most 64 MiB, read through the platform, UTF-8
  // JSON. Any failure means no cached catalog.
  LoadOutcome<JsonValue> cached = read_state_file(catalog_cache_file(engine.config().data_dir));
  if (!cached.is_loaded()) return;
  std::optional<std::string_view> body = json_get_str(cached.value(), "body");
  if (!body) return;
  (void)apply_catalog(engine, *body, json_get_opt_string(cached.value(), "etag"));
}

// The data folder's lock, taken before anything in the folder is read or changed: a second
// engine on the same files would settle journals and empty the staging folder under the first
// one's running jobs. The lock file lives in "Config", which is created for it.
Result<std::unique_ptr<platform::FileLock>> lock_data_folder(const Path& data_dir) {
  platform::Platform& os = platform::current();
  (void)os.create_dir_all(config_dir(data_dir));  // a failure shows as the lock's own failure
  auto locked = os.lock_exclusive(engine_lock_file(data_dir));
  if (locked.ok()) return std::move(locked).value();
  if (locked.error().kind == IoErrorKind::WouldBlock) return core_error_new(ErrorCode::Busy, kDataFolderInUse);
  return core_error_from_io(kDataFolderLockContext, locked.error());
}

// Leases every root in place among `roots` and `current_root`; a root that cannot be held
// (another launcher's, or its lock refused) is logged and skipped.
std::vector<RootLease> hold_roots_in_place(LibraryRootLocks& locks, const std::vector<Path>& roots,
                                           const Path& current_root, const Path& data_dir) {
  std::vector<Path> all = roots;
  all.push_back(current_root);
  std::vector<RootLease> leases;
  for (const Path& r : all) {
    if (locks.holds(r) || !library_root_in_place(r, data_dir)) continue;
    Result<RootLease> lease = locks.hold(r);
    if (!lease.ok()) {
      log::warn(log::kEngine, "bibliothèque laissée telle quelle : " + path_text(r) + " : " + lease.error().message);
      continue;
    }
    leases.push_back(std::move(lease).value());
  }
  return leases;
}

}  // namespace

Path engine_lock_file(const Path& data_dir) { return config_dir(data_dir) / "engine.lock"; }

Result<EngineHandle> Engine::open(EngineConfig config, HttpTransportHandle transport, EventSink events) {
  const Path data_dir = config.data_dir;
  Result<std::unique_ptr<platform::FileLock>> data_lock = lock_data_folder(data_dir);
  if (!data_lock.ok()) return data_lock.error();
  create_data_folders(data_dir);
  // The data folder is the library root when no folder is chosen, and the engine makes it at
  // every start: it carries the root's marker like any other.
  (void)library_root_in_place(data_dir, data_dir);
  // Decided before any job names a folder with it, and under the data folder's lock.
  const std::string owner = open_data_folder_owner(data_dir);

  EngineState state;
  state.settings = load_with_fallback(settings_file(data_dir), load_settings, Settings::defaults());
  state.library = load_with_fallback(library_file(data_dir), load_library, LibraryState{});
  const Path root = effective_library_root(state.settings, data_dir);
  // Every root this start may settle or clean is locked first; a root another launcher holds
  // (another data folder naming the same library) is left alone, its staging included.
  LibraryRootLocks root_locks;
  std::vector<RootLease> start_leases = hold_roots_in_place(root_locks, state.library.roots, root, data_dir);
  // A library move cut short: the moved game's folders are settled against library.json
  // before anything else touches a library folder.
  replay_library_move(data_dir, state.library, root, &root_locks);
  bool known = false;
  for (const Path& r : state.library.roots) known = known || paths_equal(r, root);
  if (!known) state.library.roots.push_back(root);
  state.tasks = load_with_fallback(tasks_file(data_dir), load_tasks, std::vector<Task>{});

  // Before any library folder is cleaned: a half-done swap or uninstall is settled against
  // library.json, and a previous folder that could not come back keeps its trash.
  const std::set<std::string> kept_trash = replay_install_journals(data_dir, state.library, root, &root_locks);

  auto engine = std::make_shared<Engine>(std::move(config), std::move(transport), std::move(events), std::move(state));
  engine->data_lock_ = std::move(data_lock).value();
  {
    EngineLock lock(*engine);
    std::set<std::string> needed;
    for (const Task& task : lock->tasks) needed.insert(task.release_id);
    const unsigned __int128 now = platform::current().now_unix_nanos();
    for (const Path& r : lock->library.roots) {
      if (!root_locks.holds(r)) continue;
      clean_staging_and_trash(r, kept_trash, owner);
      delete_stale_downloads(r, needed, now);
    }
    reset_tasks(lock->tasks, root, library_root_in_place(root, data_dir));
    save_task_list(*engine, lock.state());
  }
  // The library in effect stays this engine's; the other roots go until a job needs them.
  if (root_locks.holds(root)) (void)root_locks.pin(root);
  start_leases.clear();
  engine->root_locks_ = std::move(root_locks);
  apply_cached_catalog(*engine);
  check_installed_games(*engine);

  if (engine->config().start_worker) start_thread(engine, "qm-travail", &task_worker_loop);
  if (engine->config().start_catalog) start_thread(engine, "qm-catalogue", &catalog_sync_loop);
  if (engine->config().start_watcher) start_thread(engine, "qm-jeux", &watch_running_games);
  return engine;
}

}  // namespace qm
