// Safe file writing: write beside the target, flush, rename over it.
#include "fsutil/fsutil.h"

#include <chrono>
#include <string>
#include <thread>

#include "fsutil/fsutil_target_lock.h"
#include "ids/ids.h"
#include "log/log.h"

namespace qm {

namespace {

constexpr int kRenameAttempts = 10;
constexpr auto kRenamePause = std::chrono::milliseconds(25);

// Refusals that another process holding the file causes and that end by themselves.
bool worth_retrying(const IoError& error) {
  return error.kind == IoErrorKind::PermissionDenied || error.kind == IoErrorKind::ResourceBusy;
}

// The folder flush after the rename failed: the caller's write did happen, but may not
// survive a power loss. The error keeps its kind and code (a full disk stays one) and says
// that the target is already replaced.
IoError folder_not_flushed(const IoError& cause) {
  std::string text = "fichier remplacé, dossier non synchronisé : ";
  text += io_error_kind_name(cause.kind);
  if (cause.os_code) text += " (code " + std::to_string(*cause.os_code) + ")";
  IoError error = cause;
  error.text = std::move(text);
  return error;
}

enum class ParentFolder : std::uint8_t { Create, MustExist };

// write_atomic without taking the target's lock: the caller holds it. `replaced` tells
// whether the target holds the new bytes, also when the folder flush after it failed.
IoStatus write_atomic_locked(const Path& target, std::string_view bytes, bool* replaced = nullptr,
                             ParentFolder parent_folder = ParentFolder::Create) {
  if (replaced != nullptr) *replaced = false;
  const Path parent = target.parent_path();
  if (parent.empty()) {
    return IoError::with_text(IoErrorKind::InvalidInput, "chemin sans dossier parent");
  }
  platform::Platform& os = platform::current();
  if (parent_folder == ParentFolder::Create) {
    if (auto made = os.create_dir_all(parent); !made.ok()) return made;
  }

  const Path temp = path_with_suffix(target, ".tmp");
  auto opened = os.open_for_write(temp);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<platform::WritableFile> file = std::move(opened).value();
  // On a write, flush or close failure the temporary file stays: the next save of this target
  // truncates and reuses it.
  if (auto written = file->write(bytes); !written.ok()) return written;
  if (auto synced = file->sync(); !synced.ok()) return synced;
  if (auto closed = file->close(); !closed.ok()) return closed;
  file.reset();

  if (auto moved = rename_retry(temp, target); !moved.ok()) {
    (void)os.remove_file(temp);  // best effort: the rename failure is what the caller needs
    return moved;
  }
  if (replaced != nullptr) *replaced = true;
  // The new name is only durable once the folder itself is flushed. Callers act on a write
  // that succeeded (a journal replay deletes what the record replaces), so a failed flush is
  // theirs to know: they may retry, and the target already holds the new bytes.
  if (auto synced = os.sync_dir(parent); !synced.ok()) return folder_not_flushed(synced.error());
  return IoStatus::success();
}

}  // namespace

IoStatus write_atomic(const Path& target, std::string_view bytes) {
  TargetLock lock(target);
  return write_atomic_locked(target, bytes);
}

IoStatus write_atomic_in_place(const Path& target, std::string_view bytes) {
  TargetLock lock(target);
  return write_atomic_locked(target, bytes, nullptr, ParentFolder::MustExist);
}

Status<CoreError> save_json(const Path& target, const JsonValue& value) {
  const Path parent = target.parent_path();
  if (!parent.empty()) {
    if (auto made = platform::current().create_dir_all(parent); !made.ok()) {
      return core_error_from_io("création du dossier de configuration", made.error());
    }
  }
  std::string text = json_to_string(value, /*pretty=*/true);
  text += '\n';

  // Held across both writes so that concurrent saves of one target leave the file and its
  // backup with the same content.
  TargetLock lock(target);
  bool replaced = false;
  IoStatus written = write_atomic_locked(target, text, &replaced);
  // A target replaced but not flushed still gets its backup, so that the two stay alike.
  if (!replaced) return core_error_from_io("enregistrement de l'état local", written.error());
  if (auto backup = write_atomic(path_with_suffix(target, ".bak"), text); !backup.ok()) {
    std::string message = "copie de secours non écrite pour \"";
    message += target.filename().string();
    message += "\" : ";
    message += io_error_kind_name(backup.error().kind);
    log::warn(log::kFsutil, message);
  }
  if (!written.ok()) return core_error_from_io("enregistrement de l'état local", written.error());
  return Status<CoreError>::success();
}

IoStatus rename_retry(const Path& from, const Path& to) {
  platform::Platform& os = platform::current();
  for (int attempt = 1;; ++attempt) {
    IoStatus moved = os.rename_replace(from, to);
    if (moved.ok() || attempt == kRenameAttempts || !worth_retrying(moved.error())) return moved;
    std::this_thread::sleep_for(kRenamePause);
  }
}

Path path_with_suffix(const Path& path, std::string_view suffix) {
  const Path name = path.filename();
  if (name.empty() || name == "." || name == "..") return path / Path(std::string(suffix));
  Path out = path;
  out += std::string(suffix);
  return out;
}

void quarantine_corrupt_file(const Path& path) {
  platform::Platform& os = platform::current();
  for (const Path& file : {path, path_with_suffix(path, ".bak")}) {
    if (!os.metadata(file).ok()) continue;
    const Path aside = path_with_suffix(file, ".corrompu-" + std::to_string(unix_now()));
    // Never replaces: an earlier quarantined copy with the same second stays as it is.
    (void)os.rename_noreplace(file, aside);
  }
}

IoStatus remove_file_owned(const Path& path) { return platform::current().remove_file(path); }

Path join_name(const Path& folder, const std::string& name) {
  // Appended as text: a name starting with "/" must not replace the folder, as operator/
  // would make it.
  std::string out = folder.native();
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return Path(std::move(out));
}

Path journal_dir(const Path& data_dir) { return data_dir / "Config" / "journal"; }
Path installs_dir(const Path& data_dir) { return data_dir / "Config" / "installs"; }

}  // namespace qm
