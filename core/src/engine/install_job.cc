#include "engine/install_job.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "archive/archive_file.h"
#include "archive/extract.h"
#include "archive/zip.h"
#include "engine/download.h"
#include "engine/engine.h"
#include "engine/game_folder_mounts.h"
#include "engine/install_journal.h"
#include "engine/install_records.h"
#include "engine/player_files.h"
#include "engine/progress.h"
#include "engine/release_proof.h"
#include "engine/tasks.h"
#include "engine/waiting_journal.h"
#include "fsutil/fsutil.h"
#include "ids/ids.h"
#include "log/log.h"
#include "release/exe_check.h"
#include "telemetry/telemetry.h"

namespace qm {

namespace {

constexpr std::string_view kLogTarget = "quelmoria_core::engine";
// Room kept free beyond the unpacked size: U + U/20 + 64 MiB.
constexpr std::uint64_t kInstallSpareBytes = 64ull * 1024 * 1024;
constexpr std::string_view kReadGameFolder = "lecture du dossier du jeu";

// What the job copies out of the engine state before it starts (one short lock).
struct JobInputs {
  std::optional<CatalogRelease> release;
  Path root;
  std::optional<Path> recorded_root;  // the library the game's folder is recorded in
  AcceptedRevisions accepted;
  std::uint64_t task_bytes_done = 0;
};

JobInputs read_inputs(Engine& engine, const std::string& game_id) {
  EngineLock lock = engine.lock();
  EngineState& state = lock.state();
  JobInputs in;
  if (state.catalog) {
    auto found = state.catalog->releases.find(game_id);
    if (found != state.catalog->releases.end()) in.release = found->second;
  }
  in.root = library_root(state, engine.config());
  in.recorded_root = recorded_library_root(state, game_id);
  if (auto security = state.library.security.find(game_id); security != state.library.security.end()) {
    in.accepted.max_revision = security->second.max_revision;
    in.accepted.max_revision_sha256 = security->second.max_revision_sha256;
    in.accepted.revoked = security->second.revoked;
  }
  if (const Task* task = state.find_task(game_id)) in.task_bytes_done = task->bytes_done;
  return in;
}

// The task follows the release the job actually installs (tasks.json is saved by the next
// phase change).
void follow_release(Engine& engine, const std::string& game_id, const CatalogRelease& release) {
  EngineLock lock = engine.lock();
  Task* task = lock.state().find_task(game_id);
  if (task != nullptr && task->release_id != release.release_id) {
    task->release_id = release.release_id;
    task->version = release.version;
  }
}

bool game_is_running(Engine& engine, const std::string& game_id) {
  EngineLock lock = engine.lock();
  return lock.state().running.contains(game_id);
}

std::optional<std::string> last_played_at(Engine& engine, const std::string& game_id) {
  EngineLock lock = engine.lock();
  const auto& games = lock.state().library.games;
  auto found = games.find(game_id);
  return found == games.end() ? std::nullopt : found->second.last_played_at;
}

// Creates the library's working folders, one level each, beneath a root already required in
// place: never the root or its parents, which would make a library again where a drive that
// is not connected left its mount point. Then flushes the folders holding them: a folder made
// here must not vanish in a power loss after a game was recorded inside it.
IoStatus create_dirs(std::initializer_list<Path> dirs) {
  for (const Path& dir : dirs) {
    if (IoStatus made = create_library_folder(dir); !made.ok()) return made;
  }
  for (const Path& dir : dirs) (void)platform::current().sync_dir(dir.parent_path());
  return IoStatus::success();
}

// The steps of one run. Every early return leaves the disk as the failure table of the job
// says: the previous version in place, the staging folder gone, the journal gone (or kept
// when only it can bring the previous version back).
class InstallJob {
 public:
  InstallJob(const EngineHandle& engine, const std::string& game_id, const ControlByte& control)
      : engine_(*engine), game_id_(game_id), control_(control) {}

