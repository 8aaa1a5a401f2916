// The engine: the one object of the core that the desktop shell holds.
//
// It owns the whole changing state of the launcher (`EngineState`) behind one mutex, the
// shared HTTP transport, the event sink through which every change reaches the shell, and the
// two condition variables its own threads wait on. Every engine operation (task requests, the
// queue worker and its job, the catalog refresh, the views ...) is a function over this
// object, shared by reference counting: the shell holds one handle, each engine thread holds
// one, every blocking job borrows one.
//
// Lock rule. All of EngineState is read and changed under the engine lock, taken through
// `EngineLock`. The lock is held while tasks.json, library.json or settings.json is written
// (short writes) but never across a network transfer, a hash, an extraction or the wait for a
// running game. An exception that leaves a holder midway releases the lock with it; the next
// holder goes on with the state as it was left.
//
// Events. An operation builds the payload of its event (a view, a snapshot) while it holds
// the lock and queues it on the lock (`EngineLock::emit`). Queued events are handed to the
// sink after the lock is released, one at a time and in the order they were queued. A
// holder that queued events does not return from its release before they are delivered:
// it delivers them itself, with every event queued before them, or waits while another
// thread is delivering. So payloads reach the sink in the order of the state changes they
// describe (a stale view never arrives last), an operation's events are out before it
// returns, and no thread ever delivers events queued after its own (the worker is not kept
// busy delivering for a flood of requests). No sink call ever happens under the engine lock;
// the sink may call back into the engine: events queued from inside it are delivered by the
// same thread right after the current one.
//
// Threads. `Engine::open` starts "qm-travail" (queue worker), "qm-catalogue" (catalog
// refresh) and "qm-jeux" (running-games watcher), detached, each with its own handle. Each
// ends by itself once it sees `stop`; `Engine::shutdown` sets it. Nothing in the program
// joins them; tests wait for their end with `wait_threads_for_testing`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "catalog/catalog_media.h"
#include "catalog/catalog_parser.h"
#include "engine/root_locks.h"
#include "error/error.h"
#include "fsutil/fsutil.h"
#include "fsutil/job_control.h"
#include "json/json.h"
#include "net/net.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "release/manifest.h"
#include "store/store.h"

