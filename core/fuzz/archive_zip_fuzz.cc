// Fuzzes the ZIP directory reader over arbitrary bytes, the entry-name rules over the same
// bytes taken as a name, and, for small accepted listings, the extractor itself.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "archive/extract.h"
#include "archive/names.h"
#include "archive/rules.h"
#include "archive/zip.h"
#include "json/utf8.h"

namespace {

// Aborts rather than asserting, so a broken rule still stops the run in a build with NDEBUG.
void check(bool condition) {
  if (!condition) std::abort();
}

void fuzz_names(std::string_view bytes) {
  // Caps the name at 600 bytes; substr from 0 simply takes the whole input when it is shorter,
  // even empty.
  const std::string_view name = bytes.substr(0, 600);
  const auto normalized = qm::normalize_entry_name(name);
  if (const auto* n = std::get_if<qm::NormalizedEntryName>(&normalized)) {
    // An accepted name is stable: normalising it again changes nothing.
    const auto again = qm::normalize_entry_name(n->name);
    // Null when the second pass refuses the name, so the null test must come first. The second
    // pass must report a file even where the first reported a directory.
    const auto* m = std::get_if<qm::NormalizedEntryName>(&again);
    check(m != nullptr && m->name == n->name && !m->is_dir);
    check(qm::utf16_len(n->name) <= qm::kMaxEntryNameUnits);
  }
  const std::string display = qm::entry_display_name(name);
  // Built from the raw name, which may not be UTF-8, so validity is tested before the units are
  // counted.
  check(qm::utf8::is_valid(display) && qm::utf16_len(display) <= 160);
  (void)qm::is_valid_executable_path(name);
  (void)qm::fold_entry_name(name);
}

const std::filesystem::path& scratch() {
  // Set once per process. The process id keeps parallel fuzzers apart, and the removal clears a
  // tree left under a reused id.
  static const std::filesystem::path dir = [] {
    auto p = std::filesystem::temp_directory_path() / ("qm-zip-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(p);
    return p;
  }();
  return dir;
}

void fuzz_extract(qm::ArchiveFile& archive, const qm::ZipDirectory& listing) {
  const auto staging = scratch() / "staging";
  // Staging must start empty, or leftovers would fail the is_empty check after a refusal.
  std::filesystem::remove_all(scratch());
  std::filesystem::create_directories(staging);
  qm::ExtractionProgress progress;
  const auto outcome = qm::extract_archive(archive, listing, staging, progress);
  if (const auto* files = std::get_if<std::vector<qm::ExtractedFile>>(&outcome)) {
    check(files->size() == listing.files.size());
  } else {
    // A refused archive leaves nothing behind.
    check(std::filesystem::is_empty(staging));
  }
  // A failed check aborts before this, so the tree then stays on disk.
  std::filesystem::remove_all(scratch());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  fuzz_names(bytes);

  auto archive = qm::archive_file_from_bytes(bytes);
  const auto listing = qm::read_zip_directory(*archive);
  if (!listing.ok()) {
    const auto code = listing.error().code;
    // Reads come from memory here, so a refusal must blame the archive's content, not the disk.
    check(code == qm::ErrorCode::ArchiveCorrupt || code == qm::ErrorCode::ArchiveUnsafe);
    return 0;
  }
  const qm::ZipDirectory& dir = listing.value();
  check(dir.total_uncompressed <= qm::kZipMaxUnpacked);
  // Strictly ascending order also rules out duplicates; lists of zero or one directory skip the
  // loop.
  for (std::size_t i = 1; i < dir.directories.size(); ++i) check(dir.directories[i - 1] < dir.directories[i]);
  for (const qm::ZipEntry& e : dir.files) {
    check(e.data_offset + e.compressed_size <= size);
    check(e.method == qm::kZipMethodStored || e.method == qm::kZipMethodDeflate);
    check(!std::holds_alternative<std::string_view>(qm::normalize_entry_name(e.name)));
  }
  // Extraction touches the disk, so only listings of at most 1 MiB (1 << 20 bytes) unpacked and 64
  // files go on to it.
  if (dir.total_uncompressed <= (1u << 20) && dir.files.size() <= 64) fuzz_extract(*archive, dir);
  return 0;
}
