#include "update/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "fsutil/fsutil.h"
#include "log/log.h"
#include "update/program_file.h"
#include "update/self_check.h"
#include "update/trial.h"

namespace qm::updater {
namespace {

// Clears the running flag however the check ends.
class CheckRunningGuard {
 public:
  explicit CheckRunningGuard(std::atomic<bool>& flag) : flag_(flag) {}
  ~CheckRunningGuard() { flag_.store(false); }

 private:
  std::atomic<bool>& flag_;
};

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// count / total in hundredths, at most 1: rounded half away from zero.
double progress_of(std::uint64_t received, std::uint64_t total) {
  const double ratio = std::min(static_cast<double>(received) / static_cast<double>(total), 1.0);
  return std::round(ratio * 100.0) / 100.0;
}

// Flushes a file's bytes and mode to disk.
IoStatus sync_file(const platform::Path& file) {
  auto opened = platform::current().open_for_resume(file);
  if (!opened.ok()) return opened.error();
  if (auto synced = opened.value()->sync(); !synced.ok()) return synced;
  return opened.value()->close();
}

// Gives a file of ours `mode` and flushes it with its bytes. The flush needs the file open for
// writing, which a mode without the owner's write bit (a launcher installed 0555) refuses to
// anyone but root: the file keeps that bit until it is flushed. What a power loss may undo is
// then only the removal of that bit, never the execute bits.
IoStatus set_mode_and_sync(const platform::Path& file, std::uint32_t mode) {
  platform::Platform& platform = platform::current();
  if (auto changed = platform.set_mode(file, mode | 0200); !changed.ok()) return changed;
  if (auto synced = sync_file(file); !synced.ok()) return synced;
  if ((mode & 0200) != 0) return IoStatus::success();
  return platform.set_mode(file, mode);
}

// Removes a file if there is one.
IoStatus remove_if_there(const platform::Path& file) {
  auto removed = platform::current().remove_file(file);
  if (!removed.ok() && removed.error().kind != IoErrorKind::NotFound) return removed;
  return IoStatus::success();
}

// The new program gets the running one's permission bits, executable by its owner at least.
std::uint32_t installed_mode(const platform::Path& executable) {
  auto info = platform::current().metadata(executable);
  if (!info.ok()) return 0755;
  return (info.value().mode & 0777) | 0100;
}

}  // namespace

bool entry_replaceable(std::uint32_t folder_mode, std::uint32_t folder_owner, std::uint32_t entry_owner,
                       std::uint32_t user) {
  if ((folder_mode & S_ISVTX) == 0) return true;
  return user == 0 || user == entry_owner || user == folder_owner;
}

platform::Path update_file_for(const platform::Path& executable) { return path_with_suffix(executable, ".update"); }

platform::Path old_program_for(const platform::Path& executable) { return path_with_suffix(executable, ".old"); }

SelfUpdateState::SelfUpdateState(UpdaterConfig config, UpdaterHooks hooks)
    : config_(std::move(config)), hooks_(std::move(hooks)) {}

SelfUpdateState::~SelfUpdateState() = default;

UpdaterStatus SelfUpdateState::status() const {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return status_;
}

bool SelfUpdateState::has_pending_update() const {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  return pending_update_.has_value();
}

void SelfUpdateState::change_status(const std::function<void(UpdaterStatus&)>& change) {
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    change(status_);
  }
  emit_snapshot();
}

void SelfUpdateState::emit_snapshot() {
  if (!hooks_.emit) return;
  const nlohmann::json snapshot = updater_status_json(*this);
  try {
    hooks_.emit(snapshot);
  } catch (...) {
    // The page may be gone or reloading: a lost status is replaced by the next one.
  }
}

void SelfUpdateState::drop_update_file(const platform::Path& file) {
  // Nothing there is nothing to do: asked first, since a folder that cannot be written
  // (a read-only mount) refuses even the removal of a file it does not hold.
  auto present = platform::current().symlink_metadata(file);
  if (!present.ok() && present.error().kind == IoErrorKind::NotFound) return;
  auto removed = present.ok() ? remove_file_owned(file) : IoStatus(present.error());
  if (!removed.ok() && removed.error().kind != IoErrorKind::NotFound) {
    log::warn(kLogTarget, core_error_from_io("suppression de la mise à jour", removed.error()).message);
  }
}

