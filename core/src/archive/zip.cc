/*
 * Reads a ZIP archive's directory and cross-checks its structures without decompressing any entry.
 * read_zip_directory runs four steps in order: the end records give the directory's bounds, the
 * directory is loaded and split into records, the entry rules and the name tree accept or refuse
 * them, and the local headers are compared with what was accepted. Each step relies on limits set
 * by the earlier ones, so they cannot be reordered. Records view the directory buffer and accepted
 * entries point at records, so both must live until the last step ends. The first failure stops
 * the reading.
 */
#include "archive/zip.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>
#include <utility>
#include <variant>

#include "archive/names.h"
#include "archive/rules.h"
#include "json/text_hash.h"
#include "json/utf8.h"

namespace qm {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kMaxCommentSize = 65535;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndFixedSize = 56;
constexpr std::size_t kCentralFixedSize = 46;
constexpr std::size_t kLocalFixedSize = 30;

// A field holding its marker has no value of its own: the real one is in the ZIP64 data.
constexpr std::uint16_t kMarker16 = 0xFFFF;
constexpr std::uint32_t kMarker32 = 0xFFFFFFFF;

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagPatch = 0x0020;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kFlagMaskedDirectory = 0x2000;
constexpr std::uint16_t kEncryptionFlags = kFlagEncrypted | kFlagStrongEncryption | kFlagMaskedDirectory;

constexpr std::uint8_t kHostUnix = 3;
// Unix hosts store the file mode in the upper 16 bits of the external attributes, and this mask
// keeps the type: 0x81A4 & 0xF000 is 0x8000, a regular file.
constexpr std::uint32_t kUnixTypeMask = 0xF000;
constexpr std::uint32_t kUnixTypeDir = 0x4000;
constexpr std::uint32_t kUnixTypeFile = 0x8000;

constexpr std::string_view kMultiVolume = "archive en plusieurs volumes";
constexpr std::string_view kDataOutside = "données d'une entrée hors de l'archive";

// a + b, or nothing when it overflows.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, since an unsigned sum would wrap silently; max - b itself cannot go
  // below zero.
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
  return a + b;
}

CoreError unsafe(std::string_view message) { return core_error_new(ErrorCode::ArchiveUnsafe, message); }
CoreError corrupt(std::string_view message) { return core_error_new(ErrorCode::ArchiveCorrupt, message); }

// Where the central directory lies, once the end records agree.
struct DirectoryBounds {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

// The reader's working record of one central-directory entry; `raw_name` points into the
// central-directory buffer, which outlives it.
struct CentralRecord {
  std::string_view raw_name;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t external_attributes = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint8_t host_system = 0;
};

// A record that passed the entry rules, with its normalised name and kind.
struct AcceptedEntry {
  // Points into the vector given to apply_entry_rules, which must not be resized or destroyed
  // while accepted entries are in use.
  const CentralRecord* record = nullptr;
  std::string name;
  bool is_dir = false;
};

// --- phase 1: end of central directory, ZIP64 end records ---

Result<DirectoryBounds> read_end_records(ArchiveFile& archive) {
  auto length_result = archive.length();
  if (!length_result.ok()) return archive_error_to_core(map_archive_read_error(length_result.error()));
  const std::uint64_t length = length_result.value();
  // This also guarantees a window of at least 22 bytes, without which the start index of the
  // search below would wrap.
  if (length < kEndRecordSize) return corrupt("fichier trop petit pour être une archive ZIP");

  // The record is followed only by its comment, so the last 22 + 65535 = 65557 bytes are enough; a
  // shorter file is read whole.
  const std::size_t window_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(length, kEndRecordSize + kMaxCommentSize));
  const std::uint64_t window_start = length - window_size;
  auto window_result = read_at(archive, window_start, window_size);
  if (!window_result.ok()) return archive_error_to_core(window_result.error());
  const std::string_view window = window_result.value();

