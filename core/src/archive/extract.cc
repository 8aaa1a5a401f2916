#include "archive/extract.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "archive/entry_writer.h"
#include "archive/folder_walker.h"
#include "archive/names.h"
#include "fsutil/fsutil.h"

namespace qm {

namespace {

constexpr auto kReportInterval = std::chrono::milliseconds(250);
// Entries written at once: one writer a processor, within these bounds. Inflating and hashing
// are the bottleneck and entries are independent, so writers side by side scale with the
// processors; two keep the disk busy while one computes even on one processor. Each holds
// 192 KiB of buffers and a decoder of about 40 KiB, so memory stays fixed by the writer count
// whatever the archive.
constexpr unsigned kMinWriters = 2;
constexpr unsigned kMaxWriters = 16;
// Files created and waiting for a writer; each holds an open descriptor.
constexpr std::size_t kMaxQueued = 16;

constexpr std::string_view kWriteContext = "écriture d'un fichier extrait";
constexpr std::string_view kReplacedByLink = "dossier créé remplacé par un lien ou un point de réanalyse";
constexpr std::string_view kNotPlain = "le dossier provisoire n'est pas un dossier ordinaire";

// A folder that should be ours could not be opened as a plain folder: something replaced it.
CoreError walk_error(const IoError& error, std::string_view folder) {
  if (error.kind == IoErrorKind::FilesystemLoop || error.kind == IoErrorKind::NotADirectory) {
    return entry_error(kReplacedByLink, folder);
  }
  return extracted_write_error(error);
}

struct Job {
  std::size_t index = 0;
  std::unique_ptr<platform::WritableFile> file;
};

class Extraction {
 public:
  Extraction(ArchiveFile& archive, const ZipDirectory& listing, const platform::Path& staging,
             ExtractionProgress& progress)
      : archive_(archive), listing_(listing), staging_(staging), progress_(progress) {}

  ExtractionOutcome run() {
    if (auto error = open_staging()) return std::move(*error);
    ExtractionOutcome outcome;
    try {
      outcome = extract_all();
    } catch (...) {
      // The caller's report (or an allocation) threw: no writer may outlive this call, and a
      // joinable thread destroyed here would end the process.
      stop_writers();
      remove_written();
      throw;
    }
    if (!std::holds_alternative<std::vector<ExtractedFile>>(outcome)) remove_written();
    return outcome;
  }

 private:
  std::optional<CoreError> open_staging() {
    if (!is_plain_dir(staging_)) return core_error_new(ErrorCode::ArchiveUnsafe, kNotPlain);
    // Bind to the folder itself: a link swapped in after the check fails here (O_NOFOLLOW).
    auto root = platform::current().open_dir(staging_);
    if (!root.ok()) {
      const IoErrorKind kind = root.error().kind;
      if (kind == IoErrorKind::FilesystemLoop || kind == IoErrorKind::NotADirectory) {
        return core_error_new(ErrorCode::ArchiveUnsafe, kNotPlain);
      }
      return core_error_from_io(kWriteContext, root.error());
    }
    root_ = std::move(root).value();
    auto names = root_->list();
    if (!names.ok()) return core_error_from_io(kWriteContext, names.error());
    if (!names->empty()) return core_error_new(ErrorCode::ArchiveUnsafe, "le dossier provisoire n'est pas vide");
    return std::nullopt;
  }

  ExtractionOutcome extract_all() {
    FolderWalker walker(*root_);
    for (const std::string& folder : listing_.directories) {
      if (cancel_requested_now()) return ExtractionCancelled{};
      if (auto error = make_folder(walker, folder)) return std::move(*error);
    }

    results_.resize(listing_.files.size());
    start_writers();
    dispatch_files(walker);
    wait_for_writers();
    if (writer_exception_) std::rethrow_exception(writer_exception_);

    ExtractionOutcome outcome = collect();
    if (std::holds_alternative<std::vector<ExtractedFile>>(outcome)) {
      // One flush of the whole file system holding the staging folder commits every file
      // and folder written above in one journal transaction; flushing file by file would
      // cost one commit each.
      if (auto synced = root_->sync_filesystem(); !synced.ok()) return extracted_write_error(synced.error());
    }
    return outcome;
  }

  std::optional<CoreError> make_folder(FolderWalker& walker, const std::string& folder) {
    auto path = staged_entry_path(staging_, folder);
    if (!path.ok()) return path.error();
    std::string failed_at;
    auto parent = walker.open(parent_of(folder), failed_at);
    if (!parent.ok()) return walk_error(parent.error(), failed_at);
    const std::string_view leaf = leaf_of(folder);
    if (auto made = parent.value()->create_subdir(std::string(leaf)); !made.ok()) {
      if (made.error().kind == IoErrorKind::AlreadyExists) {
        return entry_error("collision de dossiers à l'extraction", folder);
      }
      return extracted_write_error(made.error());
    }
    created_folders_.push_back(&folder);
    auto info = parent.value()->entry_metadata(std::string(leaf));
    if (!info.ok()) return core_error_from_io(kWriteContext, info.error());
    if (info->type != platform::FileType::Directory) return entry_error(kReplacedByLink, folder);
    return std::nullopt;
  }