  JobOutcome run() {
    JobInputs in = read_inputs(engine_, game_id_);
    if (!in.release) return failed(ErrorCode::Server, "cette version n'est plus proposée");
    const CatalogRelease& release = *in.release;
    root_ = in.root;
    // An installed game is updated where it is: after the library folder was changed without
    // moving the games, its folder, staging and trash stay in the library that holds it.
    // Downloads stay with the library in effect, where a cancel looks for them.
    games_root_ = in.recorded_root ? *in.recorded_root : root_;
    recorded_ = in.recorded_root.has_value();
    follow_release(engine_, game_id_, release);
    // A journal of this game that still waits is settled (or refuses the job) before anything
    // is downloaded: this job's own journal would replace it.
    if (Status<CoreError> settled = settle_waiting_journal(engine_, game_id_); !settled.ok()) {
      return JobOutcome::failed(settled.error());
    }

    const EngineConfig& config = engine_.config();
    auto proven = prove_release(release, in.accepted, config.release_keys, config.launcher_version);
    if (!proven.ok()) return JobOutcome::failed(proven.error());
    manifest_ = std::move(proven).value();

    // Both libraries must be where they were made (a drive not connected is its own error,
    // with nothing written anywhere), before anything is sent or downloaded.
    for (const Path& library : {root_, games_root_}) {
      if (auto there = require_library_root(library, config.data_dir); !there.ok()) {
        return JobOutcome::failed(there.error());
      }
    }
    // Both stay this engine's until the job ends: another launcher's start-up would empty
    // the staging folder under the extraction or the carry.
    for (const Path& library : {root_, games_root_}) {
      Result<RootLease> lease = engine_.root_locks().hold(library);
      if (!lease.ok()) return JobOutcome::failed(lease.error());
      leases_.push_back(std::move(lease).value());
    }
    if (auto own = refuse_foreign_folder(); own) return *own;
    // A volume mounted in the game's folder would go to the trash with it: refused before
    // the download, and again just before the swap (it may be mounted meanwhile).
    if (auto clear = refuse_volume_inside(join_name(games_dir(games_root_), game_id_), kReadGameFolder); !clear.ok()) {
      return JobOutcome::failed(clear.error());
    }
    if (in.task_bytes_done == 0) {
      send_telemetry(config.service_base, engine_.transport(), kTelemetryDownloadStarted, game_id_,
                     manifest_.release_id, std::nullopt, std::nullopt);
    }
    if (auto made = create_dirs(
            {downloads_dir(root_), games_dir(games_root_), staging_dir(games_root_), trash_dir(games_root_)});
        !made.ok()) {
      return io_failed("création des dossiers de la bibliothèque", made.error());
    }

    auto downloaded = download_archive(
        engine_, control_,
        DownloadRequest{game_id_, root_, manifest_.release_id, manifest_.archive_size, release.download_url});
    if (!downloaded.ok()) return JobOutcome::failed(downloaded.error());
    if (downloaded.value() == DownloadEnd::Stopped) {
      return cancel_requested(control_) ? JobOutcome::cancelled() : JobOutcome::paused();
    }

    if (auto verified = verify_archive(); verified) return *verified;
    if (auto installed = extract_and_check(); installed) return *installed;
    if (auto waited = wait_for_game(); waited) return *waited;
    return swap_and_record(release);
  }

 private:
  JobOutcome failed(ErrorCode code, std::string_view message) {
    return JobOutcome::failed(core_error_new(code, message));
  }
  JobOutcome io_failed(std::string_view context, const IoError& error) {
    return JobOutcome::failed(core_error_from_io(context, error));
  }
  Path partial() const { return partial_archive_path(root_, manifest_.release_id); }
  void drop_partial() const { remove_partial_download(root_, manifest_.release_id); }
  void drop_staging() const { (void)remove_tree(job_staging_); }

