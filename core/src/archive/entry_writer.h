// Streams one archive entry into its newly created file: reads the stored or DEFLATE data
// through fixed buffers, refuses a run that would pass the declared size before writing it,
// computes CRC-32 and SHA-256 in the same pass as the write, and checks size and CRC at the
// end. Several entries may be written at once on different threads, each with its own
// EntryBuffers; the ArchiveFile is then shared (its reads are positional).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

#include "archive/archive_file.h"
#include "archive/extract.h"
#include "archive/zip.h"
#include "error/error.h"
#include "fsutil/job_control.h"
#include "platform/platform.h"

namespace qm {

inline constexpr std::size_t kExtractInputBufferSize = 64 * 1024;
inline constexpr std::size_t kExtractOutputBufferSize = 128 * 1024;
// Files this large get their write-back started as soon as they are complete, so the final
// flush has little left to do.
inline constexpr std::uint64_t kEarlyWritebackSize = 1024 * 1024;

// One writer's buffers, allocated once and reused for every entry it writes.
struct EntryBuffers {
  std::unique_ptr<unsigned char[]> input = std::make_unique<unsigned char[]>(kExtractInputBufferSize);
  std::unique_ptr<unsigned char[]> output = std::make_unique<unsigned char[]>(kExtractOutputBufferSize);
};

// No entry has failed (the value of EntryContext::stop_from then).
inline constexpr std::size_t kNoEntryStop = static_cast<std::size_t>(-1);

// What every writer of one extraction shares.
struct EntryContext {
  ArchiveFile& archive;
  const ControlByte* control = nullptr;  // 2 = cancel, read after every run
  // The listing index of the first entry that failed (0 after a cancel): entries from there
  // on stop quietly, earlier ones go on, so the error reported is always the first in
  // listing order whatever the writers' timing.
  const std::atomic<std::size_t>& stop_from;
  std::atomic<std::uint64_t>& done;  // bytes written over all files
  std::function<void()> after_run;   // run after every run (progress, when inline); may be empty
};

// Why a writer stopped without an error of its own.
enum class EntryStopped { Cancelled, Abandoned };

using EntryResult = std::variant<ExtractedFile, CoreError, EntryStopped>;

// Writes `entry`, listing index `index`, into `file` (just created, empty) and closes it.
// Errors are in the entry form ("{message} : « {name} »") where the message names the entry.
EntryResult write_entry(const ZipEntry& entry, std::size_t index, std::unique_ptr<platform::WritableFile> file,
                        EntryBuffers& buffers, EntryContext& context);

// archive_corrupt "{message} : « {name} »".
CoreError entry_corrupt(std::string_view message, std::string_view name);

}  // namespace qm