namespace qm {

class Engine;
using EngineHandle = std::shared_ptr<Engine>;
using MonotonicClock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Payloads (the core's JSON; the shell converts them at its boundary)

using GameView = JsonValue;             // {"game_id", "state", "installed", "task"}
using TaskView = JsonValue;             // the twelve members of a task as the page sees it
using CatalogSnapshot = JsonValue;      // {"catalog", "net", "games"}
using NetStatus = JsonValue;            // {"online", "last_sync_at"}
using LibraryMoveProgress = JsonValue;  // {"game_id", "done", "total", "finished", "error", "left_behind"}

// ---------------------------------------------------------------------------------------------
// Configuration

// Every wait and throttle of the engine, at the values the launcher runs with. Tests shorten
// them; the program never changes them.
struct EngineTuning {
  // Queue worker: longest wait on worker_wake before it looks at `stop` again.
  std::chrono::milliseconds worker_wait{5000};
  // Progress: a GameChanged at most this often per job ...
  std::chrono::milliseconds progress_emit_interval{250};
  // ... and tasks.json at most this often (a save is due once 5 whole seconds have passed).
  std::chrono::milliseconds progress_save_interval{5000};
  // Download: a speed sample spans at least this long.
  std::chrono::milliseconds speed_sample_window{500};
  // Download: waits before the retries of a broken transfer, the last one repeating, and the
  // slice in which each wait watches the control byte.
  std::vector<std::chrono::milliseconds> download_retry_waits{std::chrono::seconds(4), std::chrono::seconds(8),
                                                              std::chrono::seconds(16), std::chrono::seconds(32),
                                                              std::chrono::seconds(32)};
  std::chrono::milliseconds retry_wait_slice{500};
  // Install job: how often the wait for a running game looks again.
  std::chrono::milliseconds game_running_poll{2000};
  // Catalog refresh: wait after a success, and the back-off after consecutive failures,
  // indexed by the count of failures before this one, the last entry repeating.
  std::chrono::milliseconds catalog_success_wait{std::chrono::seconds(1800)};
  std::vector<std::chrono::milliseconds> catalog_backoff{std::chrono::seconds(30), std::chrono::seconds(60),
                                                         std::chrono::seconds(120), std::chrono::seconds(300)};
  // Running-games watcher: sleep between two looks.
  std::chrono::milliseconds watcher_interval{1000};
};

// The job the queue worker runs for a task (run_install_job, install_job.h). Replaceable by
// tests that exercise the worker without downloading anything.
struct JobOutcome;
using InstallJobFn = std::function<JobOutcome(const EngineHandle& engine, const std::string& game_id,
                                              const std::string& kind, const std::shared_ptr<ControlByte>& control)>;

// What the shell hands to Engine::open; never changes afterwards.
struct EngineConfig {
  // The per-user data folder ("Config", "Cache", "Logs"); also the library root when the
  // settings name no library folder.
  Path data_dir;
  // The service base URL (trimmed, no trailing "/") and its origin.
  std::string service_base;
  std::string origin;
  // The launcher's own semantic version, compared with a manifest's minimum.
  std::string launcher_version;
  ReleaseKeySet release_keys;
  // Folder of the launcher's executable, refused as a library folder.
  std::optional<Path> exe_dir;
  // Image id -> page address in the image scheme; handed to the catalog parser.
  ImageUrlBuilder image_url;

  EngineTuning tuning;
  // The monotonic clock of the progress throttles and the catalog waits' accounting.
  std::function<MonotonicClock::time_point()> monotonic_now = [] { return MonotonicClock::now(); };
  // Tests only: the job the worker runs; empty runs run_install_job.
  InstallJobFn install_job;
  // Tests only: threads not to start (the test drives their bodies itself).
  bool start_worker = true;
  bool start_catalog = true;
  bool start_watcher = true;
};

// ---------------------------------------------------------------------------------------------
// Jobs

// The runner entry of one running install, update or repair job; created by the worker just
// before the job starts and removed just after it ends.
struct JobControl {
  std::optional<std::uint64_t> eta;      // estimated seconds remaining
  MonotonicClock::time_point last_emit;  // last progress GameChanged
  MonotonicClock::time_point last_save;  // last progress save of tasks.json
  // The steering value shared with the running job (0 run, 1 pause, 2 cancel), written by an
  // atomic exchange and read by an atomic load, never under the engine lock by the job.
  std::shared_ptr<ControlByte> control = std::make_shared<ControlByte>(0);
  double speed_ema = 0.0;  // bytes per second; 0.0 means no sample yet
  // The last pause, cancel or resume (Run) the page asked for while the job ran. The job may
  // have read an earlier value of `control` just before a later request reset it; the worker
  // then honours this one when the job ends, so the last request wins.
  std::optional<JobControlValue> last_request;
};

// What the install job returns to the worker.
struct JobOutcome {
  enum class Kind : std::uint8_t { Done, Paused, Cancelled, Failed };
  Kind kind = Kind::Failed;
  std::uint64_t archive_size = 0;  // Done
  std::optional<CoreError> error;  // Failed

  static JobOutcome done(std::uint64_t archive_size) { return {Kind::Done, archive_size, std::nullopt}; }
  static JobOutcome paused() { return {Kind::Paused, 0, std::nullopt}; }
  static JobOutcome cancelled() { return {Kind::Cancelled, 0, std::nullopt}; }
  static JobOutcome failed(CoreError error) { return {Kind::Failed, 0, std::move(error)}; }
};

// ---------------------------------------------------------------------------------------------
// Events

struct EngineEvent {
  struct CatalogUpdated {
    CatalogSnapshot snapshot;
  };
  struct NetStatus {
    qm::NetStatus status;
  };
  struct GameChanged {
    GameView view;
  };
  struct GameExited {
    std::string game_id;
    std::optional<std::int32_t> exit_code;
  };
  struct LibraryMove {
    LibraryMoveProgress progress;
  };
  std::variant<CatalogUpdated, NetStatus, GameChanged, GameExited, LibraryMove> value;

  static EngineEvent catalog_updated(CatalogSnapshot snapshot) { return {CatalogUpdated{std::move(snapshot)}}; }
  static EngineEvent net_status(qm::NetStatus status) { return {NetStatus{std::move(status)}}; }
  static EngineEvent game_changed(GameView view) { return {GameChanged{std::move(view)}}; }
  static EngineEvent game_exited(std::string game_id, std::optional<std::int32_t> code) {
    return {GameExited{std::move(game_id), code}};
  }
  static EngineEvent library_move(LibraryMoveProgress progress) { return {LibraryMove{std::move(progress)}}; }
};

// Supplied by the shell. Called from any engine thread and from the shell's blocking jobs,
// never under the engine lock; the engine calls it one event at a time. Never fails towards
// the engine: an exception it throws is swallowed. It may call back into the engine, but it
// must not wait for another thread that may be inside an engine operation (that operation
// waits for its own events to be delivered): hand the event on, as the page's event bridge
// does, and return.
using EventSink = std::function<void(EngineEvent)>;

// ---------------------------------------------------------------------------------------------
// State

// A game running now. `pid` and `child` are present for a game the launcher started (the
// watcher polls `child` for its exit, under the engine lock only) and absent for one the
// watcher found running on its own. Dropping the entry releases the process.
struct RunningGame {
  std::optional<std::int64_t> pid;
  std::shared_ptr<platform::ChildProcess> child;
};

struct EngineState {
  Settings settings;
  LibraryState library;
  std::vector<Task> tasks;  // the queue, in order; what tasks.json holds
  std::optional<Catalog> catalog;
  std::optional<std::string> catalog_etag;
  std::optional<std::string> last_sync_at;                 // UTC time stamp of the last contact
  std::map<std::string, JobControl, std::less<>> runners;  // running jobs by game id
  std::map<std::string, Task, std::less<>> outcomes;       // last finished task by game id (memory only)
  std::map<std::string, RunningGame, std::less<>> running;
  std::set<std::string, std::less<>> broken;
  // Games whose uninstall is removing their folder with the lock released: busy for
  // installs, updates, launches and a second uninstall until it ends.
  std::set<std::string, std::less<>> uninstalling;
  // Games whose files a verify is reading with the lock released: a second verify of the
  // same game is busy until the first one ends.
  std::set<std::string, std::less<>> verifying;
  bool online = false;
  bool moving = false;
  bool stop = false;

  // The first task of the game in list order, or null.
  Task* find_task(std::string_view game_id);
  const Task* find_task(std::string_view game_id) const;
  // The runner entry of the game, or null.
  JobControl* find_runner(std::string_view game_id);
  const JobControl* find_runner(std::string_view game_id) const;
};

// ---------------------------------------------------------------------------------------------
// The engine lock

// Holds the engine mutex for one operation. Events queued with emit() are delivered after the
// release (unlock() or the destructor), in order, never under the lock.
class EngineLock {
 public:
  explicit EngineLock(Engine& engine);
  ~EngineLock();
  EngineLock(EngineLock&& other) noexcept;
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;
  EngineLock& operator=(EngineLock&&) = delete;

  EngineState& state();
  EngineState* operator->() { return &state(); }
  // Queues an event for delivery after the release.
  void emit(EngineEvent event);
  // Releases the lock and delivers what is queued. The object may not be used afterwards
  // except to be destroyed.
  void unlock();
  // For waits on worker_wake (the wait releases and retakes the mutex).
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  Engine* engine_;
  std::unique_lock<std::mutex> lock_;
  std::uint64_t last_queued_ = 0;  // sequence number of this holder's last event, 0: none
};

class Engine {
 public:
  // From what is on disk to a running engine, in this order: takes the data folder's lock
  // (engine_lock_file, an exclusive flock held for the engine's life, before anything in the
  // folder is read or changed); creates the data folders and gives the data folder, the
  // default library root, its marker (store.h); loads the three state files (each
  // from its ".bak" copy when the main file is missing or invalid; warning, quarantine and
  // defaults when neither loads and at least one exists); settles a library move cut short
  // (a journal of a library that is not in place waits for it, as the install journals do);
  // adds the library root in effect to the library's roots (in memory); settles the install
  // and uninstall journals; empties every root's staging and trash and deletes stale
  // downloads; then holds the library in effect (root_locks.h). Journals, clean-up and stale
  // downloads are settled only in roots in place whose lock this engine took: a root another
  // launcher holds is left to it, and so are the staging and trash folders another data
  // folder owns (install_journal.h, job_folder_name), which its journals may still need. Brings the tasks back to a
  // resumable state and saves tasks.json; applies the cached catalog; runs the installed-games health check and starts
  // the threads. Emits no event.
  //
  // Fails only on the lock, with nothing else done: busy "QUELMORIA est déjà ouvert sur ce
  // dossier de données" when another engine (in this process or another, whatever spelling of
  // the folder it was given) holds it; the file-error mapping with the context "verrou du
  // dossier de données" when the lock file cannot be opened or locked. Past the lock every
  // file or folder error is ignored or answered with a default.
  static Result<EngineHandle> open(EngineConfig config, HttpTransportHandle transport, EventSink events);

  Engine(EngineConfig config, HttpTransportHandle transport, EventSink events, EngineState state);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const EngineConfig& config() const { return config_; }
  const EngineTuning& tuning() const { return config_.tuning; }
  const HttpTransportHandle& transport() const { return transport_; }
  MonotonicClock::time_point monotonic_now() const { return config_.monotonic_now(); }

  EngineLock lock() { return EngineLock(*this); }

  // Wakes every waiter of worker_wake.
  void notify_worker();
  // Sets refresh_requested under the catalog mutex and notifies catalog_wake, the mutex held
  // so that the catalog thread cannot miss it between its check and its wait.
  void request_catalog_refresh();

  // The exit handler's part: sets `stop`, asks every running job to pause, notifies
  // worker_wake then catalog_wake. Waits for nothing.
  void shutdown();
  // Tests only: after shutdown(), waits until every thread Engine::open started has ended;
  // false when the time-out passed first.
  bool wait_threads_for_testing(std::chrono::milliseconds timeout);

  // The library roots this engine holds (root_locks.h): the library in effect from the
  // opening on, and each root a job or a move works in while it does.
  LibraryRootLocks& root_locks() { return root_locks_; }

  // Runs the job for a task: config().install_job when set, else run_install_job.
  JobOutcome run_job(const EngineHandle& self, const std::string& game_id, const std::string& kind,
                     const std::shared_ptr<ControlByte>& control);

 private:
  friend class EngineLock;
  friend void task_worker_loop(EngineHandle engine);
  friend void catalog_sync_loop(EngineHandle engine);
  friend bool catalog_wait(Engine& engine, std::chrono::milliseconds wait);

  // With `lock` holding mutex_: returns once every event up to `sequence` is delivered,
  // delivering them itself when no other thread is delivering, waiting otherwise. Returns
  // holding the lock.
  void deliver_until(std::unique_lock<std::mutex>& lock, std::uint64_t sequence);
  // Reads `stop` under the engine mutex without delivering events: the catalog wait calls it
  // with the catalog mutex held, where a sink call could come back for that mutex.
  bool stop_requested();
  // Starts a detached thread named `name` running body(self); a thread the system refuses is
  // ignored (the engine works on without it).
  static void start_thread(const EngineHandle& self, const char* name, void (*body)(EngineHandle));

  const EngineConfig config_;
  const HttpTransportHandle transport_;
  const EventSink events_;

  std::mutex mutex_;  // the engine lock
  EngineState state_;
  std::condition_variable worker_wake_;
  // Guarded by mutex_: events queued by lock holders (the front one has the sequence number
  // delivered_ + 1), the last number given, and the delivery in progress if any: its thread
  // and how far it goes (a sink calling back into the engine moves that further).
  std::deque<EngineEvent> pending_events_;
  std::uint64_t queued_ = 0;
  std::uint64_t delivered_ = 0;
  bool delivering_ = false;
  std::thread::id deliverer_;
  std::uint64_t deliver_target_ = 0;
  std::condition_variable delivered_cv_;

  std::mutex catalog_mutex_;
  std::condition_variable catalog_wake_;
  bool refresh_requested_ = false;  // guarded by catalog_mutex_

  // Count of the threads open() started that have not ended, for tests. Shared with the
  // threads, so a thread holding the last engine handle can still count itself out after
  // dropping it.
  struct ThreadCount {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
  };
  std::shared_ptr<ThreadCount> threads_ = std::make_shared<ThreadCount>();

  // The data folder's lock (set by open; released when the engine is destroyed).
  std::unique_ptr<platform::FileLock> data_lock_;
  LibraryRootLocks root_locks_;
};

// ---------------------------------------------------------------------------------------------
// Helpers

// The first step of every operation that takes a game id from the page: the slug rule, else
// invalid_path "identifiant de jeu invalide".
Status<CoreError> check_game_id(std::string_view game_id);

// Nothing for nothing; else the file-error mapping with the context "suppression du jeu".
std::optional<CoreError> uninstall_context(const std::optional<IoError>& error);

// Each takes the engine lock for one short read and releases it.
Path library_root_locked(Engine& engine);  // the library root in effect
NetStatus net_status_locked(Engine& engine);
GameView game_view_locked(Engine& engine, std::string_view game_id);
SettingsView settings_view_locked(Engine& engine);

// The library root in effect for the state's settings (caller holds the lock).
Path library_root(const EngineState& state, const EngineConfig& config);

// Saves tasks.json from the state (caller holds the lock); a failure only logs.
void save_task_list(const Engine& engine, const EngineState& state);

// <data>/Config/engine.lock: the file whose flock makes an engine the only one on its data
// folder.
Path engine_lock_file(const Path& data_dir);

// The three thread bodies; each returns when it sees `stop`.
void task_worker_loop(EngineHandle engine);
void catalog_sync_loop(EngineHandle engine);
void watch_running_games(EngineHandle engine);

}  // namespace qm