  // The archive's digest against the signed one.
  std::optional<JobOutcome> verify_archive() {
    set_task_phase(engine_, game_id_, TaskPhase::Verifying, manifest_.archive_size, manifest_.archive_size);
    auto digest = sha256_file(partial(), control_);
    if (std::holds_alternative<HashCancelled>(digest)) return JobOutcome::cancelled();
    if (auto* error = std::get_if<IoError>(&digest)) return io_failed("lecture de l'archive", *error);
    if (hex_lower(std::get<Sha256Digest>(digest)) != manifest_.archive_sha256) {
      drop_partial();
      return failed(ErrorCode::HashMismatch, "l'archive téléchargée ne correspond pas à son empreinte signée");
    }
    return std::nullopt;
  }

  // ZIP checks, room, extraction into this job's staging folder, executable check.
  std::optional<JobOutcome> extract_and_check() {
    set_task_phase(engine_, game_id_, TaskPhase::Installing, 0, manifest_.unpacked_size);
    auto opened = open_archive_file(partial());
    if (!opened.ok()) return io_failed("ouverture de l'archive", opened.error());
    std::unique_ptr<ArchiveFile> archive = std::move(opened).value();
    auto listing = check_archive_matches_manifest(read_zip_directory(*archive), manifest_.executable,
                                                  manifest_.unpacked_size, manifest_.file_count);
    if (!listing.ok()) {
      archive.reset();
      drop_partial();
      return JobOutcome::failed(listing.error());
    }

    const std::uint64_t unpacked = manifest_.unpacked_size;
    if (auto free = free_space(games_dir(games_root_)); free && *free < unpacked + unpacked / 20 + kInstallSpareBytes) {
      return failed(ErrorCode::DiskSpace, "espace disque insuffisant pour installer le jeu");
    }

    job_staging_ = join_name(staging_dir(games_root_), job_folder_name(game_id_, engine_.config().data_dir));
    if (auto made = platform::current().create_dir(job_staging_); !made.ok()) {
      return io_failed("dossier provisoire", made.error());
    }

    ExtractionProgress progress;
    progress.last_report = ExtractionProgress::Clock::now();
    progress.total = unpacked;
    progress.control = &control_;
    progress.report = [this](std::uint64_t done, std::uint64_t total) {
      report_progress(engine_, game_id_, done, total, std::nullopt);
    };
    ExtractionOutcome extracted = extract_archive(*archive, listing.value(), job_staging_, progress);
    archive.reset();
    if (std::holds_alternative<ExtractionCancelled>(extracted)) {
      drop_staging();
      return JobOutcome::cancelled();
    }
    if (auto* error = std::get_if<CoreError>(&extracted)) {
      drop_staging();
      if (error->code == ErrorCode::ArchiveUnsafe || error->code == ErrorCode::ArchiveCorrupt) drop_partial();
      return JobOutcome::failed(std::move(*error));
    }
    files_ = std::get<std::vector<ExtractedFile>>(std::move(extracted));

    if (auto exe = check_game_executable(job_staging_, manifest_.executable); !exe.ok()) {
      drop_staging();
      return JobOutcome::failed(exe.error());
    }
    return std::nullopt;
  }

  // A game folder this data folder does not record is not this launcher's (another launcher
  // sharing the library made it, or it is a leftover): it is never carried from, set aside or
  // replaced. A folder this launcher's own journal named was settled before the job began.
  // Checked before the download and again just before the swap.
  std::optional<JobOutcome> refuse_foreign_folder() const {
    const Path target = join_name(games_dir(games_root_), game_id_);
    // (Anything else in its place, a file or a link, is refused by the swap as it always was.)
    if (recorded_ || !is_plain_dir(target)) return std::nullopt;
    return JobOutcome::failed(foreign_game_folder_error(target));
  }

  // The swap must not pull a folder from under a running game. A pause does not end the
  // wait (the archive is complete and extracted); a cancel does.
  std::optional<JobOutcome> wait_for_game() {
    while (game_is_running(engine_, game_id_)) {
      if (cancel_requested(control_)) {
        drop_staging();
        return JobOutcome::cancelled();
      }
      std::this_thread::sleep_for(engine_.tuning().game_running_poll);
    }
    return std::nullopt;
  }

