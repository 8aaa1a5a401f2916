// The download stage of the install job: brings a release archive into the library's
// "Downloads" folder as a partial archive that survives pauses, cancels, failures and
// restarts of the program.
//
// On disk, in "<root>/Downloads":
//   "<release id>.zip.part"  the first bytes of the archive, in order; its length is where
//                            the next attempt resumes;
//   "<release id>.zip.meta"  compact JSON {"etag", "size"}, rewritten (atomically, no ".bak")
//                            each time the service answers 200 or 206: the entity tag of the
//                            last accepted response, which guards the next resume.
//
// A resume sends "Range" with "If-Range": a server whose archive changed answers 200 with the
// whole new archive, and the partial archive starts over from byte 0 in the same attempt. A
// 206 whose range does not start where it was asked is refused, never spliced in. A partial
// archive without a usable entity tag (missing, unreadable, or not a safe header value) is
// restarted from 0 for the same reason.
//
// Broken transfers are retried with growing waits (EngineTuning::download_retry_waits), each
// cut into slices (retry_wait_slice) before which the control byte is read, so a pause or a
// cancel takes effect within one slice. During a transfer the control byte is read after
// every received chunk and by the transport's stop check (kStopCheckInterval), so a pause or
// a cancel ends it at once, even while the server drip-feeds or stays silent. A stalled
// transfer (silent for the transport's idle limit, or below its minimum speed) is a network
// error, retried like a broken one.
//
// Runs on the job's thread without the engine lock; takes it only inside set_task_phase and
// report_progress.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "engine/engine.h"
#include "error/error.h"
#include "fsutil/fsutil.h"
#include "fsutil/job_control.h"

namespace qm {

inline constexpr std::string_view kDownloadsFolderName = "Downloads";
// Room kept free on the volume beyond what is still to come.
inline constexpr std::uint64_t kDownloadSpareBytes = 64ull * 1024 * 1024;

Path downloads_dir(const Path& root);                                        // <root>/Downloads
Path partial_archive_path(const Path& root, std::string_view release_id);    // <id>.zip.part
Path partial_side_file_path(const Path& root, std::string_view release_id);  // <id>.zip.meta

enum class DownloadEnd : std::uint8_t {
  Complete,  // the partial archive holds exactly the expected size
  Stopped,   // the control byte asked to stop (pause or cancel); both files stay
};

struct DownloadRequest {
  std::string_view game_id;
  Path root;                        // the library root in effect for the job
  std::string_view release_id;      // the manifest's
  std::uint64_t expected_size = 0;  // the manifest's archive size
  std::string_view url;             // the release's download address
};

// Downloads (or finishes downloading) the archive. Failures, with what stays on disk:
//   disk_space "espace disque insuffisant pour télécharger le jeu"  (files stay)
//   file error "fichier de téléchargement" (open, set length, truncate on a 200)  (stay)
//   server "l'archive n'est plus disponible sur le serveur" (404, 410)  (stay)
//   server "réponse inattendue du serveur (<status>)"  (stay)
//   hash_mismatch "l'archive reçue dépasse la taille annoncée"  (both deleted)
//   disk_space "disque plein pendant le téléchargement", file error "écriture du
//     téléchargement"  (stay)
//   network "la connexion a été interrompue à plusieurs reprises" after the last retry  (stay)
Result<DownloadEnd> download_archive(Engine& engine, const ControlByte& control, const DownloadRequest& request);

// The bytes of the release's partial archive in "<root>/Downloads" that the next attempt would
// keep for an archive of `expected_size` bytes: its length, or 0 when the attempt would start
// over (no partial archive, one longer than the archive, or no usable entity tag).
std::uint64_t resumable_download_bytes(const Path& root, std::string_view release_id, std::uint64_t expected_size);

// Deletes the side file, then the partial archive, of the release in "<root>/Downloads",
// ignoring every error; a release id that is not exactly 26 characters of the release-id
// alphabet deletes nothing (it could name anything).
void remove_partial_download(const Path& root, std::string_view release_id);

}  // namespace qm