  // Creates each file here, in listing order (so collisions show up in order and the folder
  // walk stays on one thread), and hands it to a writer.
  void dispatch_files(FolderWalker& walker) {
    for (std::size_t i = 0; i < listing_.files.size(); ++i) {
      pump();
      if (stop_from_.load() != kNoEntryStop) return;
      const ZipEntry& entry = listing_.files[i];
      auto file = create_file(walker, entry);
      if (!file.ok()) {
        results_[i] = file.error();
        stop_from(i);
        return;
      }
      created_files_.push_back(&entry.name);
      if (writers_.empty()) {
        // No writer thread could be started: write here, reporting as we go.
        EntryContext context{archive_, progress_.control, stop_from_, done_, [this] { pump(); }};
        results_[i] = write_entry(entry, i, std::move(file).value(), inline_buffers(), context);
        if (!std::holds_alternative<ExtractedFile>(*results_[i])) stop_from(i);
      } else {
        enqueue(Job{i, std::move(file).value()});
      }
    }
  }

  Result<std::unique_ptr<platform::WritableFile>> create_file(FolderWalker& walker, const ZipEntry& entry) {
    auto path = staged_entry_path(staging_, entry.name);
    if (!path.ok()) return path.error();
    std::string failed_at;
    auto parent = walker.open(parent_of(entry.name), failed_at);
    if (!parent.ok()) return walk_error(parent.error(), failed_at);
    auto created = parent.value()->create_file(std::string(leaf_of(entry.name)));
    if (!created.ok()) {
      if (created.error().kind == IoErrorKind::AlreadyExists) {
        return entry_error("collision de fichiers à l'extraction", entry.name);
      }
      return extracted_write_error(created.error());
    }
    return std::move(created).value();
  }

  // --- writers ---

  void start_writers() {
    const unsigned processors = std::clamp(std::thread::hardware_concurrency(), kMinWriters, kMaxWriters);
    const std::size_t wanted = std::min<std::size_t>(processors, listing_.files.size());
    for (std::size_t i = 0; i < wanted; ++i) {
      try {
        writers_.emplace_back([this] { writer_loop(); });
      } catch (const std::system_error&) {
        break;  // fewer writers, or none: dispatch_files then writes inline
      }
    }
  }

  void writer_loop() {
    std::optional<EntryBuffers> buffers;
    EntryContext context{archive_, progress_.control, stop_from_, done_, {}};
    while (auto job = next_job()) {
      const ZipEntry& entry = listing_.files[job->index];
      EntryResult result = EntryStopped::Abandoned;
      if (stop_from_.load() > job->index) {
        try {
          if (!buffers) buffers.emplace();
          result = write_entry(entry, job->index, std::move(job->file), *buffers, context);
        } catch (...) {
          // Handed to the calling thread, which rethrows it once every writer has stopped.
          std::lock_guard lock(mutex_);
          if (!writer_exception_) writer_exception_ = std::current_exception();
          result = EntryStopped::Abandoned;
          stop_from(0);
        }
      }
      if (!std::holds_alternative<ExtractedFile>(result)) stop_from(job->index);
      // Each slot has exactly one writer; the main thread reads them after the joins.
      results_[job->index] = std::move(result);
      {
        std::lock_guard lock(mutex_);
        ++finished_;
      }
      changed_.notify_all();
    }
  }

  std::optional<Job> next_job() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    changed_.notify_all();
    return job;
  }

  void enqueue(Job job) {
    std::unique_lock lock(mutex_);
    while (queue_.size() >= kMaxQueued) {
      changed_.wait_for(lock, kReportInterval);
      lock.unlock();
      pump();
      lock.lock();
    }
    queue_.push_back(std::move(job));
    ++dispatched_;
    lock.unlock();
    changed_.notify_all();
  }

  // Lets the writers finish (or give up, past a failure or a cancel), reporting progress meanwhile.
  void wait_for_writers() {
    if (writers_.empty()) return;
    std::unique_lock lock(mutex_);
    closed_ = true;
    changed_.notify_all();
    while (finished_ < dispatched_) {
      changed_.wait_for(lock, kReportInterval);
      lock.unlock();
      pump();
      lock.lock();
    }
    lock.unlock();
    for (std::thread& writer : writers_) writer.join();
    writers_.clear();
  }