  // Backwards, so that a signature-like sequence inside a comment cannot hide the real
  // record: a candidate must account for every byte after it and point at itself.
  std::optional<std::size_t> found;
  // The decrement in the condition makes i run from window_size - 22 down to 0, so the 22 bytes
  // read from each candidate stay inside the window.
  for (std::size_t i = window_size - kEndRecordSize + 1; i-- > 0;) {
    if (le_u32_at(window, i) != kEndSignature) continue;
    const std::uint64_t position = window_start + i;
    // The comment length must match the bytes that remain: in a 1000-byte file, a record at 970
    // ends at 992 and must announce 8.
    if (le_u16_at(window, i + 20) != length - (position + kEndRecordSize)) continue;
    const std::uint32_t size = le_u32_at(window, i + 12);
    const std::uint32_t offset = le_u32_at(window, i + 16);
    // Without markers the directory must end where this record starts, for example offset 900 +
    // size 70 = 970. The sum is made in 64 bits so that it cannot wrap. With a marker, the
    // position is checked later from the ZIP64 values.
    if (size != kMarker32 && offset != kMarker32 && std::uint64_t{offset} + size != position) continue;
    found = i;
    break;
  }
  if (!found) return corrupt("fin de répertoire central introuvable");

  const std::string_view end = window.substr(*found, kEndRecordSize);
  const std::uint64_t end_position = window_start + *found;
  const std::uint16_t this_disk = le_u16_at(end, 4);
  const std::uint16_t directory_disk = le_u16_at(end, 6);
  const std::uint16_t entries_here = le_u16_at(end, 8);
  const std::uint16_t entries_total = le_u16_at(end, 10);
  const std::uint32_t directory_size = le_u32_at(end, 12);
  const std::uint32_t directory_offset = le_u32_at(end, 16);

  std::uint64_t here = entries_here;
  DirectoryBounds bounds{entries_total, directory_size, directory_offset};
  // The position where the directory has to end; the ZIP64 branch moves it to the start of its own
  // record.
  std::uint64_t directory_end = end_position;

  std::string locator;
  // A ZIP64 locator, when there is one, sits directly before the end record. These 20 bytes may
  // just as well be other data, so only the signature test below decides.
  if (end_position >= kZip64LocatorSize) {
    auto locator_result = read_at(archive, end_position - kZip64LocatorSize, kZip64LocatorSize);
    if (!locator_result.ok()) return archive_error_to_core(locator_result.error());
    locator = std::move(locator_result).value();
  }
  if (!locator.empty() && le_u32_at(locator, 0) == kZip64LocatorSignature) {
    const std::uint64_t locator_position = end_position - kZip64LocatorSize;
    // The locator names the disk of the ZIP64 record and the number of disks; a count of 0 is
    // accepted like 1.
    if (le_u32_at(locator, 4) != 0 || le_u32_at(locator, 16) > 1) return unsafe(kMultiVolume);
    const std::uint64_t record_position = le_u64_at(locator, 8);
    const auto record_fixed_end = checked_add(record_position, kZip64EndFixedSize);
    // The fixed part must fit before the locator. Since position + 56 did not overflow, the
    // position + 12 computed below cannot either.
    if (!record_fixed_end || *record_fixed_end > locator_position) {
      return corrupt("enregistrement ZIP64 hors de l'archive");
    }
    auto record_result = read_at(archive, record_position, kZip64EndFixedSize);
    if (!record_result.ok()) return archive_error_to_core(record_result.error());
    const std::string_view record = record_result.value();
    if (le_u32_at(record, 0) != kZip64EndSignature) return corrupt("signature ZIP64 invalide");
    const std::uint64_t record_size = le_u64_at(record, 4);
    // The size field leaves out the signature and itself, 12 bytes in all, so the smallest record
    // of 56 bytes states 44. A record at 1000 with size 44 ends at 1056, where the locator must
    // begin.
    const auto record_end = checked_add(record_position + 12, record_size);
    if (record_size < 44 || !record_end || *record_end != locator_position) {
      return corrupt("enregistrement ZIP64 de taille incohérente");
    }
    if (le_u32_at(record, 16) != 0 || le_u32_at(record, 20) != 0) return unsafe(kMultiVolume);

    const std::uint64_t here64 = le_u64_at(record, 24);
    const std::uint64_t total64 = le_u64_at(record, 32);
    const std::uint64_t size64 = le_u64_at(record, 40);
    const std::uint64_t offset64 = le_u64_at(record, 48);
    // Each field of the ordinary end record must either defer with its marker or repeat the ZIP64
    // value, so that readers using either record see the same directory.
    const bool agree = (entries_here == kMarker16 || entries_here == here64) &&
                       (entries_total == kMarker16 || entries_total == total64) &&
                       (directory_size == kMarker32 || directory_size == size64) &&
                       (directory_offset == kMarker32 || directory_offset == offset64) &&
                       (this_disk == 0 || this_disk == kMarker16) &&
                       (directory_disk == 0 || directory_disk == kMarker16);
    if (!agree) return corrupt("fin de répertoire central et enregistrement ZIP64 incohérents");
    here = here64;
    bounds = DirectoryBounds{total64, size64, offset64};
    directory_end = record_position;
  } else {
    if (this_disk != 0 || directory_disk != 0) return unsafe(kMultiVolume);
    // Only size and offset are tested: an entry count of 0xFFFF can be a real 65535 and is taken
    // literally here.
    if (directory_size == kMarker32 || directory_offset == kMarker32) {
      return corrupt("champs ZIP64 annoncés sans enregistrement ZIP64");
    }
  }

