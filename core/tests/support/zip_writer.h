// A ZIP writer for test fixtures, with a knob for every header field the reader looks at:
// stored or DEFLATE data (zlib), forced ZIP64 (per entry and for the end records), data
// descriptors, extra fields, Unix modes (symbolic links, folders), general-purpose flags,
// lying CRCs and sizes, local headers that disagree with the central directory, entries that
// share or overlap data, bytes before the first entry or after the end record, comments, and
// overrides of every end-record field.
//
// Left at their defaults the knobs give a plain, valid archive that Info-ZIP's unzip accepts.
// Archives are built in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::testing {

inline constexpr std::uint32_t kUnixRegularFile = 0100644;
inline constexpr std::uint32_t kUnixDirectory = 040755;
inline constexpr std::uint32_t kUnixSymlink = 0120777;
inline constexpr std::uint8_t kHostMsDos = 0;
inline constexpr std::uint8_t kHostUnix = 3;

struct ZipFixtureEntry {
  std::string name;          // raw name bytes, in both headers unless local_name is set
  std::string data;          // the unpacked content
  std::uint16_t method = 0;  // 0 stored, 8 DEFLATE; other methods store `data` as is
  // Written verbatim as the entry's data instead of `data` stored or deflated (sizes and CRC
  // still default to those of `data` and of these bytes).
  std::optional<std::string> compressed;
  int deflate_level = 6;

  // General-purpose flags; by default bit 11 (UTF-8) when the name has a byte >= 0x80, and
  // bit 3 when data_descriptor is set.
  std::optional<std::uint16_t> flags;
  std::optional<std::uint16_t> local_flags;  // default: the central flags
  std::optional<std::uint16_t> local_method;
  std::optional<std::string> local_name;

  // Declared values (both headers, unless the local_* knob is set); default: the truth.
  std::optional<std::uint32_t> crc32;
  std::optional<std::uint64_t> compressed_size;
  std::optional<std::uint64_t> uncompressed_size;
  std::optional<std::uint32_t> local_crc32;
  std::optional<std::uint64_t> local_compressed_size;
  std::optional<std::uint64_t> local_uncompressed_size;

  // Sizes and local-header position as 0xFFFFFFFF markers with a ZIP64 extra field (central:
  // uncompressed, compressed, offset; local: uncompressed, compressed).
  bool zip64 = false;
  // Bit 3: the local header carries 0 for CRC and sizes; a descriptor follows the data.
  bool data_descriptor = false;
  bool descriptor_signature = true;

  std::uint8_t host_system = kHostMsDos;  // upper byte of "version made by"
  std::uint32_t external_attributes = 0;  // unix_attributes(mode) for Unix modes
  std::string central_extra;              // appended raw extra fields (zip_extra_field)
  std::string local_extra;
  std::string comment;
  std::uint16_t disk_start = 0;

  // The central record points at `local_header_offset` instead of this entry's own header.
  std::optional<std::uint64_t> local_header_offset;
  // No local header or data of its own: the central record points at that earlier entry's.
  std::optional<std::size_t> reuse_local_of;
  // Bytes written just before this entry's local header (gaps, garbage).
  std::string gap_before;
};

struct ZipFixture {
  std::vector<ZipFixtureEntry> entries;
  std::string prefix;            // bytes before the first local header
  std::string before_directory;  // bytes between the last entry and the central directory
  std::string directory_tail;    // bytes appended inside the central directory (counted in its size)
  std::string comment;           // the archive comment
  std::string trailing;          // bytes after the end record

  // ZIP64 end record and locator; the end record then holds markers unless told otherwise.
  bool zip64 = false;
  bool zip64_markers_in_end = true;

  // End-record overrides (default: the truth, or markers under zip64).
  std::optional<std::uint16_t> end_this_disk;
  std::optional<std::uint16_t> end_directory_disk;
  std::optional<std::uint16_t> end_entries_here;
  std::optional<std::uint16_t> end_entries_total;
  std::optional<std::uint32_t> end_directory_size;
  std::optional<std::uint32_t> end_directory_offset;
  std::optional<std::uint16_t> end_comment_length;

  // ZIP64 end record and locator overrides.
  std::optional<std::uint64_t> zip64_record_size;
  std::optional<std::uint32_t> zip64_this_disk;
  std::optional<std::uint32_t> zip64_directory_disk;
  std::optional<std::uint64_t> zip64_entries_here;
  std::optional<std::uint64_t> zip64_entries_total;
  std::optional<std::uint64_t> zip64_directory_size;
  std::optional<std::uint64_t> zip64_directory_offset;
  std::optional<std::uint32_t> locator_disk;
  std::optional<std::uint64_t> locator_record_offset;
  std::optional<std::uint32_t> locator_total_disks;
};

// A plain file entry (stored or DEFLATE) and a folder entry ("name/").
ZipFixtureEntry zip_file(std::string name, std::string data, std::uint16_t method = 8);
ZipFixtureEntry zip_dir(std::string name);

// The archive's bytes.
std::string build_zip(const ZipFixture& fixture);
// Builds and writes it to `path`.
void write_zip(const std::filesystem::path& path, const ZipFixture& fixture);

// One extra field: id, data size, data.
std::string zip_extra_field(std::uint16_t id, std::string_view data);
// Raw DEFLATE (no zlib or gzip wrapper) at the given level.
std::string deflate_raw(std::string_view data, int level = 6);
std::uint32_t crc32_of(std::string_view data);
inline std::uint32_t unix_attributes(std::uint32_t mode) { return mode << 16; }

// Little-endian appenders, for hand-made records.
void put_u16(std::string& out, std::uint16_t v);
void put_u32(std::string& out, std::uint32_t v);
void put_u64(std::string& out, std::uint64_t v);

}  // namespace qm::testing