  // Stops every writer at its next run and joins them, without reporting (the way out of an
  // exception).
  void stop_writers() {
    stop_from(0);
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    for (std::thread& writer : writers_) writer.join();
    writers_.clear();
  }

  // Entries from `index` on stop; an earlier stop point stays.
  void stop_from(std::size_t index) {
    std::size_t current = stop_from_.load();
    while (index < current && !stop_from_.compare_exchange_weak(current, index)) {
    }
  }

  // On the calling thread only: progress at most every 250 ms, when bytes were written since
  // the last report, and the cancel check.
  void pump() {
    const std::uint64_t done = done_.load(std::memory_order_relaxed);
    if (done != reported_) {
      const auto now = ExtractionProgress::Clock::now();
      if (now - progress_.last_report >= kReportInterval) {
        progress_.last_report = now;
        reported_ = done;
        if (progress_.report) progress_.report(done, progress_.total);
      }
    }
    if (cancel_requested_now()) stop_from(0);
  }

  bool cancel_requested_now() {
    if (progress_.control != nullptr && cancel_requested(*progress_.control)) cancelled_ = true;
    return cancelled_;
  }

  // The outcome one entry after the other would have had: the first entry in listing order
  // that did not finish decides (its error, or the cancel that stopped it); a cancel seen
  // when everything was written still counts.
  ExtractionOutcome collect() {
    bool cancelled = cancelled_;
    for (std::optional<EntryResult>& slot : results_) {
      // Never created: creation stopped at an earlier failure or at the cancel.
      if (!slot) {
        cancelled = true;
        break;
      }
      if (auto* error = std::get_if<CoreError>(&*slot)) return std::move(*error);
      // Stopped without an error of its own: only a cancel stops an entry that precedes
      // every failure.
      if (std::holds_alternative<EntryStopped>(*slot)) {
        cancelled = true;
        break;
      }
    }
    if (cancelled) return ExtractionCancelled{};
    std::vector<ExtractedFile> files;
    files.reserve(results_.size());
    for (std::optional<EntryResult>& slot : results_) files.push_back(std::move(std::get<ExtractedFile>(*slot)));
    return files;
  }

  EntryBuffers& inline_buffers() {
    if (!inline_buffers_) inline_buffers_.emplace();
    return *inline_buffers_;
  }

  // Takes back what this extraction created, newest first (files, then folders from the
  // deepest), through the same descriptor walk. Best effort: the caller removes the staging
  // folder on any outcome but success anyway.
  void remove_written() {
    if (!root_) return;
    FolderWalker walker(*root_);
    std::string failed_at;
    for (auto it = created_files_.rbegin(); it != created_files_.rend(); ++it) {
      auto parent = walker.open(parent_of(**it), failed_at);
      if (parent.ok()) (void)parent.value()->remove_file(std::string(leaf_of(**it)));
    }
    for (auto it = created_folders_.rbegin(); it != created_folders_.rend(); ++it) {
      auto parent = walker.open(parent_of(**it), failed_at);
      if (parent.ok()) (void)parent.value()->remove_subdir(std::string(leaf_of(**it)));
    }
  }

  ArchiveFile& archive_;
  const ZipDirectory& listing_;
  const platform::Path& staging_;
  ExtractionProgress& progress_;
  std::unique_ptr<platform::Directory> root_;

  std::vector<const std::string*> created_folders_;
  std::vector<const std::string*> created_files_;
  std::vector<std::optional<EntryResult>> results_;
  std::optional<EntryBuffers> inline_buffers_;

  // See EntryContext::stop_from.
  std::atomic<std::size_t> stop_from_{kNoEntryStop};
  std::exception_ptr writer_exception_;
  std::atomic<std::uint64_t> done_{0};
  std::uint64_t reported_ = 0;
  bool cancelled_ = false;

  std::vector<std::thread> writers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::size_t dispatched_ = 0;
  std::size_t finished_ = 0;
  bool closed_ = false;
};

}  // namespace

CoreError entry_error(std::string_view message, std::string_view name) {
  return core_error_new(ErrorCode::ArchiveUnsafe, entry_message(message, name));
}

CoreError extracted_write_error(const IoError& error) { return core_error_from_io(kWriteContext, error); }

Result<platform::Path> staged_entry_path(const platform::Path& staging, std::string_view name) {
  platform::Path path = staging;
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
    pos = slash + 1;
  }
  if (!path_is_inside(path, staging)) return entry_error("chemin hors du dossier provisoire", name);
  return path;
}

ExtractionOutcome extract_archive(ArchiveFile& archive, const ZipDirectory& listing, const platform::Path& staging,
                                  ExtractionProgress& progress) {
  return Extraction(archive, listing, staging, progress).run();
}

}  // namespace qm
