// Opens folders below a root folder one segment at a time (Directory::open_subdir: never
// following a link), so that a link anywhere on the way stops the walk instead of leading it
// elsewhere. Keeps the last
// folder open: files of one folder usually follow each other, and a deeper folder can start
// from a cached ancestor. One walker per thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <memory>
#include "error/error.h"

#include "platform/platform.h"

namespace qm {

class FolderWalker {
 public:
  explicit FolderWalker(platform::Directory& root) : root_(root) {}

  // The folder at `path` ("/"-separated, "" for the root). On failure `failed_at` names the
  // folder that could not be opened (FilesystemLoop or NotADirectory when a link or a
  // non-folder stands in its place). The handle stays valid until the next call.
  IoResult<platform::Directory*> open(std::string_view path, std::string& failed_at);

 private:
  platform::Directory& root_;
  std::unique_ptr<platform::Directory> cached_;
  std::string cached_path_;
};

// The folder part of a "/"-separated name ("" at the top) and its last segment.
std::string_view parent_of(std::string_view name);
std::string_view leaf_of(std::string_view name);

}  // namespace qm