  JobOutcome swap_and_record(const CatalogRelease& release) {
    platform::Platform& os = platform::current();
    const EngineConfig& config = engine_.config();
    const Path target = join_name(games_dir(games_root_), game_id_);
    const Path trash = join_name(trash_dir(games_root_), job_folder_name(game_id_, config.data_dir));
    const Path journal = journal_file(config.data_dir, game_id_);

    const Path record = install_record_file(config.data_dir, game_id_);
    const std::optional<std::string> previous_record = read_previous_record(record);
    // The journal carries what the opening needs to settle a crash from the disk alone: the
    // release being installed (library.json naming it means the new folder won) and the
    // previous record (put back with the previous folder).
    InstallJournal swap{std::string(kJournalStageSwap), target,      trash, job_staging_,
                        manifest_.release_id,           std::nullopt};
    swap.previous_record.emplace(std::nullopt);
    if (previous_record) {
      JsonParseResult parsed = parse_json(*previous_record);
      if (auto* value = std::get_if<JsonValue>(&parsed); value != nullptr && value->is_object()) {
        swap.previous_record.emplace(std::move(*value));
      } else {
        swap.previous_record.reset();  // unknown: leave whatever record there is alone
      }
    }
    if (auto own = refuse_foreign_folder(); own) {
      drop_staging();
      return *own;
    }
    if (auto clear = refuse_volume_inside(target, kReadGameFolder); !clear.ok()) {
      drop_staging();
      return JobOutcome::failed(clear.error());
    }
    if (auto carried = carry_player_files_from(target, swap.previous_record); carried) return *carried;
    if (auto whole = check_staged_files(); whole) return *whole;
    if (auto written = save_json(journal, swap_record(swap)); !written.ok()) {
      drop_staging();
      return JobOutcome::failed(written.error());
    }

    const bool had_previous = exists_no_follow(target);
    if (had_previous) {
      if (!is_plain_dir(target)) {
        drop_staging();
        (void)remove_install_journal(journal);
        return failed(ErrorCode::InvalidPath, "le dossier du jeu n'est pas un dossier ordinaire");
      }
      if (auto aside = os.rename_noreplace(target, trash); !aside.ok()) {
        drop_staging();
        (void)remove_install_journal(journal);
        return io_failed("mise de côté de la version précédente (un fichier du jeu est peut-être ouvert)",
                         aside.error());
      }
    }

    if (auto placed = os.rename_noreplace(job_staging_, target); !placed.ok()) {
      const bool restored = !had_previous || os.rename_noreplace(trash, target).ok();
      drop_staging();
      // A previous version that could not be put back stays in the trash: the journal is then
      // the only way to it, and the next opening replays it.
      if (restored) (void)remove_install_journal(journal);
      return io_failed("mise en place de la nouvelle version", placed.error());
    }
    // Both renames are on disk before anything records the new version.
    (void)os.sync_dir(games_dir(games_root_));
    if (had_previous) (void)os.sync_dir(trash_dir(games_root_));

    InstalledGame game;
    game.game_id = game_id_;
    game.release_id = manifest_.release_id;
    game.version = manifest_.version;
    game.revision = manifest_.revision;
    game.install_dir = target;
    for (const ExtractedFile& file : files_) game.size_bytes += file.size;
    game.installed_at = format_utc(unix_now());
    game.last_played_at = last_played_at(engine_, game_id_);
    game.manifest = release.manifest;
    game.signature = release.signature;
    game.key_id = release.key_id;
    game.archive_sha256 = manifest_.archive_sha256;

    Status<CoreError> recorded =
        record_installed_game(engine_, save_json(record, install_record_json(manifest_.release_id, files_)),
                              std::move(game), manifest_.revision, manifest_.archive_sha256, games_root_);
    if (!recorded.ok()) {
      (void)remove_tree(target);
      const bool restored = !had_previous || os.rename_noreplace(trash, target).ok();
      if (restored) {
        (void)remove_install_journal(journal);
        restore_previous_record(record, previous_record);
      }
      return JobOutcome::failed(recorded.error());
    }

    swap.stage = std::string(kJournalStageRecorded);
    (void)save_json(journal, swap_record(swap));
    (void)remove_tree(trash);
    (void)remove_install_journal(journal);
    drop_partial();
    log::info(kLogTarget, "jeu installé : " + game_id_ + " " + manifest_.version + " (révision " +
                              std::to_string(manifest_.revision) + ")");
    return JobOutcome::done(manifest_.archive_size);
  }

