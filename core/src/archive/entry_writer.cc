#include "archive/entry_writer.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <optional>

#include "archive/inflater.h"
#include "archive/names.h"
#include "digest/digest.h"

namespace qm {

namespace {

// The file being written and what is known of it so far.
struct Writer {
  Writer(const ZipEntry& e, std::size_t i, platform::WritableFile& f, EntryContext& c)
      : entry(e), index(i), file(f), context(c) {}
  const ZipEntry& entry;
  std::size_t index;
  platform::WritableFile& file;
  EntryContext& context;
  std::uint64_t written = 0;
  std::uint32_t crc = 0;  // CRC-32 of what was written so far
  Sha256 sha;
};

// Stop with this result; nothing means go on.
using Stop = std::optional<EntryResult>;

// One run of decompressed or stored bytes: bounded by the declared size before anything of
// it is written, then checksummed, written, counted; then the control byte is read.
Stop write_run(Writer& w, const unsigned char* bytes, std::size_t size) {
  w.written += size;
  if (w.written > w.entry.uncompressed_size) {
    return entry_corrupt("plus de données que la taille déclarée", w.entry.name);
  }
  w.crc = crc32_gzip_refl(w.crc, bytes, size);  // the ZIP CRC-32, computed with carry-less multiplies
  w.sha.update(bytes, size);
  const std::string_view run(reinterpret_cast<const char*>(bytes), size);
  if (auto wrote = w.file.write(run); !wrote.ok()) return extracted_write_error(wrote.error());
  w.context.done.fetch_add(size, std::memory_order_relaxed);
  if (w.context.after_run) w.context.after_run();
  if (w.context.control != nullptr && cancel_requested(*w.context.control)) return EntryStopped::Cancelled;
  if (w.context.stop_from.load() <= w.index) return EntryStopped::Abandoned;
  return std::nullopt;
}

Stop copy_stored(Writer& w, EntryBuffers& buffers) {
  std::uint64_t offset = w.entry.data_offset;
  std::uint64_t remaining = w.entry.uncompressed_size;
  while (remaining > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kExtractOutputBufferSize));
    if (auto read = read_exact_at(w.context.archive, offset, buffers.output.get(), n); !read.ok()) {
      return archive_error_to_core(read.error());
    }
    offset += n;
    remaining -= n;
    if (auto stop = write_run(w, buffers.output.get(), n)) return stop;
  }
  return std::nullopt;
}

Stop inflate_entry(Writer& w, EntryBuffers& buffers) {
  // The decoder's state is freed on every way out.
  std::unique_ptr<Inflater> inflater = Inflater::create();
  if (!inflater) return extracted_write_error(IoError::from_kind(IoErrorKind::OutOfMemory));
  const std::string& name = w.entry.name;

  std::uint64_t offset = w.entry.data_offset;
  std::uint64_t to_read = w.entry.compressed_size;
  while (true) {
    if (inflater->input_left() == 0 && to_read > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to_read, kExtractInputBufferSize));
      if (auto read = read_exact_at(w.context.archive, offset, buffers.input.get(), n); !read.ok()) {
        return archive_error_to_core(read.error());
      }
      offset += n;
      to_read -= n;
      inflater->set_input(buffers.input.get(), n);
    }
    const InflateStep step = inflater->inflate(buffers.output.get(), kExtractOutputBufferSize);
    if (step.produced > 0) {
      if (auto stop = write_run(w, buffers.output.get(), step.produced)) return stop;
    }
    switch (step.status) {
      case InflateStatus::End:
        if (inflater->input_left() > 0 || to_read > 0)
          return entry_corrupt("octets en trop après le flux compressé", name);
        return std::nullopt;
      case InflateStatus::Progress: break;
      case InflateStatus::NeedsInput:  // all input used, no end: cut short unless more is to come
        if (to_read == 0) return entry_corrupt("flux compressé tronqué", name);
        break;
      case InflateStatus::Invalid: return entry_corrupt("flux compressé invalide", name);
    }
  }
}

}  // namespace

CoreError entry_corrupt(std::string_view message, std::string_view name) {
  return core_error_new(ErrorCode::ArchiveCorrupt, entry_message(message, name));
}

EntryResult write_entry(const ZipEntry& entry, std::size_t index, std::unique_ptr<platform::WritableFile> file,
                        EntryBuffers& buffers, EntryContext& context) {
  Writer w(entry, index, *file, context);
  Stop stop;
  if (entry.uncompressed_size == 0 && entry.compressed_size == 0) {
    // Nothing to read: an empty file.
  } else if (entry.method == kZipMethodStored) {
    stop = copy_stored(w, buffers);
  } else if (entry.method == kZipMethodDeflate) {
    stop = inflate_entry(w, buffers);
  } else {
    stop = entry_error("méthode de compression non admise", entry.name);
  }
  if (stop) return std::move(*stop);  // `file` closes on the way out

  if (w.written != entry.uncompressed_size) return entry_corrupt("taille différente de la taille déclarée", entry.name);
  if (w.crc != entry.crc32) return entry_corrupt("CRC différent du CRC déclaré", entry.name);
  if (entry.uncompressed_size >= kEarlyWritebackSize) file->start_writeback();
  if (auto closed = file->close(); !closed.ok()) return extracted_write_error(closed.error());
  return ExtractedFile{entry.name, entry.uncompressed_size, w.sha.finish()};
}

}  // namespace qm
