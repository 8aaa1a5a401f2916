/*
 * Opens a nested folder one segment at a time, reusing the last opened folder when it is the
 * target or an ancestor, and splits entry names into the folder to open and the leaf to use in it.
 */
#include "archive/folder_walker.h"

#include <utility>

namespace qm {

IoResult<platform::Directory*> FolderWalker::open(std::string_view path, std::string& failed_at) {
  if (path.empty()) return &root_;
  if (cached_ && cached_path_ == path) return cached_.get();

  platform::Directory* start = &root_;
  std::size_t pos = 0;
  // The '/' test stops a cached "a/b" from matching "a/bc"; for "a/b/c" the walk resumes at pos 4,
  // on "c".
  if (cached_ && path.size() > cached_path_.size() && path.substr(0, cached_path_.size()) == cached_path_ &&
      path[cached_path_.size()] == '/') {
    start = cached_.get();
    pos = cached_path_.size() + 1;
  }
  std::unique_ptr<platform::Directory> current;
  while (true) {
    const std::size_t slash = path.find('/', pos);
    const std::string_view segment = path.substr(pos, slash == std::string_view::npos ? path.npos : slash - pos);
    auto next = (current ? current.get() : start)->open_subdir(std::string(segment));
    if (!next.ok()) {
      // Path from the root through the failing segment; with npos, substr yields the whole path.
      failed_at = std::string(path.substr(0, slash));
      return next.error();
    }
    current = std::move(next).value();
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  // Replaced only after the full walk: `start` may point to the old cached folder, and a failed
  // walk keeps the cache.
  cached_ = std::move(current);
  cached_path_ = std::string(path);
  return cached_.get();
}

std::string_view parent_of(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

std::string_view leaf_of(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace qm