  // The files the game wrote into its previous folder go into the new one before the swap
  // (player_files.h). `previous_record`: the previous installed-file record as the journal
  // holds it (unknown, none, or its value); without a usable one every file counts as the
  // player's unless the new release uses its path. A failure gives the update up with the
  // previous version untouched: losing a save is worse than a late update.
  std::optional<JobOutcome> carry_player_files_from(const Path& target,
                                                    const std::optional<std::optional<JsonValue>>& previous_record) {
    if (!is_plain_dir(target)) return std::nullopt;  // nothing to carry (or the swap refuses it)
    std::optional<ShippedFiles> shipped;
    if (previous_record && *previous_record) shipped = recorded_files(**previous_record);
    if (auto carried = carry_player_files(target, job_staging_, shipped, files_); !carried.ok()) {
      drop_staging();
      return io_failed("reprise des fichiers écrits par le jeu", carried.error());
    }
    return std::nullopt;
  }

  // The staged folder still holds every file the extraction wrote, at its size, just before
  // it takes the game's place: nothing that went wrong meanwhile (a file removed by another
  // program, a drive that dropped writes) may be recorded as installed. The previous version
  // and the player's files stay.
  std::optional<JobOutcome> check_staged_files() {
    platform::Platform& os = platform::current();
    for (const ExtractedFile& file : files_) {
      auto info = os.symlink_metadata(join_name(job_staging_, file.name));
      if (info.ok() && info.value().type == platform::FileType::File && info.value().size == file.size) continue;
      drop_staging();
      return failed(ErrorCode::Io,
                    "mise en place de la nouvelle version : fichier extrait manquant ou modifié : " + file.name);
    }
    return std::nullopt;
  }

  // The installed-file record describes the folder in place: when the new version cannot be
  // recorded and the previous one comes back, so does the previous record.
  static std::optional<std::string> read_previous_record(const Path& record) {
    auto file = platform::current().open_for_read(record);
    if (!file.ok()) return std::nullopt;
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
      auto n = file.value()->read(buffer, sizeof buffer);
      if (!n.ok()) return std::nullopt;
      if (n.value() == 0) return bytes;
      bytes.append(buffer, n.value());
    }
  }
  static void restore_previous_record(const Path& record, const std::optional<std::string>& previous) {
    for (const Path& file : {record, path_with_suffix(record, ".bak")}) {
      if (previous) {
        (void)write_atomic(file, *previous);
      } else {
        (void)platform::current().remove_file(file);
      }
    }
  }

  Engine& engine_;
  const std::string game_id_;
  const ControlByte& control_;
  Path root_;              // the library in effect: downloads
  Path games_root_;        // the library holding the game's folder, staging and trash
  bool recorded_ = false;  // library.json records the game's folder in games_root_
  ReleaseManifest manifest_;
  Path job_staging_;
  std::vector<ExtractedFile> files_;
  std::vector<RootLease> leases_;  // the libraries this job works in, held until it ends
};

}  // namespace

JobOutcome run_install_job(const std::shared_ptr<Engine>& engine, const std::string& game_id, const std::string& kind,
                           const std::shared_ptr<ControlByte>& control) {
  (void)kind;  // the three kinds run the same steps
  // Without a runner entry nobody could pause or cancel the job: it behaves as cancelled.
  static const ControlByte kCancelled{static_cast<std::uint8_t>(JobControlValue::Cancel)};
  const ControlByte& steering = control ? *control : kCancelled;
  return InstallJob(engine, game_id, steering).run();
}

}  // namespace qm
