// The library root's marker and the check every job makes before it touches a library root.
#include <string>

#include "platform/platform.h"
#include "store/store.h"

namespace qm {

namespace {

constexpr std::string_view kLibraryMissing =
    "le dossier de la bibliothèque est introuvable : le disque est-il branché ?";

bool is_folder(const Path& path, bool follow_link) {
  platform::Platform& os = platform::current();
  auto info = follow_link ? os.metadata(path) : os.symlink_metadata(path);
  return info.ok() && info.value().type == platform::FileType::Directory;
}

}  // namespace

Path library_marker_file(const Path& root) { return root / std::string(kLibraryMarkerName); }

IoStatus write_library_marker(const Path& root) {
  JsonValue marker = json_object(
      {{"library", JsonValue::string(std::string(kLibraryFolderName))}, {"root", JsonValue::string(path_text(root))}});
  return write_atomic_in_place(library_marker_file(root), json_to_string(marker, /*pretty=*/true) + "\n");
}

CoreError library_missing_error() { return core_error_new(ErrorCode::Io, kLibraryMissing); }

bool is_library_missing_error(const CoreError& error) {
  return error.code == ErrorCode::Io && error.message == kLibraryMissing;
}

bool library_root_in_place(const Path& root, const Path& data_dir) {
  const bool is_data_dir = paths_equal(root, data_dir);
  // The data folder is the engine's own (its lock file is inside): a link to it, made on
  // purpose, is followed. A chosen root was refused as a link when it was made.
  if (!is_folder(root, /*follow_link=*/is_data_dir)) return false;
  if (is_plain_file(library_marker_file(root))) return true;
  // A root from before the marker: the data folder, or a root that holds its "Games" folder
  // (every job that ever used a root made it), is the library seen in place. An empty folder
  // is not: it is what an unmounted drive leaves behind at its mount point. The marker is
  // written now; when it cannot be (a read-only volume), the root still counts this time.
  if (!is_data_dir && !is_folder(root / "Games", /*follow_link=*/false)) return false;
  (void)write_library_marker(root);
  return true;
}

Status<CoreError> require_library_root(const Path& root, const Path& data_dir) {
  if (library_root_in_place(root, data_dir)) return Status<CoreError>::success();
  return library_missing_error();
}

IoStatus create_library_folder(const Path& folder) {
  IoStatus made = platform::current().create_dir(folder);
  if (!made.ok() && made.error().kind == IoErrorKind::AlreadyExists && is_plain_dir(folder)) return IoStatus::success();
  return made;
}

}  // namespace qm
