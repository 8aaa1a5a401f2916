// The ZIP (and ZIP64) directory reader: turns a downloaded release archive into a validated
// listing before a single byte of it is extracted.
//
// It reads only the end records, the central directory and each entry's local header, and
// refuses everything the extractor is not prepared to write: several volumes, encrypted or
// patch entries, methods other than stored (0) and DEFLATE (8), names that break the entry
// name rules (archive/names.h, archive/rules.h), symbolic links and special files,
// inconsistent ZIP64 data, sizes and positions outside the archive, overlapping entries and
// bytes ahead of the first entry. Fixed limits: 20000 entries, a 64 MiB central directory
// (checked before it is allocated) and 32 GiB of unpacked data.
//
// Failures are CoreError values: archive_corrupt, archive_unsafe, or the file-error mapping
// with the context "lecture de l'archive" for a failed read. The reader keeps no state
// between calls and is safe to run on several archives at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_file.h"
#include "error/error.h"

namespace qm {

inline constexpr std::uint64_t kZipMaxEntries = 20000;
inline constexpr std::uint64_t kZipMaxCentralDirectory = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kZipMaxUnpacked = 32ull * 1024 * 1024 * 1024;

inline constexpr std::uint16_t kZipMethodStored = 0;
inline constexpr std::uint16_t kZipMethodDeflate = 8;

// One file of the listing.
struct ZipEntry {
  std::string name;  // normalised: "/" between segments, no trailing "/"
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t data_offset = 0;  // first byte of the entry's data in the archive
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;  // kZipMethodStored or kZipMethodDeflate
  friend bool operator==(const ZipEntry&, const ZipEntry&) = default;
};

struct ZipDirectory {
  // Every folder the archive implies (directory entries and every parent of an entry), each
  // once, in byte order, so a parent always comes before its children.
  std::vector<std::string> directories;
  // The file entries, in central-directory order.
  std::vector<ZipEntry> files;
  // Sum of the files' unpacked sizes; at most kZipMaxUnpacked.
  std::uint64_t total_uncompressed = 0;
};

// Reads and validates the archive's directory. Reads by position only.
Result<ZipDirectory> read_zip_directory(ArchiveFile& archive);

// Compares a listing with the signed manifest's promises: `file_count` files, `unpacked_size`
// bytes unpacked, and a file (not a folder) named exactly `executable`. A failed reading is
// passed through unchanged; on success the same listing comes back.
//   archive_unsafe "nombre de fichiers différent du manifeste ({files} au lieu de {count})"
//   archive_unsafe "taille décompressée différente du manifeste ({total} au lieu de {size})"
//   exe_missing    "l'exécutable du manifeste est absent de l'archive"
Result<ZipDirectory> check_archive_matches_manifest(Result<ZipDirectory> listing, std::string_view executable,
                                                    std::uint64_t unpacked_size, std::uint64_t file_count);

// --- low-level helpers, shared with the extractor ---

// A failure of the low-level reading steps before it becomes a CoreError.
struct ZipError {
  enum class Kind { Corrupt, Unsafe, Io };
  Kind kind = Kind::Corrupt;
  std::string text;  // Corrupt and Unsafe
  IoError io;        // Io

  static ZipError corrupt(std::string_view text) { return ZipError{Kind::Corrupt, std::string(text), {}}; }
  static ZipError unsafe(std::string_view text) { return ZipError{Kind::Unsafe, std::string(text), {}}; }
  static ZipError io_error(IoError error) { return ZipError{Kind::Io, {}, std::move(error)}; }
};

inline ZipError zip_corrupt(std::string_view text) { return ZipError::corrupt(text); }

// Corrupt -> archive_corrupt, Unsafe -> archive_unsafe, Io -> the file-error mapping with the
// context "lecture de l'archive".
CoreError archive_error_to_core(const ZipError& error);

// An unexpected end of file becomes Corrupt "archive tronquée" (the file error is dropped);
// anything else is Io.
ZipError map_archive_read_error(const IoError& error);

// Reads exactly `size` bytes at `offset` into `buffer`; meeting the end of the file first is
// "archive tronquée".
Status<ZipError> read_exact_at(ArchiveFile& archive, std::uint64_t offset, void* buffer, std::size_t size);
// The same into a new buffer.
Result<std::string, ZipError> read_at(ArchiveFile& archive, std::uint64_t offset, std::size_t size);

// Little-endian reads; the caller has checked that the bytes are there.
std::uint16_t le_u16_at(std::string_view bytes, std::size_t pos);
std::uint32_t le_u32_at(std::string_view bytes, std::size_t pos);
std::uint64_t le_u64_at(std::string_view bytes, std::size_t pos);

// The next 8 bytes of a ZIP64 extra field at `cursor`, which moves past them; fewer than 8
// left: Corrupt "champ ZIP64 trop court".
Result<std::uint64_t, ZipError> read_zip64_u64(std::string_view field, std::size_t& cursor);

}  // namespace qm
