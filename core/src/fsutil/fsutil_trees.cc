// Folder trees: removing, copying and measuring them without following links.
//
// Each is one walk of fsutil/tree_walker.h: an explicit stack and a few open folders whatever
// the depth, entries reached by name from their open folder (so a folder replaced by a link
// during a walk cannot redirect it), never another mount. Removing or copying through a mount
// fails (removing would empty a volume that rmdir cannot take away, and a silent skip would
// lose it from a copy); measuring skips it.
//
// Read-only on this system means the owner's write bit is clear. Deleting an entry needs
// write (and search) permission on the folder holding it, not on the entry, so when a removal
// is refused the walk gives the owner write and search on that folder - which is about to be
// removed itself - and tries once more. The folder holding the top of the tree is never
// changed.
#include <algorithm>
#include <string>
#include <vector>

#include "fsutil/fsutil.h"
#include "fsutil/tree_walker.h"

namespace qm {

namespace {

using platform::Directory;
using platform::FileInfo;
using platform::FileType;
using Step = TreeWalker::Step;

// Whether a folder lies on the mount of `top`, by its device and mount id alone (the folder
// above the top may well be a mount root itself).
bool on_volume(const FileInfo& folder, const FileInfo& top) {
  if (folder.device != top.device) return false;
  return folder.mount_id == 0 || top.mount_id == 0 || folder.mount_id == top.mount_id;
}

bool is_not_found(const IoStatus& status) { return !status.ok() && status.error().kind == IoErrorKind::NotFound; }

bool is_denied(const IoStatus& status) { return !status.ok() && status.error().kind == IoErrorKind::PermissionDenied; }

// Owner write and search on the folder, so that its entries can be removed.
void make_removable(Directory& folder) {
  auto info = folder.info();
  if (info.ok() && (info.value().mode & 0300) != 0300) (void)folder.set_mode(info.value().mode | 0300);
}

// Removes one entry of `folder` with `remove`; gone already is success; a refusal gets one
// more attempt after the folder is made writable.
template <typename Remove>
IoStatus remove_entry(Directory& folder, Remove remove) {
  IoStatus removed = remove();
  if (is_not_found(removed)) return IoStatus::success();
  if (!is_denied(removed)) return removed;
  make_removable(folder);
  removed = remove();
  return is_not_found(removed) ? IoStatus::success() : removed;
}

// Empties the walk's top folder: every entry, folders after what they hold.
IoStatus remove_contents(TreeWalker& walk) {
  for (;;) {
    auto step = walk.next();
    if (!step.ok()) return step.error();
    if (!step.value()) return IoStatus::success();
    const Step& s = *step.value();
    Directory& folder = walk.folder();
    if (s.kind == Step::Kind::Leave) {
      if (IoStatus removed = remove_entry(folder, [&] { return folder.remove_subdir(s.name); }); !removed.ok()) {
        return removed;
      }
      continue;
    }
    if (!s.info.ok()) {
      if (s.info.error().kind == IoErrorKind::NotFound) continue;  // removed meanwhile
      return s.info.error();
    }
    const FileInfo& info = s.info.value();
    if (info.type != FileType::Symlink && walk.on_other_mount(info)) return mount_point_error();
    if (info.type == FileType::Directory) {
      if (IoStatus entered = walk.enter(s); !entered.ok()) return entered;
      continue;
    }
    // Files, links (removed, never followed), FIFOs, sockets, devices.
    if (IoStatus removed = remove_entry(folder, [&] { return folder.remove_file(s.name); }); !removed.ok()) {
      return removed;
    }
  }
}

std::uint64_t size_of_contents(TreeWalker& walk) {
  std::uint64_t total = 0;
  for (;;) {
    auto step = walk.next();
    if (!step.ok() || !step.value()) return total;
    const Step& s = *step.value();
    if (s.kind == Step::Kind::Leave || !s.info.ok()) continue;  // an entry that cannot be read counts nothing
    const FileInfo& info = s.info.value();
    if (info.type == FileType::Symlink || walk.on_other_mount(info)) continue;  // not part of the tree
    if (info.type == FileType::Directory) {
      (void)walk.enter(s);  // a folder that cannot be entered counts nothing
      continue;
    }
    total += info.size;
  }
}

// FIFOs, sockets and devices cannot be made again by a copy (and opening a FIFO would block):
// leaving them out would lose them silently once the source is removed.
IoError not_reproducible(const std::string& name) {
  return IoError::with_text(IoErrorKind::Unsupported,
                            "fichier spécial (tube, socket ou périphérique) impossible à copier : « " + name + " »");
}

// Copies the walk's tree into `target`, step for step.
IoStatus copy_contents(TreeWalker& walk, FolderChain& target) {
  for (;;) {
    auto step = walk.next();
    if (!step.ok()) return step.error();
    if (!step.value()) return IoStatus::success();
    const Step& s = *step.value();
    if (s.kind == Step::Kind::Leave) {
      auto left = target.leave();
      if (!left.ok()) return left.error();
      // Last, so that a read-only folder is still written into while it is filled.
      if (IoStatus moded = left.value()->set_mode(s.info.value().mode); !moded.ok()) return moded;
      continue;
    }
    if (!s.info.ok()) return s.info.error();
    const FileInfo& info = s.info.value();
    if (info.type != FileType::Symlink && walk.on_other_mount(info)) return mount_point_error();
    switch (info.type) {
      case FileType::Symlink: {
        // A game's links (a save slot pointing at another) are part of it: copied as their
        // text, never followed.
        auto text = walk.folder().read_link(s.name);
        if (!text.ok()) return text.error();
        if (IoStatus made = target.current().create_symlink(s.name, text.value()); !made.ok()) return made;
        break;
      }
      case FileType::Directory: {
        if (IoStatus made = target.current().create_subdir(s.name); !made.ok()) return made;
        if (IoStatus entered = target.enter(s.name, std::nullopt); !entered.ok()) return entered;
        if (IoStatus entered = walk.enter(s); !entered.ok()) return entered;
        break;
      }
      case FileType::File:
        if (IoStatus copied = walk.folder().copy_file_to(s.name, target.current(), s.name); !copied.ok()) {
          return copied;
        }
        break;
      case FileType::Other: return not_reproducible(s.name);
    }
  }
}

// Whether two folders hold the same names.
bool same_names(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Whether the entry `name` of the walk's folder and of `copy`'s current folder agree: kind,
// size of a file, text of a link. Entering a folder is left to the caller.
bool same_entry_as_copied(TreeWalker& walk, FolderChain& copy, const std::string& name, const FileInfo& ours,
                          const FileInfo& theirs) {
  if (ours.type != theirs.type || walk.on_other_mount(ours)) return false;
  switch (ours.type) {
    case FileType::File: return ours.size == theirs.size;
    case FileType::Symlink: {
      auto a = walk.folder().read_link(name);
      auto b = copy.current().read_link(name);
      return a.ok() && b.ok() && a.value() == b.value();
    }
    case FileType::Directory: return true;
    case FileType::Other: return false;  // never copied
  }
  return false;
}

}  // namespace

bool exists_no_follow(const Path& path) { return platform::current().symlink_metadata(path).ok(); }

bool is_plain_dir(const Path& path) {
  auto info = platform::current().symlink_metadata(path);
  return info.ok() && info.value().type == FileType::Directory;
}

bool is_plain_file(const Path& path) {
  auto info = platform::current().symlink_metadata(path);
  return info.ok() && info.value().type == FileType::File;
}

IoStatus clear_readonly_attribute(const Path& path) {
  platform::Platform& os = platform::current();
  auto info = os.symlink_metadata(path);
  if (!info.ok()) return info.error();
  const std::uint32_t mode = info.value().mode;
  switch (info.value().type) {
    case FileType::Symlink: return IoStatus::success();  // a link has no permissions of its own here
    case FileType::Directory:
      // Removing entries needs search as well as write.
      return (mode & 0300) == 0300 ? IoStatus::success() : os.set_mode(path, mode | 0300);
    default: return (mode & 0200) != 0 ? IoStatus::success() : os.set_mode(path, mode | 0200);
  }
}

IoStatus remove_tree(const Path& path) {
  platform::Platform& os = platform::current();
  auto info = os.symlink_metadata(path);
  if (!info.ok()) {
    if (info.error().kind == IoErrorKind::NotFound) return IoStatus::success();
    return info.error();
  }
  auto remove_top = [&](auto remove) {
    IoStatus removed = remove();
    if (is_not_found(removed)) return IoStatus::success();
    if (!is_denied(removed)) return removed;
    (void)clear_readonly_attribute(path);
    removed = remove();
    return is_not_found(removed) ? IoStatus::success() : removed;
  };
  if (info.value().type != FileType::Directory) {
    return remove_top([&] { return os.remove_file(path); });
  }

  // A mount point cannot be removed: emptying it first would only destroy what it holds. The
  // system marks it as a mount root; where it does not say, "<path>/.." - the folder above as
  // the system resolves it - lies on another mount. (The text's parent would be the folder
  // itself for "/mnt/x/" or "/mnt/x/.", and the check would pass.)
  if (info.value().mount_root) return mount_point_error();
  if (auto above = os.metadata(path / ".."); above.ok() && !on_volume(above.value(), info.value())) {
    return mount_point_error();
  }
  {
    auto walk = TreeWalker::open(path);
    if (!walk.ok()) {
      if (walk.error().kind == IoErrorKind::NotFound) return IoStatus::success();
      return walk.error();
    }
    if (IoStatus emptied = remove_contents(walk.value()); !emptied.ok()) return emptied;
  }
  return remove_top([&] { return os.remove_dir(path); });
}

std::uint64_t dir_size(const Path& path) {
  platform::Platform& os = platform::current();
  auto info = os.symlink_metadata(path);
  if (!info.ok()) return 0;
  switch (info.value().type) {
    case FileType::Symlink: return 0;
    case FileType::Directory: {
      auto walk = TreeWalker::open(path);
      return walk.ok() ? size_of_contents(walk.value()) : 0;
    }
    default: return info.value().size;
  }
}

bool is_cross_device(const IoError& error) {
  // Only the kind: errno 17 is EEXIST here, not the Windows "not same device".
  return error.kind == IoErrorKind::CrossesDevices;
}

IoStatus copy_dir_recursive(const Path& from, const Path& to) {
  platform::Platform& os = platform::current();
  if (auto made = os.create_dir(to); !made.ok()) return made;
  auto walk = TreeWalker::open(from);
  if (!walk.ok()) return walk.error();
  auto target = os.open_dir(to);
  if (!target.ok()) return target.error();
  auto target_info = target.value()->info();
  if (!target_info.ok()) return target_info.error();
  FolderChain copy(std::move(target).value(), target_info.value());
  if (IoStatus copied = copy_contents(walk.value(), copy); !copied.ok()) return copied;
  if (IoStatus moded = copy.current().set_mode(walk.value().top_info().mode); !moded.ok()) return moded;
  // Callers delete the source once the copy returns (a library move does): until the copy is
  // flushed, a power loss could leave neither. One flush of the target's file system covers
  // every file and folder written, far cheaper than one per file.
  return copy.current().sync_filesystem();
}

bool trees_match(const Path& original, const Path& copy) {
  auto walk = TreeWalker::open(original);
  if (!walk.ok()) return false;
  auto top = platform::current().open_dir(copy);
  if (!top.ok()) return false;
  auto top_info = top.value()->info();
  if (!top_info.ok()) return false;
  FolderChain other(std::move(top).value(), top_info.value());
  auto names = other.current().list();
  if (!names.ok() || !same_names(walk.value().names(), names.value())) return false;
  for (;;) {
    auto step = walk.value().next();
    if (!step.ok()) return false;
    if (!step.value()) return true;
    const Step& s = *step.value();
    if (s.kind == Step::Kind::Leave) {
      if (!other.leave().ok()) return false;
      continue;
    }
    if (!s.info.ok()) return false;
    auto theirs = other.current().entry_metadata(s.name);
    if (!theirs.ok() || !same_entry_as_copied(walk.value(), other, s.name, s.info.value(), theirs.value())) {
      return false;
    }
    if (s.info.value().type != FileType::Directory) continue;
    if (!walk.value().enter(s).ok() || !other.enter(s.name, theirs.value()).ok()) return false;
    names = other.current().list();
    if (!names.ok() || !same_names(walk.value().names(), names.value())) return false;
  }
}

}  // namespace qm
