// The library root's marker and the check every job makes before it touches a library root.
#include <string>

#include "platform/platform.h"
#include "store/store.h"

namespace qm {

namespace {

constexpr std::string_view kGamesFolder = "Games";
constexpr std::string_view kDownloadsFolder = "Downloads";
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
  // A root reached through a link (a library moved by hand, a link left in its place) is the
  // folder the link leads to: in place when that folder holds the marker.
  if (!is_folder(root, /*follow_link=*/true)) return false;
  if (is_plain_file(library_marker_file(root))) return true;
  // A root from before the marker: the data folder, or a root that holds its "Games" folder
  // (every job that ever used a root made it), is the library seen in place. An empty folder
  // is not: it is what an unmounted drive leaves behind at its mount point. The marker is
  // written now; when it cannot be (a read-only volume), the root still counts this time.
  // Through a link only the marker counts: nothing is written where a link leads on a guess.
  const bool linked = !is_folder(root, /*follow_link=*/false);
  if (!is_data_dir && (linked || !is_folder(root / "Games", /*follow_link=*/true))) return false;
  (void)write_library_marker(root);
  return true;
}

Status<CoreError> require_library_root(const Path& root, const Path& data_dir) {
  if (library_root_in_place(root, data_dir)) return Status<CoreError>::success();
  return library_missing_error();
}

IoStatus create_library_folder(const Path& folder) {
  IoStatus made = platform::current().create_dir(folder);
  if (made.ok() || made.error().kind != IoErrorKind::AlreadyExists) return made;
  if (is_plain_dir(folder)) return IoStatus::success();
  // The library's own subfolders may be links to folders the player made (games kept on
  // another disk); the working folders inside "Games" must be real, so that a swap's renames
  // stay on one volume.
  const std::string name = folder.filename().string();
  if ((name == kGamesFolder || name == kDownloadsFolder) && is_folder(folder, /*follow_link=*/true)) {
    return IoStatus::success();
  }
  return made;
}

}  // namespace qm