Status<CoreError> SelfUpdateState::probe_program_folder() const {
  if (config_.executable.empty() || !config_.executable.has_parent_path()) {
    return core_error_new(ErrorCode::Io, "emplacement du programme inconnu");
  }
  platform::Platform& platform = platform::current();
  const platform::Path probe = update_file_for(config_.executable);
  auto opened = platform.open_for_write(probe);
  if (!opened.ok()) return core_error_from_io("dossier du programme non inscriptible", opened.error());
  (void)opened.value()->close();  // an empty file: nothing to lose
  if (auto removed = remove_file_owned(probe); !removed.ok()) {
    return core_error_from_io("dossier du programme non inscriptible", removed.error());
  }
  // The install replaces the program and its ".old" by rename, whoever owns them and whatever
  // their mode; only a sticky folder keeps the entries of other accounts from it.
  struct stat folder {};
  if (::stat(config_.executable.parent_path().c_str(), &folder) != 0) return Status<CoreError>::success();
  for (const platform::Path& entry : {config_.executable, old_program_for(config_.executable)}) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) continue;  // nothing there to replace
    if (!entry_replaceable(folder.st_mode, folder.st_uid, info.st_uid, ::geteuid())) {
      return core_error_new(ErrorCode::Io, "programme non remplaçable : « " + entry.filename().string() +
                                               " » appartient à un autre compte dans un dossier protégé");
    }
  }
  return Status<CoreError>::success();
}

void SelfUpdateState::run_update_check() {
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    if (pending_update_) return;
  }
  // The program's folder could not take the update: checking again would only download it
  // again for nothing. The status keeps the install failure until the program restarts.
  if (program_folder_unwritable_.load()) return;
  if (check_running_.exchange(true)) return;
  CheckRunningGuard guard(check_running_);
  // An install that took the last update may still be renaming its file: this check would
  // write the same file.
  std::lock_guard<std::mutex> file_lock(update_file_mutex_);
  // An install went through and its restart is pending: nothing to check any more.
  if (status().state == "installing") return;

  change_status([](UpdaterStatus& s) {
    s.state = "checking";
    s.error.reset();
    s.blocked_reason.reset();
  });

  auto key = parse_update_public_key(config_.public_key);
  Result<std::optional<UpdateOffer>> checked =
      key.ok() ? check_for_update(hooks_.transports, config_.endpoint, config_.current_version)
               : Result<std::optional<UpdateOffer>>(key.error());
  if (!checked.ok()) {
    log::info(kLogTarget, "recherche de mise à jour impossible : " + checked.error().message);
    change_status([](UpdaterStatus& s) {
      s.state = "error";
      s.error = std::string(kCheckFailedMessage);
    });
    return;
  }
  if (!checked.value()) {
    change_status([](UpdaterStatus& s) { s.state = "idle"; });
    return;
  }

  const UpdateOffer offer = std::move(*checked.value());
  // A version that was installed here and did not show its page was taken back: offered
  // again, it would fail again.
  if (is_refused_update(config_.executable, offer.version)) {
    log::info(kLogTarget, "mise à jour " + offer.version + " écartée : elle n'a pas démarré sur ce système");
    change_status([](UpdaterStatus& s) { s.state = "idle"; });
    return;
  }
  // The download, the backup of the running program and the rename all write beside it: a
  // folder that refuses is an install failure, found before anything is fetched, once.
  if (auto writable = probe_program_folder(); !writable.ok()) {
    program_folder_unwritable_.store(true);
    log::warn(kLogTarget, "installation de la mise à jour en échec : " + writable.error().message);
    change_status([&](UpdaterStatus& s) {
      s.state = "error";
      s.version = offer.version;
      s.notes = offer.notes;
      s.progress.reset();
      s.error = std::string(kInstallFailedMessage);
    });
    return;
  }
  // No progress until the response announces its size: a download of unknown size shows
  // none (null) rather than 0 % all along.
  change_status([&](UpdaterStatus& s) {
    s.state = "downloading";
    s.version = offer.version;
    s.notes = offer.notes;
    s.progress.reset();
  });

  const platform::Path file = update_file_for(config_.executable);
  std::optional<UpdateSignature> signature;
  auto downloaded = [&]() -> Status<CoreError> {
    auto parsed = parse_update_signature(offer.signature);
    if (!parsed.ok()) return parsed.error();
    signature = std::move(parsed.value());
    // A file signed by another key would be refused after the transfer: refuse it before.
    if (auto same = check_signature_key(*signature, key.value()); !same.ok()) return same;
    // The version installed is the one signed, not the document's word: a signature for
    // another version or target is refused before the transfer (and the comment is
    // authenticated by the check after it).
    if (auto bound = check_signed_version(*signature, offer.version); !bound.ok()) return bound;
    std::uint64_t received = 0;
    auto done = download_update(hooks_.transports, offer.url, file, config_.max_installer_bytes,
                                [&](std::uint64_t length, std::optional<std::uint64_t> total) {
                                  received += length;
                                  if (!total || *total == 0) return;
                                  const double progress = progress_of(received, *total);
                                  change_status([&](UpdaterStatus& s) { s.progress = progress; });
                                });
    if (!done.ok()) return done;
    return verify_update_file(file, *signature, key.value(), config_.max_installer_bytes);
  }();

  if (!downloaded.ok()) {
    drop_update_file(file);
    log::warn(kLogTarget, "téléchargement de la mise à jour en échec : " + downloaded.error().message);
    change_status([](UpdaterStatus& s) {
      s.state = "error";
      s.progress.reset();
      s.error = std::string(kDownloadFailedMessage);
    });
    return;
  }

  log::info(kLogTarget, "mise à jour " + offer.version + " téléchargée et vérifiée");
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending_update_ = PendingUpdate{offer.version, file, std::move(*signature), key.value()};
  }
  change_status([](UpdaterStatus& s) {
    s.state = "ready";
    s.progress = 1.0;
  });
}

