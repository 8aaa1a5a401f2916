#include "update/updater.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include "fsutil/fsutil.h"
#include "log/log.h"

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

// The new program gets the running one's permission bits, executable by its owner at least.
std::uint32_t installed_mode(const platform::Path& executable) {
  auto info = platform::current().metadata(executable);
  if (!info.ok()) return 0755;
  return (info.value().mode & 0777) | 0100;
}

}  // namespace

platform::Path update_file_for(const platform::Path& executable) { return path_with_suffix(executable, ".update"); }

Status<CoreError> exec_restart(const platform::Path& executable, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::vector<std::string> copies = arguments;
  if (copies.empty()) copies.push_back(executable.string());
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  return core_error_from_io("redémarrage", platform::io_error_from_errno(errno));
}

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
  if (auto removed = remove_file_owned(file); !removed.ok() && removed.error().kind != IoErrorKind::NotFound) {
    log::warn(kLogTarget, core_error_from_io("suppression de la mise à jour", removed.error()).message);
  }
}

void SelfUpdateState::run_update_check() {
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    if (pending_update_) return;
  }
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
  change_status([&](UpdaterStatus& s) {
    s.state = "downloading";
    s.version = offer.version;
    s.notes = offer.notes;
    s.progress = 0.0;
  });

  const platform::Path file = update_file_for(config_.executable);
  std::optional<UpdateSignature> signature;
  auto downloaded = [&]() -> Status<CoreError> {
    auto parsed = parse_update_signature(offer.signature);
    if (!parsed.ok()) return parsed.error();
    signature = std::move(parsed.value());
    // A file signed by another key would be refused after the transfer: refuse it before.
    if (auto same = check_signature_key(*signature, key.value()); !same.ok()) return same;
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
  if (auto mode = platform.set_mode(update.file, installed_mode(config_.executable)); !mode.ok()) {
    return core_error_from_io("préparation de la mise à jour", mode.error());
  }
  // The mode change and the bytes must be on disk before the rename makes them the program.
  auto opened = platform.open_for_resume(update.file);
  if (!opened.ok()) return core_error_from_io("préparation de la mise à jour", opened.error());
  if (auto synced = opened.value()->sync(); !synced.ok()) {
    return core_error_from_io("préparation de la mise à jour", synced.error());
  }
  if (auto closed = opened.value()->close(); !closed.ok()) {
    return core_error_from_io("préparation de la mise à jour", closed.error());
  }
  if (auto renamed = platform.rename_replace(update.file, config_.executable); !renamed.ok()) {
    return core_error_from_io("remplacement du programme", renamed.error());
  }
  // The new program is in place; a failed flush of the folder only risks the old one coming
  // back after a power loss, which is no reason to stay on the old version now.
  if (auto synced = platform.sync_dir(config_.executable.parent_path()); !synced.ok()) {
    log::warn(kLogTarget, core_error_from_io("synchronisation du dossier du programme", synced.error()).message);
  }
  return Status<CoreError>::success();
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
