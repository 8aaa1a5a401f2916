// The launcher's self-update: a background check of the service's update endpoint, the
// download and signature check of the new program, and its installation on request.
//
// `SelfUpdateState` holds what the page is shown (`UpdaterStatus`) and the downloaded update
// waiting to be installed. Every change of the status is handed to the `emit` hook as the
// "updater-status" payload (`updater_status_json`), after the status mutex is released.
//
//   idle/error/... --check--> checking --error--> error
//                                      --none---> idle
//                                      --offer--> downloading --bad--> error
//                                                             --good-> ready
//   ready --install--> installing --fails--> error; succeeds: the program restarts
//
// On this platform the new program is streamed to "<executable>.update" beside the running
// executable (never held in memory), under a size cap, from https addresses only, once the
// program's folder has shown it can be written (a folder that cannot is an install failure,
// found once: later checks do nothing until the program restarts). Its minisign signature is
// checked against the build's update key after the download and again just before the
// install, and its trusted comment must name the offered version and this target
// (updater_signature.h). Installing checks that the file is a program for this machine
// (program_file.h), makes it executable, flushes it, runs it once with `--self-check` to see
// that it starts on this system and is the version offered (self_check.h: a file that fails
// is dropped and the running program stays as it is), keeps the running program as
// "<executable>.old" (a second name for its file, else a copy of our own, put in place by
// rename: never written into, whoever owns what was there), leaves the trial record that
// keeps the new program on trial until its page shows (trial.h), renames the new file over
// the executable (atomic: the running process
// keeps its old file, and a failed rename leaves the old program whole) and restarts through
// the `restart` hook (exec of the same path with the same arguments in the program,
// restart.h). A restart that fails puts "<executable>.old" back over the executable and the
// program goes on running, with the install failure shown. At every step the executable is
// either the old program or the new one, whole.
//
// Concurrency: one check-and-download at a time (a second caller returns at once); the status
// and the pending update each have a mutex, held only for short reads and writes, never
// together, never across a transfer or a hook call; a third one keeps a download and an
// install from writing the update file at the same time. Every function may be called from any
// thread; all of them block.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.h"
#include "platform/platform.h"
#include "update/updater_service.h"
#include "update/updater_signature.h"

namespace qm::updater {

inline constexpr std::string_view kLogTarget = "quelmoria::updater";
inline constexpr std::string_view kStatusEvent = "updater-status";

inline constexpr std::string_view kCheckFailedMessage = "Impossible de vérifier les mises à jour pour le moment.";
inline constexpr std::string_view kDownloadFailedMessage =
    "Le téléchargement de la mise à jour a échoué. Nouvelle tentative plus tard.";
inline constexpr std::string_view kInstallFailedMessage =
    "L'installation de la mise à jour a échoué. QUELMORIA continue avec la version actuelle.";

// What the page is shown. `state` is one of "idle", "checking", "downloading", "ready",
// "installing", "error".
struct UpdaterStatus {
  std::string state = "idle";
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<double> progress;             // 0 to 1, in hundredths
  std::optional<std::string> blocked_reason;  // "tasks_active" or "game_running"
  std::optional<std::string> error;
  friend bool operator==(const UpdaterStatus&, const UpdaterStatus&) = default;
};

// Why an install must wait; read by the program from the engine's state.
enum class InstallBlock { None, TasksActive, GameRunning };

struct UpdaterConfig {
  std::string current_version;         // the running launcher's version
  std::string endpoint;                // with its {{...}} placeholders
  std::string public_key;              // the update key setting (see updater_signature.h)
  platform::Path executable;           // the running program's file (its real path)
  std::vector<std::string> arguments;  // the program's arguments, argv[0] first
  std::uint64_t max_installer_bytes = 256ull << 20;
};

struct UpdaterHooks {
  TransportFactory transports;
  // Receives every status snapshot; may be empty.
  std::function<void(const nlohmann::json&)> emit;
  // Takes the engine lock for one short read; empty: never blocked.
  std::function<InstallBlock()> install_block;
  // Restarts the program from the executable: either replaces the process at once (returns
  // only on failure) or schedules the restart and returns success (the install then replies
  // with its "installing" snapshot). The program's restart is exec_restart (restart.h); a
  // failure puts the old program back.
  std::function<Status<CoreError>(const platform::Path& executable, const std::vector<std::string>& arguments)> restart;
  // Runs the new program before it replaces the running one: success only when it starts here
  // as the offered version. Empty: run_self_check (self_check.h). Tests stand in for it.
  std::function<Status<CoreError>(const platform::Path& program, std::string_view version)> self_check;
};

// The file the new program is downloaded to: "<executable>.update", beside it, so that the
// final rename stays on one file system.
platform::Path update_file_for(const platform::Path& executable);

// The running program kept while its replacement starts: "<executable>.old".
platform::Path old_program_for(const platform::Path& executable);

// Whether `user` may rename over (or remove) an entry owned by `entry_owner` in a folder it can
// write: anyone, unless the folder is sticky (S_ISVTX, as /tmp), where only the entry's owner,
// the folder's owner and root may.
bool entry_replaceable(std::uint32_t folder_mode, std::uint32_t folder_owner, std::uint32_t entry_owner,
                       std::uint32_t user);

class SelfUpdateState {
 public:
  SelfUpdateState(UpdaterConfig config, UpdaterHooks hooks);
  ~SelfUpdateState();
  SelfUpdateState(const SelfUpdateState&) = delete;
  SelfUpdateState& operator=(const SelfUpdateState&) = delete;

