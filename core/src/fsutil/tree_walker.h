// The one walk over folder trees: every tree operation of the core (removing, measuring,
// copying, comparing, listing a game's folder) goes through it.
//
// A game can make a folder chain thousands deep in its own folder: deeper than the open-file
// limit (1,024 by default) and deeper than a call stack holding a frame per level. So a walk
// never recurses: its way down is an explicit stack of frames, one per folder level, and only
// the deepest kOpenFolders of them hold their folder open. A folder closed on the way down is
// opened again on the way back up, from the folder being left, by the name ".." (a path would
// be longer than the system takes), and must then be the folder the walk entered: same device
// and inode, else the walk stops (someone moved a folder of the tree meanwhile). Entering a
// folder checks the same against the entry's metadata read just before, and never follows a
// link (Directory::open_subdir).
//
// Mounts: the walk never enters another mount. The device number alone does not tell one (a
// folder bind-mounted from the same file system shares it), so an entry is on another mount
// when the system marks it as a mount root, when its mount id differs from the top's, or (a
// folder) when its device does.
//
// Not thread-safe: one walk per thread. Every step goes through platform::Directory, so a
// test platform sees (and can fail) each of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "platform/platform.h"

namespace qm {

// A chain of folders from a top folder down to the current one, holding at most
// kOpenFolders of them open (the deepest). Used alone where a walk writes a second tree in
// step with the one it reads (a copy).
class FolderChain {
 public:
  static constexpr std::size_t kOpenFolders = 8;

  FolderChain(std::unique_ptr<platform::Directory> top, const platform::FileInfo& top_info);

  platform::Directory& current() { return *frames_.back().folder; }  // always open
  const platform::FileInfo& current_info() const { return frames_.back().info; }
  std::size_t depth() const { return frames_.size() - 1; }  // 0 at the top

  // Opens the folder `name` of the current folder and makes it the current one. `expected`:
  // the entry's metadata read before; the folder opened must have its device and inode
  // (nothing: whatever folder is there now). On failure the chain stays where it was.
  IoStatus enter(const std::string& name, const std::optional<platform::FileInfo>& expected);
  // Back to the parent of the current folder (not at the top), opening it again if it was
  // closed. Returns the folder left, still open. On failure the chain is unusable.
  IoResult<std::unique_ptr<platform::Directory>> leave();

 private:
  struct Frame {
    platform::FileInfo info;
    std::unique_ptr<platform::Directory> folder;  // null while closed
  };
  std::vector<Frame> frames_;
  std::size_t first_open_ = 0;  // frames_[first_open_..] are open, the ones before closed
};

// Whether two metadata name the same file or folder.
bool same_entry(const platform::FileInfo& a, const platform::FileInfo& b);

class TreeWalker {
 public:
  struct Step {
    enum class Kind : std::uint8_t {
      Entry,  // an entry of the current folder (not entered: see enter())
      Leave,  // the end of the current folder: the walk is back in its parent
    };
    Kind kind;
    std::string name;
    // Entry: the entry's metadata, not following a link, or why it cannot be read. Leave: the
    // metadata of the folder left, as the walk entered it.
    IoResult<platform::FileInfo> info;
  };

  // Opens and lists the folder `top` (a link fails with FilesystemLoop, a file with
  // NotADirectory); its mount is the walk's.
  static IoResult<TreeWalker> open(const platform::Path& top);

  // The next step, in listing order, entries before the Leave of their folder; nothing once the
  // top folder is finished (no Leave for the top). An error when the walk cannot go on (the
  // folder above could not be opened again, or is no longer the same).
  IoResult<std::optional<Step>> next();
  // Enters the folder of the Entry just returned (listing it): its next steps are that
  // folder's. A link or a non-folder fails, and so does another mount (CrossesDevices), a
  // folder that is no longer the entry read, and a listing failure; the walk then stays in
  // the current folder.
  IoStatus enter(const Step& entry);

  platform::Directory& folder() { return chain_.current(); }  // the current folder, open
  // Every entry name of the current folder, as listed when the walk entered it.
  const std::vector<std::string>& names() const { return listings_.back().names; }
  const platform::FileInfo& top_info() const { return top_; }
  std::size_t depth() const { return chain_.depth(); }
  // Whether an entry lies on another mount than the top (see above).
  bool on_other_mount(const platform::FileInfo& entry) const;

 private:
  struct Listing {
    std::string name;  // in its parent ("" for the top)
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  TreeWalker(std::unique_ptr<platform::Directory> top, const platform::FileInfo& info, std::vector<std::string> names);

  platform::FileInfo top_;
  FolderChain chain_;
  std::vector<Listing> listings_;  // one per level of chain_
};

// The error of a walk that meets another mount where it must not go on.
IoError mount_point_error();

}  // namespace qm