  // Fewer entries on this disk than in total means that the rest are on another volume.
  if (here != bounds.entries) return unsafe(kMultiVolume);
  // These two limits come before the caller reads the directory and reserves its records, so the
  // sizes announced by the archive cannot ask for unlimited memory.
  if (bounds.entries > kZipMaxEntries) return unsafe("trop d'entrées (" + std::to_string(bounds.entries) + ")");
  if (bounds.size > kZipMaxCentralDirectory) return unsafe("répertoire central trop volumineux");
  const auto end_of_directory = checked_add(bounds.offset, bounds.size);
  // The directory must touch the record that follows it, with no gap or overlap. It also proves
  // that the whole directory lies inside the file.
  if (!end_of_directory || *end_of_directory != directory_end) return corrupt("répertoire central mal positionné");
  return bounds;
}

// --- phase 2: the central records ---

// Applies one ZIP64 extended-information field to a record whose 32-bit (16-bit) fields
// hold their markers.
Status<ZipError> apply_zip64_field(std::string_view field, std::uint32_t size32, std::uint32_t compressed32,
                                   std::uint32_t offset32, std::uint16_t disk16, CentralRecord& record,
                                   std::uint64_t& disk) {
  // The field holds only the values whose short form is a marker, packed in a fixed order:
  // uncompressed size, compressed size, offset, disk. If only the offset is deferred, it is found
  // at byte 0, so the tests below must keep this order.
  std::size_t cursor = 0;
  auto take = [&](std::uint64_t& out) -> Status<ZipError> {
    auto value = read_zip64_u64(field, cursor);
    if (!value.ok()) return value.error();
    out = value.value();
    return Status<ZipError>::success();
  };
  if (size32 == kMarker32) {
    if (auto s = take(record.uncompressed_size); !s.ok()) return s;
  }
  if (compressed32 == kMarker32) {
    if (auto s = take(record.compressed_size); !s.ok()) return s;
  }
  if (offset32 == kMarker32) {
    if (auto s = take(record.local_header_offset); !s.ok()) return s;
  }
  if (disk16 == kMarker16) {
    // The disk number takes 4 bytes, not 8. The cursor never passes the end of the field, so the
    // subtraction cannot wrap.
    if (field.size() - cursor < 4) return zip_corrupt("champ ZIP64 trop court");
    disk = le_u32_at(field, cursor);
    cursor += 4;
  }
  return Status<ZipError>::success();
}