nlohmann::json SelfUpdateState::updater_check() {
  run_update_check();
  return updater_status_json(*this);
}

nlohmann::json SelfUpdateState::updater_install() {
  const InstallBlock block = hooks_.install_block ? hooks_.install_block() : InstallBlock::None;
  if (block != InstallBlock::None) {
    change_status([&](UpdaterStatus& s) {
      s.blocked_reason = block == InstallBlock::TasksActive ? "tasks_active" : "game_running";
    });
    return updater_status_json(*this);
  }

  std::optional<PendingUpdate> update;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    update = std::exchange(pending_update_, std::nullopt);
  }
  if (!update) return updater_check();
  // Waits for a check that is just ending (it set the update and is about to let go of the
  // file); holds back any new check until this install is over.
  std::lock_guard<std::mutex> file_lock(update_file_mutex_);

  change_status([](UpdaterStatus& s) {
    s.state = "installing";
    s.blocked_reason.reset();
  });
  log::info(kLogTarget, "installation de la mise à jour " + update->version);

  Status<CoreError> installed = install(*update);
  if (installed.ok()) {
    installed = hooks_.restart ? hooks_.restart(config_.executable, config_.arguments)
                               : core_error_new(ErrorCode::Unknown, "redémarrage indisponible");
    // A restart that returns success has been scheduled: the program ends shortly.
    if (installed.ok()) return updater_status_json(*this);
    // The new program is in place but did not start: the running one goes back, so that the
    // next start is the version that works.
    put_back_running_program();
  }
  drop_update_file(update->file);
  log::warn(kLogTarget, "installation de la mise à jour en échec : " + installed.error().message);
  change_status([](UpdaterStatus& s) {
    s.state = "error";
    s.error = std::string(kInstallFailedMessage);
  });
  return updater_status_json(*this);
}

Status<CoreError> SelfUpdateState::install(const PendingUpdate& update) {
  platform::Platform& platform = platform::current();
  // The file waited beside the program since the download: check that it is still the one
  // that was signed.
  if (auto verified = verify_update_file(update.file, update.signature, update.key, config_.max_installer_bytes);
      !verified.ok()) {
    return verified;
  }
  if (auto bound = check_signed_version(update.signature, update.version); !bound.ok()) return bound;
  // A signed file that this machine cannot run would replace the launcher for good.
  if (auto runnable = check_program_file(update.file); !runnable.ok()) return runnable;
  // The mode change and the bytes must be on disk before the rename makes them the program.
  if (auto prepared = set_mode_and_sync(update.file, installed_mode(config_.executable)); !prepared.ok()) {
    return core_error_from_io("préparation de la mise à jour", prepared.error());
  }
  // A signed program for this machine may still fail to start here (a library this system
  // lacks, a shared object signed as the release): renamed over the launcher it would fail
  // every later start. It shows that it starts before anything of the running one is touched.
  auto started =
      hooks_.self_check ? hooks_.self_check(update.file, update.version) : run_self_check(update.file, update.version);
  if (!started.ok()) return started;
  // The running program is kept beside the new one, whole and flushed, before it is replaced:
  // a restart that fails, or a new program that never shows its page, puts it back. Until the
  // rename the executable is the old program, after it the new one: never a mix, whatever
  // step a crash or a power loss stops at.
  if (auto kept = keep_running_program(); !kept.ok()) return kept;
  // On trial from the rename on (trial.h): whoever runs next can tell a new program that died
  // in its start from one that showed its page.
  if (auto recorded = write_trial_record(config_.executable,
                                         TrialRecord{update.version, config_.current_version, TrialStage::Installed});
      !recorded.ok()) {
    return recorded;
  }
  if (auto renamed = platform.rename_replace(update.file, config_.executable); !renamed.ok()) {
    (void)remove_trial_record(config_.executable);
    return core_error_from_io("remplacement du programme", renamed.error());
  }
  // The new program is in place; a failed flush of the folder only risks the old one coming
  // back after a power loss, which is no reason to stay on the old version now.
  if (auto synced = platform.sync_dir(config_.executable.parent_path()); !synced.ok()) {
    log::warn(kLogTarget, core_error_from_io("synchronisation du dossier du programme", synced.error()).message);
  }
  return Status<CoreError>::success();
}

