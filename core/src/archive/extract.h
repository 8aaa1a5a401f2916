// The safe extractor: writes an archive that read_zip_directory accepted into an empty
// staging folder.
//
// Folders first (parents before children), then every file, each created new
// (O_CREAT|O_EXCL|O_NOFOLLOW) through the platform's Directory of the staging folder (by
// descriptor on POSIX), walking one segment at a time and never following a link, so nothing is ever written outside
// the staging folder even if links appear in it meanwhile. Each file is decompressed as a stream through fixed buffers
// (64 KiB in, 128 KiB out), counted and compared with its declared size and CRC-32 while its SHA-256 is computed in the
// same pass; no file is read back.
//
// Files are created in listing order on the calling thread and written by up to four writer
// threads side by side (entries are independent, and inflating is the bottleneck). Memory is
// fixed by the number of writers, never by the archive. The archive's read_at is therefore
// called from several threads at once (see archive_file.h).
//
// Before success is returned everything written is flushed to disk (one syncfs of the file
// system holding the staging folder, after each large file's write-back was started as soon
// as it was complete), so a power loss after the caller swaps the staging folder into place
// cannot leave empty or torn files.
//
// On failure or cancel the extractor removes what it created (files, then folders, through
// the same descriptor walk), so a refused archive leaves no partial or unverified file behind;
// only the staging folder itself stays, for the caller to remove. Should a removal fail (an
// I/O error), what remains lies inside the staging folder only, and the caller removes that
// whole tree on any outcome but success.
//
// When several entries are bad, the error reported is the first in listing order, as if the
// entries had been written one after the other: a failure stops only the entries after it,
// the ones before it are finished (or fail first).
//
// `report` is called on the calling thread only. No lock of the caller is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "archive/archive_file.h"
#include "archive/zip.h"
#include "digest/digest.h"
#include "error/error.h"
#include "fsutil/job_control.h"
#include "platform/platform.h"

namespace qm {

struct ExtractedFile {
  std::string name;  // the entry's normalised name ("/" separators)
  std::uint64_t size = 0;
  Sha256Digest sha256{};
  friend bool operator==(const ExtractedFile&, const ExtractedFile&) = default;
};

struct ExtractionProgress {
  using Clock = std::chrono::steady_clock;
  // When progress was last reported; the caller sets it just before the extraction, the
  // extractor moves it. Reports come at most every 250 ms after it.
  Clock::time_point last_report = Clock::now();
  // Called with (bytes written so far over all files, total).
  std::function<void(std::uint64_t done, std::uint64_t total)> report;
  // Bytes the whole extraction will write (the manifest's unpacked size).
  std::uint64_t total = 0;
  // The job's control byte, read with an atomic load after every run of bytes written; 2
  // (cancel) stops the extraction, 1 (pause) does not. Null: never cancelled.
  const ControlByte* control = nullptr;
};

struct ExtractionCancelled {
  friend bool operator==(const ExtractionCancelled&, const ExtractionCancelled&) = default;
};

// Done (one ExtractedFile per file of the listing, in its order), cancelled, or failed.
using ExtractionOutcome = std::variant<std::vector<ExtractedFile>, ExtractionCancelled, CoreError>;

// Extracts `listing` from `archive` into the empty plain folder `staging`.
// Failures (the entry form is "{message} : « {name} »"):
//   archive_unsafe "le dossier provisoire n'est pas un dossier ordinaire" / "... n'est pas vide"
//   archive_unsafe, entry form: "chemin hors du dossier provisoire",
//     "collision de dossiers à l'extraction", "collision de fichiers à l'extraction",
//     "dossier créé remplacé par un lien ou un point de réanalyse",
//     "méthode de compression non admise"
//   archive_corrupt, entry form: "octets en trop après le flux compressé",
//     "flux compressé tronqué", "flux compressé invalide",
//     "plus de données que la taille déclarée", "taille différente de la taille déclarée",
//     "CRC différent du CRC déclaré"
//   archive_corrupt "archive tronquée"; other read failures: file-error mapping with
//     "lecture de l'archive"
//   creating, writing or flushing: file-error mapping with "écriture d'un fichier extrait"
//     (disk_space when the disk is full)
ExtractionOutcome extract_archive(ArchiveFile& archive, const ZipDirectory& listing, const platform::Path& staging,
                                  ExtractionProgress& progress);

// `staging` joined with each "/"-separated segment of `name`; archive_unsafe "chemin hors du
// dossier provisoire" (entry form) unless the result lies strictly inside `staging`.
Result<platform::Path> staged_entry_path(const platform::Path& staging, std::string_view name);

// archive_unsafe "{message} : « {name} »".
CoreError entry_error(std::string_view message, std::string_view name);

// The file-error mapping with the context "écriture d'un fichier extrait".
CoreError extracted_write_error(const IoError& error);

}  // namespace qm