// Walks the directory record by record, each starting exactly where the previous one ended. The
// names returned are views into `directory`.
Result<std::vector<CentralRecord>> read_central_records(std::string_view directory, const DirectoryBounds& bounds) {
  std::vector<CentralRecord> records;
  records.reserve(static_cast<std::size_t>(bounds.entries));
  std::size_t pos = 0;
  for (std::uint64_t index = 0; index < bounds.entries; ++index) {
    // Cannot wrap: a record is accepted only if it fits in what is left, so pos never passes the
    // end.
    const std::size_t left = directory.size() - pos;
    if (left < kCentralFixedSize || le_u32_at(directory, pos) != kCentralSignature) {
      return corrupt("entrée de répertoire central invalide");
    }
    const std::string_view fixed = directory.substr(pos, kCentralFixedSize);
    CentralRecord record;
    // The high byte of this field is the system that made the entry, the low byte a version:
    // 0x0314 gives 3, Unix.
    record.host_system = static_cast<std::uint8_t>(le_u16_at(fixed, 4) >> 8);
    record.flags = le_u16_at(fixed, 8);
    record.method = le_u16_at(fixed, 10);
    record.crc32 = le_u32_at(fixed, 16);
    const std::uint32_t compressed32 = le_u32_at(fixed, 20);
    const std::uint32_t size32 = le_u32_at(fixed, 24);
    const std::size_t name_length = le_u16_at(fixed, 28);
    const std::size_t extra_length = le_u16_at(fixed, 30);
    const std::size_t comment_length = le_u16_at(fixed, 32);
    const std::uint16_t disk16 = le_u16_at(fixed, 34);
    record.external_attributes = le_u32_at(fixed, 38);
    const std::uint32_t offset32 = le_u32_at(fixed, 42);
    // The three lengths are 16-bit, so their sum is at most 196605 and cannot overflow. After this
    // test the substr calls below stay in range.
    if (name_length + extra_length + comment_length > left - kCentralFixedSize) {
      return corrupt("entrée de répertoire central tronquée");
    }
    record.raw_name = directory.substr(pos + kCentralFixedSize, name_length);
    record.compressed_size = compressed32;
    record.uncompressed_size = size32;
    record.local_header_offset = offset32;
    // Provisional, like the three values above: a ZIP64 field may replace it, so it is tested only
    // after the extra fields are read.
    std::uint64_t disk = disk16;

    std::string_view extra = directory.substr(pos + kCentralFixedSize + name_length, extra_length);
    bool has_zip64 = false;
    // Each block is a 2-byte id, a 2-byte length and its data. Every pass removes at least the 4
    // header bytes, so the loop ends even on empty blocks.
    while (!extra.empty()) {
      if (extra.size() < 4) return corrupt("champ supplémentaire tronqué");
      const std::uint16_t id = le_u16_at(extra, 0);
      const std::size_t data_size = le_u16_at(extra, 2);
      if (data_size > extra.size() - 4) return corrupt("champ supplémentaire tronqué");
      if (id == 0x0001) {
        // A second field could replace values already taken from the first, leaving the result
        // dependent on which one a reader believes.
        if (has_zip64) return corrupt("champ ZIP64 en double");
        has_zip64 = true;
        auto applied =
            apply_zip64_field(extra.substr(4, data_size), size32, compressed32, offset32, disk16, record, disk);
        if (!applied.ok()) return archive_error_to_core(applied.error());
      }
      extra.remove_prefix(4 + data_size);
    }
    // Without this test a marker would be kept as if it were a real size or offset of 4294967295.
    if (!has_zip64 &&
        (size32 == kMarker32 || compressed32 == kMarker32 || offset32 == kMarker32 || disk16 == kMarker16)) {
      return corrupt("taille ZIP64 annoncée sans champ ZIP64");
    }
    if (disk != 0) return unsafe(kMultiVolume);

    // A first bound with the central name length; the local header's lengths are checked in
    // phase 4.
    auto data_end = checked_add(record.local_header_offset, kLocalFixedSize + name_length);
    if (data_end) data_end = checked_add(*data_end, record.compressed_size);
    if (!data_end || *data_end > bounds.offset) return corrupt(kDataOutside);

    records.push_back(record);
    pos += kCentralFixedSize + name_length + extra_length + comment_length;
  }
  // Bytes left after the announced number of entries would be records that this listing silently
  // ignores.
  if (pos != directory.size()) return corrupt("octets en trop dans le répertoire central");
  return records;
}

// --- phase 3: the entry rules and the name tree ---

