// The archive as the ZIP reader and the extractor see it: a length and positional reads.
// Reading by position (never a shared seek pointer) lets the reader and the extractor use
// one open file in turn without caring where the other left it, and lets tests and the
// fuzzer hand in bytes from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "error/error.h"
#include "platform/platform.h"

namespace qm {

class ArchiveFile {
 public:
  virtual ~ArchiveFile() = default;
  // The file's length in bytes.
  virtual IoResult<std::uint64_t> length() = 0;
  // Reads up to `size` bytes at `offset`; fewer only at the end of the file (0 at or past it).
  // Must be safe to call from several threads at once (the extractor's writers share one
  // archive); both implementations below are.
  virtual IoResult<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size) = 0;
};

// Opens the archive at `path` for reading (a regular file only). Failures are the system's.
IoResult<std::unique_ptr<ArchiveFile>> open_archive_file(const platform::Path& path);

// An archive held in memory (tests, fuzzing).
std::unique_ptr<ArchiveFile> archive_file_from_bytes(std::string bytes);

}  // namespace qm
