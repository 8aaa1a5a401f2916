// Folder trees: removing, copying and measuring them without following links.
//
// Walks hold each folder open (platform::Directory) and reach its entries by name, so a
// folder replaced by a link during a walk cannot redirect it. They never enter another
// mount. The device number alone does not tell one: a folder bind-mounted from the same file
// system shares it. So an entry is another mount when the system marks it as a mount root,
// when its mount id differs from the top's, or (folders) when its device does. Removing or
// copying through one fails (removing would empty a volume that rmdir cannot take away, and a
// silent skip would lose it from a copy); measuring skips it.
//
// Read-only on this system means the owner's write bit is clear. Deleting an entry needs
// write (and search) permission on the folder holding it, not on the entry, so when a removal
// is refused the walk gives the owner write and search on that folder - which is about to be
// removed itself - and tries once more. The folder holding the top of the tree is never
// changed.
#include "fsutil/fsutil.h"

namespace qm {

namespace {

using platform::Directory;
using platform::FileInfo;
using platform::FileType;

// The mount a walk started on.
struct Volume {
  std::uint64_t device = 0;
  std::uint64_t mount_id = 0;  // 0: the system does not tell
};

Volume volume_of(const FileInfo& top) { return Volume{top.device, top.mount_id}; }

// Whether a folder lies on the walk's mount, by its device and mount id alone (the folder
// above the top may well be a mount root itself).
bool on_volume(const FileInfo& folder, const Volume& volume) {
  if (folder.device != volume.device) return false;
  return folder.mount_id == 0 || volume.mount_id == 0 || folder.mount_id == volume.mount_id;
}

bool is_other_mount(const FileInfo& entry, const Volume& volume) {
  if (entry.mount_root) return true;
  if (entry.mount_id != 0 && volume.mount_id != 0 && entry.mount_id != volume.mount_id) return true;
  // Only folders are judged by device: some file systems (overlays) give files the device
  // of the layer they come from.
  return entry.type == FileType::Directory && entry.device != volume.device;
}

IoError mount_point_error() {
  return IoError::with_text(IoErrorKind::CrossesDevices, "un autre volume est monté dans le dossier");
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

IoStatus remove_contents(Directory& folder, const Volume& volume) {
  auto names = folder.list();
  if (!names.ok()) return names.error();
  for (const std::string& name : names.value()) {
    auto info = folder.entry_metadata(name);
    if (!info.ok()) {
      if (info.error().kind == IoErrorKind::NotFound) continue;  // removed meanwhile
      return info.error();
    }
    if (info.value().type != FileType::Symlink && is_other_mount(info.value(), volume)) return mount_point_error();
    if (info.value().type == FileType::Directory) {
      {
        auto sub = folder.open_subdir(name);
        if (!sub.ok()) return sub.error();
        if (auto emptied = remove_contents(*sub.value(), volume); !emptied.ok()) return emptied;
      }
      if (auto removed = remove_entry(folder, [&] { return folder.remove_subdir(name); }); !removed.ok()) {
        return removed;
      }
    } else {
      // Files, links (removed, never followed), FIFOs, sockets, devices.
      if (auto removed = remove_entry(folder, [&] { return folder.remove_file(name); }); !removed.ok()) {
        return removed;
      }
    }
  }
  return IoStatus::success();
}

std::uint64_t size_of_contents(Directory& folder, const Volume& volume) {
  auto names = folder.list();
  if (!names.ok()) return 0;
  std::uint64_t total = 0;
  for (const std::string& name : names.value()) {
    auto info = folder.entry_metadata(name);
    if (!info.ok()) continue;
    switch (info.value().type) {
      case FileType::Symlink: break;  // a link's target is not part of the tree
      case FileType::Directory: {
        if (is_other_mount(info.value(), volume)) break;
        auto sub = folder.open_subdir(name);
        if (sub.ok()) total += size_of_contents(*sub.value(), volume);
        break;
      }
      default:
        if (!is_other_mount(info.value(), volume)) total += info.value().size;
    }
  }
  return total;
}

IoStatus copy_contents(Directory& from, Directory& to, const Volume& volume) {
  auto names = from.list();
  if (!names.ok()) return names.error();
  for (const std::string& name : names.value()) {
    auto info = from.entry_metadata(name);
    if (!info.ok()) return info.error();
    if (info.value().type != FileType::Symlink && is_other_mount(info.value(), volume)) return mount_point_error();
    switch (info.value().type) {
      case FileType::Symlink: break;  // neither copied nor followed
      case FileType::Directory: {
        if (auto made = to.create_subdir(name); !made.ok()) return made;
        auto sub_from = from.open_subdir(name);
        if (!sub_from.ok()) return sub_from.error();
        auto sub_to = to.open_subdir(name);
        if (!sub_to.ok()) return sub_to.error();
        if (auto copied = copy_contents(*sub_from.value(), *sub_to.value(), volume); !copied.ok()) return copied;
        // Last, so that a read-only folder is still written into while it is filled.
        if (auto moded = sub_to.value()->set_mode(info.value().mode); !moded.ok()) return moded;
        break;
      }
      case FileType::File:
        if (auto copied = from.copy_file_to(name, to, name); !copied.ok()) return copied;
        break;
      case FileType::Other: break;  // FIFOs, sockets and devices hold no bytes to copy; opening a FIFO would block
    }
  }
  return IoStatus::success();
}

}  // namespace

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
  if (auto above = os.metadata(path / ".."); above.ok() && !on_volume(above.value(), volume_of(info.value()))) {
    return mount_point_error();
  }
  {
    auto folder = os.open_dir(path);
    if (!folder.ok()) {
      if (folder.error().kind == IoErrorKind::NotFound) return IoStatus::success();
      return folder.error();
    }
    if (auto emptied = remove_contents(*folder.value(), volume_of(info.value())); !emptied.ok()) return emptied;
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
      auto folder = os.open_dir(path);
      return folder.ok() ? size_of_contents(*folder.value(), volume_of(info.value())) : 0;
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
  auto source = os.open_dir(from);
  if (!source.ok()) return source.error();
  auto source_info = source.value()->info();
  if (!source_info.ok()) return source_info.error();
  auto target = os.open_dir(to);
  if (!target.ok()) return target.error();
  if (auto copied = copy_contents(*source.value(), *target.value(), volume_of(source_info.value())); !copied.ok()) {
    return copied;
  }
  if (auto moded = target.value()->set_mode(source_info.value().mode); !moded.ok()) return moded;
  // Callers delete the source once the copy returns (a library move does): until the copy is
  // flushed, a power loss could leave neither. One flush of the target's file system covers
  // every file and folder written, far cheaper than one per file.
  return target.value()->sync_filesystem();
}

}  // namespace qm
