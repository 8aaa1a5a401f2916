#include "engine/download.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/progress.h"
#include "engine/tasks.h"
#include "ids/ids.h"
#include "json/json.h"
#include "net/net_headers.h"
#include "platform/platform.h"

namespace qm {

namespace {

// The side file is a few dozen bytes; anything much larger is not ours and is not read.
constexpr std::size_t kSideFileMaxBytes = 64 * 1024;
constexpr std::string_view kDownloadFileContext = "fichier de téléchargement";
// Attempts after the first; their waits are EngineTuning::download_retry_waits, the last one
// repeating.
constexpr std::size_t kDownloadMaxRetries = 5;

// The length of the partial archive, 0 when it cannot be examined or is not a plain file
// (opening it for writing then reports why).
std::uint64_t partial_length(const Path& path) {
  auto info = platform::current().symlink_metadata(path);
  if (!info.ok() || info.value().type != platform::FileType::File) return 0;
  return info.value().size;
}

// The "etag" string of the side file; nothing when the file is missing, too large, not JSON,
// has no string "etag", or holds a value that may not go into a request header.
std::optional<std::string> read_side_file_etag(const Path& path) {
  auto file = platform::current().open_for_read(path);
  if (!file.ok()) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  for (;;) {
    auto n = file.value()->read(buffer, sizeof buffer);
    if (!n.ok()) return std::nullopt;
    if (n.value() == 0) break;
    bytes.append(buffer, n.value());
    if (bytes.size() > kSideFileMaxBytes) return std::nullopt;
  }
  auto parsed = parse_json_bytes(bytes);
  if (!std::holds_alternative<JsonValue>(parsed)) return std::nullopt;
  auto etag = json_get_opt_string(std::get<JsonValue>(parsed), "etag");
  if (!etag || !is_safe_header_value(*etag)) return std::nullopt;
  return etag;
}

void write_side_file(const Path& path, const std::optional<std::string>& etag, std::uint64_t size) {
  JsonValue side = json_object(
      {{"etag", etag ? JsonValue::string(*etag) : JsonValue::null()}, {"size", JsonValue::unsigned_int(size)}});
  // Into "Downloads" as it is: a folder gone with its drive meanwhile is not made again on the
  // system disk. A lost side file only costs a restart.
  (void)write_atomic_in_place(path, json_to_string(side));
}

CoreError server_error(std::string_view message) { return core_error_new(ErrorCode::Server, message); }

// What one attempt shares with the transport's two callbacks.
class Attempt {
 public:
  Attempt(Engine& engine, const ControlByte& control, const DownloadRequest& request, const Path& side_file,
          platform::WritableFile& file, std::uint64_t offset)
      : engine_(engine),
        control_(control),
        request_(request),
        side_file_(side_file),
        file_(file),
        offset_(offset),
        count_(offset),
        sampler_(engine.monotonic_now(), offset, engine.tuning().speed_sample_window) {}

  Status<CoreError> on_download_response(const DownloadResponseInfo& info) {
    if (info.status == 200) {
      // The whole archive comes again (first request, or the archive changed under If-Range).
      if (auto cut = file_.resize(0); !cut.ok()) return core_error_from_io(kDownloadFileContext, cut.error());
      count_ = 0;
      sampler_ = SpeedSampler(engine_.monotonic_now(), 0, engine_.tuning().speed_sample_window);
    } else if (info.status == 206 && info.range_start == offset_) {
      // The rest, from exactly where the partial archive ends.
    } else if (info.status == 404 || info.status == 410) {
      return server_error("l'archive n'est plus disponible sur le serveur");
    } else {
      return server_error("réponse inattendue du serveur (" + std::to_string(info.status) + ")");
    }
    write_side_file(side_file_, info.etag, request_.expected_size);
    return {};
  }

  Result<bool, CoreError> on_download_chunk(std::string_view bytes) {
    if (bytes.size() > request_.expected_size - count_) {
      return core_error_new(ErrorCode::HashMismatch, "l'archive reçue dépasse la taille annoncée");
    }
    if (auto written = file_.write(bytes); !written.ok()) {
      if (is_disk_full(written.error())) {
        return core_error_new(ErrorCode::DiskSpace, "disque plein pendant le téléchargement");
      }
      return core_error_from_io("écriture du téléchargement", written.error());
    }
    count_ += bytes.size();
    const std::optional<double> sample = sampler_.sample(engine_.monotonic_now(), count_);
    report_progress(engine_, request_.game_id, count_, request_.expected_size, sample);
    return !should_stop();
  }

  // Asked after every chunk and, by the transport, while nothing arrives: a pause or a cancel
  // ends the transfer within the transport's stop-check interval, whatever the server does.
  bool should_stop() {
    if (read_control(control_) == JobControlValue::Run) return false;
    stopped_ = true;
    return true;
  }

  std::uint64_t count() const { return count_; }
  bool stopped() const { return stopped_; }