Result<std::vector<AcceptedEntry>> apply_entry_rules(const std::vector<CentralRecord>& records) {
  // Two passes: the first judges each record by itself and adds up sizes, the second compares the
  // normalised names with one another.
  std::vector<AcceptedEntry> accepted;
  accepted.reserve(records.size());
  std::unordered_set<std::string_view, TextHash> raw_names;  // keyed: names are the archive's
  raw_names.reserve(records.size());
  std::uint64_t total = 0;

  for (const CentralRecord& record : records) {
    // Made before any rule runs, because the raw name may hold control characters or ill-formed
    // bytes that must not reach a message.
    const std::string display = entry_display_name(record.raw_name);
    auto refuse = [&](std::string_view message) { return unsafe(entry_message(message, display)); };

    if (record.flags & kEncryptionFlags) return refuse("entrée chiffrée");
    if (record.flags & kFlagPatch) return refuse("entrée de type « correctif »");
    if (record.method != kZipMethodStored && record.method != kZipMethodDeflate) {
      return refuse("méthode de compression " + std::to_string(record.method) + " non admise");
    }
    // Compares raw bytes, so even a folder entry repeated as "a/" is refused here, although the
    // tree would allow it. Names such as "a\b" and "a/b" differ here and meet in the tree after
    // normalisation.
    if (!raw_names.insert(record.raw_name).second) return refuse("deux entrées portent le même nom");
    if (!utf8::is_valid(record.raw_name)) return refuse("nom qui n'est pas de l'UTF-8 valide");
    // Without the flag the encoding of other bytes is not declared, and only ASCII reads the same
    // in either case.
    if (!(record.flags & kFlagUtf8)) {
      for (char c : record.raw_name) {
        if (static_cast<unsigned char>(c) >= 0x80) return refuse("nom non ASCII sans le drapeau UTF-8");
      }
    }
    auto normalized = normalize_entry_name(record.raw_name);
    if (const auto* rule = std::get_if<std::string_view>(&normalized)) {
      return refuse("nom refusé (" + std::string(*rule) + ")");
    }
    NormalizedEntryName& name = std::get<NormalizedEntryName>(normalized);

    bool is_dir = name.is_dir;
    const std::uint32_t unix_type = (record.external_attributes >> 16) & kUnixTypeMask;
    // A Unix type takes precedence over the name: a directory mode makes "data" a folder without a
    // trailing slash. A type of 0 says nothing, and the name alone decides.
    if (record.host_system == kHostUnix && unix_type != 0) {
      if (unix_type == kUnixTypeDir) {
        is_dir = true;
      } else if (unix_type == kUnixTypeFile) {
        if (name.is_dir) return refuse("fichier dont le nom finit par une barre");
        is_dir = false;
      } else {
        return refuse("lien symbolique ou fichier spécial");
      }
    }
    if (is_dir && record.uncompressed_size != 0) return refuse("dossier avec un contenu");
    if (!is_dir) {
      // Stored data is copied as it is, so its two sizes must be equal.
      if (record.method == kZipMethodStored && record.compressed_size != record.uncompressed_size) {
        return core_error_new(ErrorCode::ArchiveCorrupt,
                              entry_message("tailles incohérentes pour une entrée non compressée", display));
      }
      // Checked at each file rather than at the end: sizes are 64-bit values chosen by the
      // archive, and a plain sum could wrap back under the limit.
      const auto sum = checked_add(total, record.uncompressed_size);
      if (!sum || *sum > kZipMaxUnpacked) return unsafe("taille décompressée totale supérieure à 32 Gio");
      total = *sum;
    }
    // The name is moved out, so `name` must not be read after this line.
    accepted.push_back(AcceptedEntry{&record, std::move(name.name), is_dir});
  }

  EntryNameTree tree;
  for (const AcceptedEntry& entry : accepted) {
    // Registers each parent as a folder before the entry itself: "a/b/c.txt" gives "a" and "a/b",
    // then the file. A file named "a" elsewhere in the archive therefore clashes, whichever comes
    // first.
    for (std::size_t slash = entry.name.find('/'); slash != std::string::npos;
         slash = entry.name.find('/', slash + 1)) {
      if (auto s = tree.register_name(std::string_view(entry.name).substr(0, slash), EntryKind::Folder); !s.ok()) {
        return unsafe(s.error());
      }
    }
    if (auto s = tree.register_name(entry.name, entry.is_dir ? EntryKind::Folder : EntryKind::File); !s.ok()) {
      return unsafe(s.error());
    }
  }
  return accepted;
}

// --- phase 4: the local headers, spans and folders ---

