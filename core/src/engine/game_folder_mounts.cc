#include "engine/game_folder_mounts.h"

#include <string>
#include <utility>
#include <vector>

#include "fsutil/tree_walker.h"

namespace qm {

IoResult<std::optional<Path>> find_mount_inside(const Path& folder) {
  auto opened = TreeWalker::open(folder);
  if (!opened.ok()) {
    // No folder, or a link or a file in its place: nothing is mounted in it, and the job
    // refuses what is not a plain folder with its own message.
    const IoErrorKind kind = opened.error().kind;
    if (kind == IoErrorKind::NotFound || kind == IoErrorKind::FilesystemLoop || kind == IoErrorKind::NotADirectory) {
      return std::optional<Path>();
    }
    return opened.error();
  }
  TreeWalker& walk = opened.value();
  if (walk.top_info().mount_root) return std::optional<Path>(folder);
  std::vector<std::string> inside;  // the names from `folder` down to the walk's folder
  auto here = [&](const std::string& name) {
    Path path = folder;
    for (const std::string& part : inside) path /= part;
    return path / name;
  };
  for (;;) {
    auto step = walk.next();
    if (!step.ok()) return step.error();
    if (!step.value()) return std::optional<Path>();
    const TreeWalker::Step& s = *step.value();
    if (s.kind == TreeWalker::Step::Kind::Leave) {
      inside.pop_back();
      continue;
    }
    if (!s.info.ok()) {
      if (s.info.error().kind == IoErrorKind::NotFound) continue;  // gone meanwhile
      return s.info.error();
    }
    const platform::FileInfo& entry = s.info.value();
    if (entry.type == platform::FileType::Symlink) continue;  // never followed
    if (walk.on_other_mount(entry)) return std::optional<Path>(here(s.name));
    if (entry.type != platform::FileType::Directory) continue;
    if (IoStatus entered = walk.enter(s); !entered.ok()) {
      if (entered.error().kind == IoErrorKind::NotFound) continue;
      return entered.error();
    }
    inside.push_back(s.name);
  }
}

Status<CoreError> refuse_volume_inside(const Path& game_folder, std::string_view context) {
  auto found = find_mount_inside(game_folder);
  if (!found.ok()) return core_error_from_io(context, found.error());
  if (!found.value()) return Status<CoreError>::success();
  return core_error_new(ErrorCode::Io, std::string(kVolumeInsideGameFolder) + found.value()->string());
}

}  // namespace qm