 private:
  Engine& engine_;
  const ControlByte& control_;
  const DownloadRequest& request_;
  const Path& side_file_;
  platform::WritableFile& file_;
  const std::uint64_t offset_;
  std::uint64_t count_;
  SpeedSampler sampler_;
  bool stopped_ = false;
};

// Waits before retry number `retry` (1-based), slice by slice; false when the control byte
// asked to stop before a slice.
bool wait_before_retry(const EngineTuning& tuning, const ControlByte& control, std::size_t retry) {
  const auto& waits = tuning.download_retry_waits;
  const auto wait = waits.empty() ? std::chrono::milliseconds(0) : waits[std::min(retry, waits.size()) - 1];
  const auto slice = std::max(tuning.retry_wait_slice, std::chrono::milliseconds(1));
  for (auto left = wait; left > std::chrono::milliseconds(0); left -= slice) {
    if (read_control(control) != JobControlValue::Run) return false;
    std::this_thread::sleep_for(std::min(slice, left));
  }
  return true;
}

// Where the next attempt starts, and the entity tag that guards it. A partial archive of the
// full size needs no tag: nothing more is asked for, and the digest check decides whether its
// bytes are the signed ones. One longer than the archive, or without a usable tag, starts
// over from 0.
struct ResumePoint {
  std::uint64_t offset = 0;
  std::optional<std::string> etag;
};

ResumePoint resume_point(const Path& partial, const Path& side_file, std::uint64_t expected_size) {
  const std::uint64_t length = partial_length(partial);
  if (length == expected_size) return {length, std::nullopt};
  std::optional<std::string> etag = length > 0 ? read_side_file_etag(side_file) : std::nullopt;
  if (length > expected_size || !etag) return {0, std::nullopt};
  return {length, std::move(etag)};
}

}  // namespace

Path downloads_dir(const Path& root) { return root / std::string(kDownloadsFolderName); }

std::uint64_t resumable_download_bytes(const Path& root, std::string_view release_id, std::uint64_t expected_size) {
  if (!is_valid_release_id(release_id)) return 0;
  return resume_point(partial_archive_path(root, release_id), partial_side_file_path(root, release_id), expected_size)
      .offset;
}

Path partial_archive_path(const Path& root, std::string_view release_id) {
  return join_name(downloads_dir(root), std::string(release_id) + ".zip.part");
}

Path partial_side_file_path(const Path& root, std::string_view release_id) {
  return join_name(downloads_dir(root), std::string(release_id) + ".zip.meta");
}

Result<DownloadEnd> download_archive(Engine& engine, const ControlByte& control, const DownloadRequest& request) {
  const Path partial = partial_archive_path(request.root, request.release_id);
  const Path side_file = partial_side_file_path(request.root, request.release_id);
  std::size_t retries = 0;
  for (;;) {
    const ResumePoint from = resume_point(partial, side_file, request.expected_size);
    if (from.offset == request.expected_size) return DownloadEnd::Complete;
    const std::uint64_t offset = from.offset;
    const std::optional<std::string>& etag = from.etag;

    // Only what is still to come needs room, plus a margin.
    if (auto free = free_space(downloads_dir(request.root));
        free && *free < request.expected_size - offset + kDownloadSpareBytes) {
      return core_error_new(ErrorCode::DiskSpace, "espace disque insuffisant pour télécharger le jeu");
    }
    set_task_phase(engine, request.game_id, TaskPhase::Downloading, offset, request.expected_size);

    auto opened = platform::current().open_for_resume(partial);
    if (!opened.ok()) return core_error_from_io(kDownloadFileContext, opened.error());
    std::unique_ptr<platform::WritableFile> file = std::move(opened).value();
    if (auto cut = file->resize(offset); !cut.ok()) return core_error_from_io(kDownloadFileContext, cut.error());

    Attempt attempt(engine, control, request, side_file, *file, offset);
    Status<CoreError> transferred = engine.transport()->download(
        request.url, offset, offset > 0 && etag ? std::optional<std::string_view>(*etag) : std::nullopt,
        [&](const DownloadResponseInfo& info) { return attempt.on_download_response(info); },
        [&](std::string_view bytes) { return attempt.on_download_chunk(bytes); },
        [&] { return attempt.should_stop(); });
    // What was received is kept for the next attempt; the digest check catches any loss.
    (void)file->sync();
    (void)file->close();
    file.reset();

    if (transferred.ok()) {
      if (attempt.stopped()) return DownloadEnd::Stopped;
      if (attempt.count() == request.expected_size) return DownloadEnd::Complete;
    } else if (transferred.error().code == ErrorCode::HashMismatch) {
      remove_partial_download(request.root, request.release_id);
      return transferred.error();
    } else if (transferred.error().code != ErrorCode::Network) {
      return transferred.error();
    }
    // A short body or a broken connection: retry after a wait.
    if (retries >= kDownloadMaxRetries) {
      return core_error_new(ErrorCode::Network, "la connexion a été interrompue à plusieurs reprises");
    }
    ++retries;
    if (!wait_before_retry(engine.tuning(), control, retries)) return DownloadEnd::Stopped;
  }
}

void remove_partial_download(const Path& root, std::string_view release_id) {
  if (!is_valid_release_id(release_id)) return;
  (void)platform::current().remove_file(partial_side_file_path(root, release_id));
  (void)platform::current().remove_file(partial_archive_path(root, release_id));
}

}  // namespace qm