Result<ZipDirectory> read_local_headers(ArchiveFile& archive, const std::vector<AcceptedEntry>& entries,
                                        std::uint64_t directory_offset) {
  ZipDirectory listing;
  std::set<std::string> folders;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(entries.size());

  for (const AcceptedEntry& entry : entries) {
    const CentralRecord& record = *entry.record;
    // In range by the bound of phase 2, which placed the header, the name and the compressed data
    // before the directory.
    auto header_result = read_at(archive, record.local_header_offset, kLocalFixedSize);
    if (!header_result.ok()) return archive_error_to_core(header_result.error());
    const std::string_view header = header_result.value();
    if (le_u32_at(header, 0) != kLocalSignature) return corrupt("en-tête local introuvable");
    const std::uint16_t flags = le_u16_at(header, 6);
    const std::uint16_t method = le_u16_at(header, 8);
    const std::uint32_t crc = le_u32_at(header, 14);
    const std::uint32_t compressed32 = le_u32_at(header, 18);
    const std::uint32_t size32 = le_u32_at(header, 22);
    const std::size_t name_length = le_u16_at(header, 26);
    const std::size_t extra_length = le_u16_at(header, 28);

    constexpr std::string_view kNameDiffers = "nom différent entre l'en-tête local et le répertoire central";
    // Lengths are compared first, so the read below has the size that phase 2 already bounded.
    if (name_length != record.raw_name.size()) return corrupt(kNameDiffers);
    auto local_name = read_at(archive, record.local_header_offset + kLocalFixedSize, name_length);
    if (!local_name.ok()) return archive_error_to_core(local_name.error());
    if (local_name.value() != record.raw_name) return corrupt(kNameDiffers);
    if (method != record.method) return corrupt("méthode différente entre l'en-tête local et le répertoire central");
    // The XOR leaves the bits that differ, and the mask keeps those about encryption. The central
    // ones were all clear to be accepted, so any set in the local header is refused.
    if ((flags ^ record.flags) & kEncryptionFlags) {
      return corrupt("drapeaux différents entre l'en-tête local et le répertoire central");
    }
    // With a data descriptor, the CRC and sizes are written after the data and the local fields
    // need not hold them. The listing uses the central values in both cases.
    if (!(flags & kFlagDataDescriptor)) {
      // A marker in a local size defers to the ZIP64 data and is not compared; the CRC has no
      // marker and must match.
      if (crc != record.crc32 || (compressed32 != kMarker32 && compressed32 != record.compressed_size) ||
          (size32 != kMarker32 && size32 != record.uncompressed_size)) {
        return corrupt("tailles ou CRC différents entre l'en-tête local et le répertoire central");
      }
    }
    // Phase 2 bounded the header and name; the local extra length is new here.
    const std::uint64_t data_offset = record.local_header_offset + kLocalFixedSize + name_length + extra_length;
    const auto data_end = checked_add(data_offset, record.compressed_size);
    if (!data_end || *data_end > directory_offset) return corrupt(kDataOutside);
    // The span runs from the header to the end of the compressed data; a data descriptor after it
    // is not included.
    spans.emplace_back(record.local_header_offset, *data_end);

    for (std::size_t slash = entry.name.find('/'); slash != std::string::npos;
         slash = entry.name.find('/', slash + 1)) {
      // Parents are added even when the archive has no entry for them, and the set drops repeats.
      folders.insert(entry.name.substr(0, slash));
    }
    if (entry.is_dir) {
      folders.insert(entry.name);
    } else {
      listing.files.push_back(ZipEntry{entry.name, record.compressed_size, record.uncompressed_size, data_offset,
                                       record.crc32, record.method});
      listing.total_uncompressed += record.uncompressed_size;
    }
  }

  // Once sorted by start, comparing neighbours is enough to find an overlap. (0, 100) and (90,
  // 200) are refused, while (0, 100) and (116, 200) pass with a gap, which a data descriptor can
  // explain.
  std::sort(spans.begin(), spans.end());
  if (!spans.empty()) {
    // Offsets count from the start of the file, so anything placed before the first entry shows up
    // as a first span that does not begin at 0.
    if (spans.front().first != 0) return corrupt("données inattendues avant la première entrée de l'archive");
    for (std::size_t i = 1; i < spans.size(); ++i) {
      if (spans[i].first < spans[i - 1].second) return unsafe("des entrées se recouvrent dans l'archive");
    }
  }
  // The set is sorted, and a prefix sorts before longer names, so "a" comes before "a/b" and
  // folders can be created in this order.
  listing.directories.assign(folders.begin(), folders.end());
  return listing;
}

}  // namespace

CoreError archive_error_to_core(const ZipError& error) {
  switch (error.kind) {
    case ZipError::Kind::Corrupt: return corrupt(error.text);
    case ZipError::Kind::Unsafe: return unsafe(error.text);
    // Leaves the switch for the return below, the one path that reads error.io.
    case ZipError::Kind::Io: break;
  }
  return core_error_from_io("lecture de l'archive", error.io);
}

