#include "archive/extract.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "fsutil.h"
#include "platform/posix_dir_handle.h"

namespace qm {

namespace {

using platform::DirHandle;
using platform::FdFile;

constexpr std::size_t kInputBufferSize = 64 * 1024;
constexpr std::size_t kOutputBufferSize = 128 * 1024;
// Files this large get their write-back started as soon as they are complete, so the final
// flush has little left to do and dirty pages do not pile up behind a long extraction.
constexpr std::uint64_t kEarlyWritebackSize = 1024 * 1024;
constexpr auto kReportInterval = std::chrono::milliseconds(250);

constexpr std::string_view kWriteContext = "écriture d'un fichier extrait";
constexpr std::string_view kReplacedByLink = "dossier créé remplacé par un lien ou un point de réanalyse";

CoreError entry_corrupt(std::string_view message, std::string_view name) {
  std::string text(message);
  text.append(" : « ");
  text.append(name);
  text.append(" »");
  return core_error_new(ErrorCode::ArchiveCorrupt, text);
}

bool is_cancel(const ExtractionProgress& progress) {
  return progress.control != nullptr && cancel_requested(*progress.control);
}

// Parent folder part of a normalised name ("" for a name at the top).
std::string_view parent_of(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

std::string_view leaf_of(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Opens folders below the staging folder one segment at a time (openat, O_NOFOLLOW), keeping
// the last one open: files of one folder usually follow each other, and a deeper folder can
// start from a cached ancestor.
class FolderWalker {
 public:
  explicit FolderWalker(const DirHandle& root) : root_(root) {}

  // The folder at `path` ("" is the staging folder). On failure `failed_at` names the folder
  // that could not be opened.
  IoResult<const DirHandle*> open(std::string_view path, std::string& failed_at) {
    if (path.empty()) return &root_;
    if (cached_ && cached_path_ == path) return &*cached_;

    const DirHandle* start = &root_;
    std::size_t pos = 0;
    if (cached_ && path.size() > cached_path_.size() && path.substr(0, cached_path_.size()) == cached_path_ &&
        path[cached_path_.size()] == '/') {
      start = &*cached_;
      pos = cached_path_.size() + 1;
    }
    std::optional<DirHandle> current;
    while (true) {
      const std::size_t slash = path.find('/', pos);
      const std::string_view segment = path.substr(pos, slash == std::string_view::npos ? path.npos : slash - pos);
      auto next = (current ? &*current : start)->open_dir(segment);
      if (!next.ok()) {
        failed_at = std::string(path.substr(0, slash));
        return next.error();
      }
      current = std::move(next).value();
      if (slash == std::string_view::npos) break;
      pos = slash + 1;
    }
    cached_ = std::move(current);
    cached_path_ = std::string(path);
    return &*cached_;
  }

 private:
  const DirHandle& root_;
  std::optional<DirHandle> cached_;
  std::string cached_path_;
};

// A folder that should be ours could not be opened as a plain folder: something replaced it.
CoreError walk_error(const IoError& error, std::string_view folder) {
  if (error.kind == IoErrorKind::FilesystemLoop || error.kind == IoErrorKind::NotADirectory) {
    return entry_error(kReplacedByLink, folder);
  }
  return extracted_write_error(error);
}

// The state of the file being written.
struct FileWriter {
  FdFile file;
  std::uint64_t written = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  Sha256 sha;
};

// Stop with this outcome; nothing means go on.
using Stop = std::optional<ExtractionOutcome>;

class Extraction {
 public:
  Extraction(ArchiveFile& archive, const ZipDirectory& listing, const platform::Path& staging,
             ExtractionProgress& progress)
      : archive_(archive), listing_(listing), staging_(staging), progress_(progress) {}

  ExtractionOutcome run() {
    if (auto stop = open_staging()) return std::move(*stop);
    ExtractionOutcome outcome = extract_all();
    if (!std::holds_alternative<std::vector<ExtractedFile>>(outcome)) remove_written();
    return outcome;
  }

 private:
  Stop open_staging() {
    static constexpr std::string_view kNotPlain = "le dossier provisoire n'est pas un dossier ordinaire";
    if (!is_plain_dir(staging_)) return core_error_new(ErrorCode::ArchiveUnsafe, kNotPlain);
    // Bind to the folder itself: a link swapped in after the check fails here (O_NOFOLLOW).
    auto root = DirHandle::open(staging_);
    if (!root.ok()) {
      const IoErrorKind kind = root.error().kind;
      if (kind == IoErrorKind::FilesystemLoop || kind == IoErrorKind::NotADirectory) {
        return core_error_new(ErrorCode::ArchiveUnsafe, kNotPlain);
      }
      return core_error_from_io(kWriteContext, root.error());
    }
    root_ = std::move(root).value();
    auto names = root_.list();
    if (!names.ok()) return core_error_from_io(kWriteContext, names.error());
    if (!names->empty()) return core_error_new(ErrorCode::ArchiveUnsafe, "le dossier provisoire n'est pas vide");
    return std::nullopt;
  }

  ExtractionOutcome extract_all() {
    FolderWalker walker(root_);
    for (const std::string& folder : listing_.directories) {
      if (is_cancel(progress_)) return ExtractionCancelled{};
      if (auto stop = make_folder(walker, folder)) return std::move(*stop);
    }

    input_ = std::make_unique<unsigned char[]>(kInputBufferSize);
    output_ = std::make_unique<unsigned char[]>(kOutputBufferSize);
    std::vector<ExtractedFile> extracted;
    extracted.reserve(listing_.files.size());
    for (const ZipEntry& entry : listing_.files) {
      if (is_cancel(progress_)) return ExtractionCancelled{};
      auto done = extract_file(walker, entry);
      if (auto* stop = std::get_if<ExtractionOutcome>(&done)) return std::move(*stop);
      extracted.push_back(std::move(std::get<ExtractedFile>(done)));
    }

    // One flush of the whole file system holding the staging folder commits every file and
    // folder written above in one journal transaction; flushing file by file would cost one
    // commit each.
    if (auto synced = root_.sync_filesystem(); !synced.ok()) return extracted_write_error(synced.error());
    return extracted;
  }

  Stop make_folder(FolderWalker& walker, const std::string& folder) {
    auto path = staged_entry_path(staging_, folder);
    if (!path.ok()) return path.error();
    std::string failed_at;
    auto parent = walker.open(parent_of(folder), failed_at);
    if (!parent.ok()) return walk_error(parent.error(), failed_at);
    const std::string_view leaf = leaf_of(folder);
    if (auto made = parent.value()->make_dir(leaf); !made.ok()) {
      if (made.error().kind == IoErrorKind::AlreadyExists) {
        return entry_error("collision de dossiers à l'extraction", folder);
      }
      return extracted_write_error(made.error());
    }
    created_folders_.push_back(&folder);
    auto info = parent.value()->entry_info(leaf);
    if (!info.ok()) return core_error_from_io(kWriteContext, info.error());
    if (info->type != platform::FileType::Directory) return entry_error(kReplacedByLink, folder);
    return std::nullopt;
  }

  std::variant<ExtractedFile, ExtractionOutcome> extract_file(FolderWalker& walker, const ZipEntry& entry) {
    auto path = staged_entry_path(staging_, entry.name);
    if (!path.ok()) return ExtractionOutcome(path.error());
    std::string failed_at;
    auto parent = walker.open(parent_of(entry.name), failed_at);
    if (!parent.ok()) return ExtractionOutcome(walk_error(parent.error(), failed_at));
    auto created = parent.value()->create_file(leaf_of(entry.name));
    if (!created.ok()) {
      if (created.error().kind == IoErrorKind::AlreadyExists) {
        return ExtractionOutcome(entry_error("collision de fichiers à l'extraction", entry.name));
      }
      return ExtractionOutcome(extracted_write_error(created.error()));
    }
    created_files_.push_back(&entry.name);

    FileWriter writer;
    writer.file = std::move(created).value();
    Stop stop;
    if (entry.uncompressed_size == 0 && entry.compressed_size == 0) {
      // Nothing to read: an empty file.
    } else if (entry.method == kZipMethodStored) {
      stop = copy_stored(writer, entry);
    } else if (entry.method == kZipMethodDeflate) {
      stop = inflate_entry(writer, entry);
    } else {
      stop = entry_error("méthode de compression non admise", entry.name);
    }
    if (stop) return std::move(*stop);

    if (writer.written != entry.uncompressed_size) {
      return ExtractionOutcome(entry_corrupt("taille différente de la taille déclarée", entry.name));
    }
    if (static_cast<std::uint32_t>(writer.crc) != entry.crc32) {
      return ExtractionOutcome(entry_corrupt("CRC différent du CRC déclaré", entry.name));
    }
    if (entry.uncompressed_size >= kEarlyWritebackSize) writer.file.start_writeback();
    if (auto closed = writer.file.close(); !closed.ok()) {
      return ExtractionOutcome(extracted_write_error(closed.error()));
    }
    return ExtractedFile{entry.name, entry.uncompressed_size, writer.sha.finish()};
  }

  Stop copy_stored(FileWriter& writer, const ZipEntry& entry) {
    std::uint64_t offset = entry.data_offset;
    std::uint64_t remaining = entry.uncompressed_size;
    while (remaining > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kOutputBufferSize));
      if (auto read = read_exact_at(archive_, offset, output_.get(), n); !read.ok()) {
        return archive_error_to_core(read.error());
      }
      offset += n;
      remaining -= n;
      if (auto stop = write_chunk(writer, output_.get(), n, entry)) return stop;
    }
    return std::nullopt;
  }

  Stop inflate_entry(FileWriter& writer, const ZipEntry& entry) {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
      return extracted_write_error(IoError::from_kind(IoErrorKind::OutOfMemory));
    }
    // Ends the decompressor (and frees its window) on every way out.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);

    std::uint64_t offset = entry.data_offset;
    std::uint64_t to_read = entry.compressed_size;
    while (true) {
      if (stream.avail_in == 0 && to_read > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to_read, kInputBufferSize));
        if (auto read = read_exact_at(archive_, offset, input_.get(), n); !read.ok()) {
          return archive_error_to_core(read.error());
        }
        offset += n;
        to_read -= n;
        stream.next_in = input_.get();
        stream.avail_in = static_cast<uInt>(n);
      }
      stream.next_out = output_.get();
      stream.avail_out = static_cast<uInt>(kOutputBufferSize);
      const int status = inflate(&stream, Z_NO_FLUSH);
      const std::size_t produced = kOutputBufferSize - stream.avail_out;
      if (produced > 0) {
        if (auto stop = write_chunk(writer, output_.get(), produced, entry)) return stop;
      }
      switch (status) {
        case Z_STREAM_END:
          if (stream.avail_in > 0 || to_read > 0) {
            return entry_corrupt("octets en trop après le flux compressé", entry.name);
          }
          return std::nullopt;
        case Z_OK:
          if (stream.avail_in == 0 && to_read == 0 && produced == 0) {
            return entry_corrupt("flux compressé tronqué", entry.name);
          }
          break;
        case Z_BUF_ERROR:  // no progress possible without more input
          if (to_read == 0) return entry_corrupt("flux compressé tronqué", entry.name);
          break;
        case Z_MEM_ERROR:
          return extracted_write_error(IoError::from_kind(IoErrorKind::OutOfMemory));
        default:  // Z_DATA_ERROR, and Z_NEED_DICT, which raw DEFLATE never legitimately asks
          return entry_corrupt("flux compressé invalide", entry.name);
      }
    }
  }

  // One run of decompressed or stored bytes: bounded by the declared size before anything of
  // it is written, then checksummed, written, counted and reported.
  Stop write_chunk(FileWriter& writer, const unsigned char* bytes, std::size_t size, const ZipEntry& entry) {
    writer.written += size;
    if (writer.written > entry.uncompressed_size) {
      return entry_corrupt("plus de données que la taille déclarée", entry.name);
    }
    writer.crc = crc32_z(writer.crc, bytes, size);
    writer.sha.update(bytes, size);
    if (auto wrote = writer.file.write_all(bytes, size); !wrote.ok()) return extracted_write_error(wrote.error());
    done_ += size;
    const auto now = ExtractionProgress::Clock::now();
    if (now - progress_.last_report >= kReportInterval) {
      progress_.last_report = now;
      if (progress_.report) progress_.report(done_, progress_.total);
    }
    if (is_cancel(progress_)) return ExtractionOutcome(ExtractionCancelled{});
    return std::nullopt;
  }

  // Takes back what this extraction created, newest first (files, then folders from the
  // deepest), through the same descriptor walk. Best effort: the caller removes the staging
  // folder on any outcome but success anyway.
  void remove_written() {
    if (!root_.valid()) return;
    FolderWalker walker(root_);
    std::string failed_at;
    for (auto it = created_files_.rbegin(); it != created_files_.rend(); ++it) {
      auto parent = walker.open(parent_of(**it), failed_at);
      if (parent.ok()) (void)parent.value()->remove_file(leaf_of(**it));
    }
    for (auto it = created_folders_.rbegin(); it != created_folders_.rend(); ++it) {
      auto parent = walker.open(parent_of(**it), failed_at);
      // The walker may hold this very folder open; removing an open folder is fine here.
      if (parent.ok()) (void)parent.value()->remove_dir(leaf_of(**it));
    }
  }

  ArchiveFile& archive_;
  const ZipDirectory& listing_;
  const platform::Path& staging_;
  ExtractionProgress& progress_;
  DirHandle root_;
  std::unique_ptr<unsigned char[]> input_;
  std::unique_ptr<unsigned char[]> output_;
  std::uint64_t done_ = 0;
  std::vector<const std::string*> created_folders_;
  std::vector<const std::string*> created_files_;
};

}  // namespace

CoreError entry_error(std::string_view message, std::string_view name) {
  std::string text(message);
  text.append(" : « ");
  text.append(name);
  text.append(" »");
  return core_error_new(ErrorCode::ArchiveUnsafe, text);
}

CoreError extracted_write_error(const IoError& error) { return core_error_from_io(kWriteContext, error); }

Result<platform::Path> staged_entry_path(const platform::Path& staging, std::string_view name) {
  platform::Path path = staging;
  bool any = false;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    const std::size_t slash = std::min(name.find('/', pos), name.size());
    const std::string_view segment = name.substr(pos, slash - pos);
    // Each segment must be one plain name; the listing's names already are, this keeps the
    // function safe for any caller.
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos) {
      return entry_error("chemin hors du dossier provisoire", name);
    }
    path /= platform::Path(std::string(segment));
    any = true;
    pos = slash + 1;
  }
  if (!any || !path_is_inside(path, staging)) return entry_error("chemin hors du dossier provisoire", name);
  return path;
}

ExtractionOutcome extract_archive(ArchiveFile& archive, const ZipDirectory& listing, const platform::Path& staging,
                                  ExtractionProgress& progress) {
  return Extraction(archive, listing, staging, progress).run();
}

}  // namespace qm