Status<CoreError> SelfUpdateState::keep_running_program() const {
  platform::Platform& platform = platform::current();
  const platform::Path old_program = old_program_for(config_.executable);
  const platform::Path fresh = path_with_suffix(old_program, ".new");
  auto failed = [](const IoError& error) { return core_error_from_io("sauvegarde du programme", error); };
  if (auto cleared = remove_if_there(fresh); !cleared.ok()) return failed(cleared.error());
  // A second name for the running program's file, else (a file system without hard links, a
  // file of another account the kernel refuses to link) a copy into a file of our own.
  if (auto linked = platform.hard_link(config_.executable, fresh); !linked.ok()) {
    if (auto copied = platform.copy_file(config_.executable, fresh); !copied.ok()) {
      (void)remove_if_there(fresh);
      return failed(copied.error());
    }
    if (auto synced = set_mode_and_sync(fresh, installed_mode(config_.executable)); !synced.ok()) {
      (void)remove_if_there(fresh);
      return failed(synced.error());
    }
  }
  // A ".old" an earlier update left, maybe read-only or another account's (an update run
  // with sudo), is replaced by the rename, never written into.
  if (auto renamed = platform.rename_replace(fresh, old_program); !renamed.ok()) {
    (void)remove_if_there(fresh);
    return failed(renamed.error());
  }
  if (auto synced = platform.sync_dir(config_.executable.parent_path()); !synced.ok()) return failed(synced.error());
  return Status<CoreError>::success();
}

void SelfUpdateState::put_back_running_program() {
  platform::Platform& platform = platform::current();
  if (auto renamed = platform.rename_replace(old_program_for(config_.executable), config_.executable); !renamed.ok()) {
    log::error(kLogTarget, core_error_from_io("remise en place du programme", renamed.error()).message);
    return;
  }
  if (auto synced = platform.sync_dir(config_.executable.parent_path()); !synced.ok()) {
    log::warn(kLogTarget, core_error_from_io("synchronisation du dossier du programme", synced.error()).message);
  }
  // The running program is back: nothing is on trial.
  if (auto ended = remove_trial_record(config_.executable); !ended.ok()) log::warn(kLogTarget, ended.error().message);
}

nlohmann::json updater_status_json(const std::string& current_version, const UpdaterStatus& status) {
  nlohmann::json snapshot = nlohmann::json::object();
  snapshot["blocked_reason"] = text_or_null(status.blocked_reason);
  snapshot["current_version"] = current_version;
  snapshot["error"] = text_or_null(status.error);
  snapshot["notes"] = text_or_null(status.notes);
  snapshot["progress"] =
      status.progress && std::isfinite(*status.progress) ? nlohmann::json(*status.progress) : nlohmann::json(nullptr);
  snapshot["state"] = status.state;
  snapshot["version"] = text_or_null(status.version);
  return snapshot;
}

nlohmann::json updater_status_json(const SelfUpdateState& state) {
  return updater_status_json(state.current_version(), state.status());
}

UpdateLoop::UpdateLoop(std::shared_ptr<SelfUpdateState> state, std::chrono::milliseconds first_delay,
                       std::chrono::milliseconds interval)
    : state_(std::move(state)) {
  thread_ = std::thread([this, first_delay, interval] { run(first_delay, interval); });
}

UpdateLoop::~UpdateLoop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool UpdateLoop::wait_stopped(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  return wake_.wait_for(lock, delay, [this] { return stop_; });
}

void UpdateLoop::run(std::chrono::milliseconds first_delay, std::chrono::milliseconds interval) {
  if (wait_stopped(first_delay)) return;
  for (;;) {
    if (state_) state_->run_update_check();
    if (wait_stopped(interval)) return;
  }
}

}  // namespace qm::updater