ZipError map_archive_read_error(const IoError& error) {
  // Running out of bytes means the archive is shorter than its own records claim, so it is
  // reported as damage and not as a failure of the device.
  if (error.kind == IoErrorKind::UnexpectedEof) return zip_corrupt("archive tronquée");
  return ZipError::io_error(error);
}

Status<ZipError> read_exact_at(ArchiveFile& archive, std::uint64_t offset, void* buffer, std::size_t size) {
  auto got = archive.read_at(offset, buffer, size);
  if (!got.ok()) return map_archive_read_error(got.error());
  // A short count without an error is treated like a reported end of file, so success means that
  // the whole buffer was filled.
  if (got.value() != size) return map_archive_read_error(IoError::from_kind(IoErrorKind::UnexpectedEof));
  return Status<ZipError>::success();
}

Result<std::string, ZipError> read_at(ArchiveFile& archive, std::uint64_t offset, std::size_t size) {
  // Allocates the full size before reading, so a caller taking the size from the archive must
  // bound it first.
  std::string buffer(size, '\0');
  if (auto s = read_exact_at(archive, offset, buffer.data(), size); !s.ok()) return s.error();
  return buffer;
}

std::uint16_t le_u16_at(std::string_view b, std::size_t p) {
  // The casts matter where char is signed: a byte 0xFF would otherwise become -1 and set all the
  // upper bits. The caller must make sure that p + 1 is inside the view.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[p]) | (static_cast<unsigned char>(b[p + 1]) << 8));
}

std::uint32_t le_u32_at(std::string_view b, std::size_t p) {
  // The low half comes first: the bytes 50 4B 05 06 give 0x4B50 and 0x0605, hence 0x06054B50, the
  // end record's signature.
  return static_cast<std::uint32_t>(le_u16_at(b, p)) | (static_cast<std::uint32_t>(le_u16_at(b, p + 2)) << 16);
}

std::uint64_t le_u64_at(std::string_view b, std::size_t p) {
  return static_cast<std::uint64_t>(le_u32_at(b, p)) | (static_cast<std::uint64_t>(le_u32_at(b, p + 4)) << 32);
}

Result<std::uint64_t, ZipError> read_zip64_u64(std::string_view field, std::size_t& cursor) {
  // The first test keeps the subtraction from wrapping. On failure the cursor has not moved.
  if (cursor > field.size() || field.size() - cursor < 8) return zip_corrupt("champ ZIP64 trop court");
  const std::uint64_t value = le_u64_at(field, cursor);
  cursor += 8;
  return value;
}

Result<ZipDirectory> read_zip_directory(ArchiveFile& archive) {
  auto bounds = read_end_records(archive);
  if (!bounds.ok()) return bounds.error();

  // The size was bounded above, before this allocation.
  auto directory = read_at(archive, bounds->offset, static_cast<std::size_t>(bounds->size));
  if (!directory.ok()) return archive_error_to_core(directory.error());

  auto records = read_central_records(directory.value(), bounds.value());
  if (!records.ok()) return records.error();
  auto accepted = apply_entry_rules(records.value());
  if (!accepted.ok()) return accepted.error();
  return read_local_headers(archive, accepted.value(), bounds->offset);
}

Result<ZipDirectory> check_archive_matches_manifest(Result<ZipDirectory> listing, std::string_view executable,
                                                    std::uint64_t unpacked_size, std::uint64_t file_count) {
  // A failed reading is passed on unchanged, so the result of read_zip_directory can be given
  // directly.
  if (!listing.ok()) return listing;
  const ZipDirectory& dir = listing.value();
  // Only files are counted, so an extra folder entry does not change the result.
  if (dir.files.size() != file_count) {
    return unsafe("nombre de fichiers différent du manifeste (" + std::to_string(dir.files.size()) + " au lieu de " +
                  std::to_string(file_count) + ")");
  }
  if (dir.total_uncompressed != unpacked_size) {
    return unsafe("taille décompressée différente du manifeste (" + std::to_string(dir.total_uncompressed) +
                  " au lieu de " + std::to_string(unpacked_size) + ")");
  }
  const bool found =
      std::any_of(dir.files.begin(), dir.files.end(), [&](const ZipEntry& entry) { return entry.name == executable; });
  if (!found) return core_error_new(ErrorCode::ExeMissing, "l'exécutable du manifeste est absent de l'archive");
  return listing;
}

}  // namespace qm
