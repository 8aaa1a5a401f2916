#include "fsutil/tree_walker.h"

#include <utility>

namespace qm {

namespace {

using platform::Directory;
using platform::FileInfo;
using platform::FileType;

// A folder of the tree is no longer where the walk left it.
IoError moved_during_walk() {
  return IoError::with_text(IoErrorKind::Other, "un dossier a été déplacé pendant le parcours");
}

}  // namespace

IoError mount_point_error() {
  return IoError::with_text(IoErrorKind::CrossesDevices, "un autre volume est monté dans le dossier");
}

bool same_entry(const FileInfo& a, const FileInfo& b) { return a.device == b.device && a.inode == b.inode; }

FolderChain::FolderChain(std::unique_ptr<Directory> top, const FileInfo& top_info) {
  frames_.push_back(Frame{top_info, std::move(top)});
}

IoStatus FolderChain::enter(const std::string& name, const std::optional<FileInfo>& expected) {
  auto opened = current().open_subdir(name);
  if (!opened.ok()) return opened.error();
  auto info = opened.value()->info();
  if (!info.ok()) return info.error();
  // Replaced by another folder between the look at the entry and its opening.
  if (expected && !same_entry(info.value(), *expected)) return moved_during_walk();
  frames_.push_back(Frame{info.value(), std::move(opened).value()});
  if (frames_.size() - first_open_ > kOpenFolders) {
    frames_[first_open_].folder.reset();
    ++first_open_;
  }
  return IoStatus::success();
}

IoResult<std::unique_ptr<Directory>> FolderChain::leave() {
  std::unique_ptr<Directory> left = std::move(frames_.back().folder);
  frames_.pop_back();
  Frame& parent = frames_.back();
  if (parent.folder == nullptr) {
    // Closed on the way down. ".." of the folder being left is its parent as the system
    // sees it now: a tree moved meanwhile gives another folder, which the identity tells.
    auto reopened = left->open_parent();
    if (!reopened.ok()) return reopened.error();
    auto info = reopened.value()->info();
    if (!info.ok()) return info.error();
    if (!same_entry(info.value(), parent.info)) return moved_during_walk();
    parent.folder = std::move(reopened).value();
    first_open_ = frames_.size() - 1;
  }
  return left;
}

TreeWalker::TreeWalker(std::unique_ptr<Directory> top, const FileInfo& info, std::vector<std::string> names)
    : top_(info), chain_(std::move(top), info) {
  listings_.push_back(Listing{std::string(), std::move(names), 0});
}

IoResult<TreeWalker> TreeWalker::open(const platform::Path& top) {
  auto folder = platform::current().open_dir(top);
  if (!folder.ok()) return folder.error();
  auto info = folder.value()->info();
  if (!info.ok()) return info.error();
  auto names = folder.value()->list();
  if (!names.ok()) return names.error();
  return TreeWalker(std::move(folder).value(), info.value(), std::move(names).value());
}

bool TreeWalker::on_other_mount(const FileInfo& entry) const {
  if (entry.mount_root) return true;
  if (entry.mount_id != 0 && top_.mount_id != 0 && entry.mount_id != top_.mount_id) return true;
  // Only folders are judged by device: some file systems (overlays) give files the device of
  // the layer they come from.
  return entry.type == FileType::Directory && entry.device != top_.device;
}

IoResult<std::optional<TreeWalker::Step>> TreeWalker::next() {
  Listing& listing = listings_.back();
  if (listing.next < listing.names.size()) {
    std::string name = listing.names[listing.next++];
    auto info = folder().entry_metadata(name);
    return std::optional<Step>(Step{Step::Kind::Entry, std::move(name), std::move(info)});
  }
  if (listings_.size() == 1) return std::optional<Step>();
  const FileInfo left_info = chain_.current_info();
  std::string name = std::move(listing.name);
  listings_.pop_back();
  auto left = chain_.leave();
  if (!left.ok()) return left.error();
  return std::optional<Step>(Step{Step::Kind::Leave, std::move(name), left_info});
}

IoStatus TreeWalker::enter(const Step& entry) {
  if (entry.kind != Step::Kind::Entry || !entry.info.ok()) return IoError::from_kind(IoErrorKind::InvalidInput);
  const FileInfo& info = entry.info.value();
  if (info.type == FileType::Symlink) return IoError::from_kind(IoErrorKind::FilesystemLoop);
  if (info.type != FileType::Directory) return IoError::from_kind(IoErrorKind::NotADirectory);
  if (on_other_mount(info)) return mount_point_error();
  if (IoStatus entered = chain_.enter(entry.name, info); !entered.ok()) return entered;
  auto names = folder().list();
  if (!names.ok()) {
    // Back up to where the walk was; the folder just entered is still open, so is its parent.
    (void)chain_.leave();
    return names.error();
  }
  listings_.push_back(Listing{entry.name, std::move(names).value(), 0});
  return IoStatus::success();
}

}  // namespace qm