  const std::string& current_version() const { return config_.current_version; }
  // One consistent copy of the status.
  UpdaterStatus status() const;
  bool has_pending_update() const;

  // The check-and-download flow. Returns at once when an update is ready or a check is
  // already running.
  void run_update_check();
  // "updater_check": the flow above, then the snapshot.
  nlohmann::json updater_check();
  // "updater_install": refused with a `blocked_reason` while tasks are active or a game
  // runs; without a pending update, a check; else the install, which ends in a restart or
  // in "error". Returns the snapshot (unless the restart replaced the process).
  nlohmann::json updater_install();

 private:
  struct PendingUpdate {
    std::string version;
    platform::Path file;
    UpdateSignature signature;
    UpdatePublicKey key;
  };

  // Applies `change` to the status under its mutex, then emits the snapshot.
  void change_status(const std::function<void(UpdaterStatus&)>& change);
  void emit_snapshot();
  // Whether the update file can be created (and removed) beside the executable, and the
  // executable and its ".old" replaced by rename.
  Status<CoreError> probe_program_folder() const;
  Status<CoreError> install(const PendingUpdate& update);
  // "<executable>.old" made the running program's file by rename (a hard link, else a copy
  // of our own), whatever file of whichever account was there.
  Status<CoreError> keep_running_program() const;
  // "<executable>.old" renamed back over the executable, and the trial record removed; a
  // failure is logged.
  void put_back_running_program();
  // Removes the update file if there is one; "nothing there" is not an error.
  void drop_update_file(const platform::Path& file);

  const UpdaterConfig config_;
  const UpdaterHooks hooks_;
  mutable std::mutex status_mutex_;
  UpdaterStatus status_;
  mutable std::mutex pending_mutex_;
  std::optional<PendingUpdate> pending_update_;
  std::atomic<bool> check_running_{false};
  std::atomic<bool> program_folder_unwritable_{false};
  // Serialises the two writers of the update file, a check's download and an install, so
  // that a check started while an install renames the file never rewrites it under the
  // rename. Held across the transfer; never taken while the status or pending mutex is held.
  std::mutex update_file_mutex_;
};

// The "updater-status" payload: seven members, sorted by key; "progress" is null when absent
// or not finite.
nlohmann::json updater_status_json(const std::string& current_version, const UpdaterStatus& status);
nlohmann::json updater_status_json(const SelfUpdateState& state);

// The background loop: a first check after `first_delay`, then one `interval` after the end
// of each. Stopped (and joined) by its destructor; a check under way is finished first.
class UpdateLoop {
 public:
  explicit UpdateLoop(std::shared_ptr<SelfUpdateState> state,
                      std::chrono::milliseconds first_delay = std::chrono::seconds(10),
                      std::chrono::milliseconds interval = std::chrono::hours(6));
  ~UpdateLoop();
  UpdateLoop(const UpdateLoop&) = delete;
  UpdateLoop& operator=(const UpdateLoop&) = delete;

 private:
  void run(std::chrono::milliseconds first_delay, std::chrono::milliseconds interval);
  // Waits `delay` or until stopped; true when stopped.
  bool wait_stopped(std::chrono::milliseconds delay);

  std::shared_ptr<SelfUpdateState> state_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qm::updater
