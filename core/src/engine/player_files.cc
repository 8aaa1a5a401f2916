#include "engine/player_files.h"

#include <utility>

#include "fsutil/tree_walker.h"

namespace qm {
namespace {

using platform::Directory;
using platform::FileInfo;
using platform::FileType;
using Step = TreeWalker::Step;

// The paths the new release takes: its files, and every folder holding one.
struct ReleasePaths {
  std::set<std::string> files;
  std::set<std::string> folders;

  explicit ReleasePaths(const std::vector<ExtractedFile>& release) {
    for (const ExtractedFile& file : release) {
      files.insert(file.name);
      for (std::size_t slash = file.name.find('/'); slash != std::string::npos;
           slash = file.name.find('/', slash + 1)) {
        folders.insert(file.name.substr(0, slash));
      }
    }
  }
  bool uses(const std::string& path) const { return files.contains(path) || folders.contains(path); }
};

// One walk of the old folder (fsutil/tree_walker.h) with a second chain of folders in step
// with it in the new folder: the walk's rules (no link followed, no other mount entered, a
// few descriptors and no call-stack frame per level) hold for the carry as for every other
// walk, whatever depth the game gave its folders.
class Carrier {
 public:
  Carrier(const std::optional<std::set<std::string>>& old_release, const ReleasePaths& new_release)
      : old_release_(old_release), new_release_(new_release) {}

  IoStatus run(const Path& old_dir, const Path& new_dir) {
    platform::Platform& os = platform::current();
    auto walk = TreeWalker::open(old_dir);
    if (!walk.ok()) return walk.error();
    auto target = os.open_dir(new_dir);
    if (!target.ok()) return target.error();
    auto target_info = target.value()->info();
    if (!target_info.ok()) return target_info.error();
    FolderChain into(std::move(target).value(), target_info.value());
    levels_.push_back(Level{"", 0, walk.value().top_info().mode, false});
    for (;;) {
      auto step = walk.value().next();
      if (!step.ok()) return step.error();
      if (!step.value()) break;
      const Step& s = *step.value();
      IoStatus done = s.kind == Step::Kind::Leave ? leave(into) : visit(walk.value(), into, s);
      if (!done.ok()) return done;
    }
    if (!carried_) return IoStatus::success();
    return os.sync_filesystem(new_dir);
  }

 private:
  // A folder of the old tree the walk is in, and whether the carry made its counterpart.
  struct Level {
    std::string name;          // in the folder above ("" for the top)
    std::size_t above_length;  // of path_ in the folder above
    std::uint32_t mode = 0;
    bool made = false;
  };

  // The depth of the walk; `into` stands at most this deep, on the same names.
  std::size_t depth() const { return levels_.size() - 1; }

  IoStatus visit(TreeWalker& walk, FolderChain& into, const Step& s) {
    if (!s.info.ok()) {
      if (s.info.error().kind == IoErrorKind::NotFound) return IoStatus::success();  // gone meanwhile
      return s.info.error();
    }
    const FileInfo& entry = s.info.value();
    // What another mount holds stays where it is.
    if (entry.type != FileType::Symlink && walk.on_other_mount(entry)) return IoStatus::success();
    std::string child = path_.empty() ? s.name : path_ + "/" + s.name;
    switch (entry.type) {
      case FileType::Directory: {
        if (new_release_.files.contains(child)) return IoStatus::success();  // the release's file wins
        if (IoStatus entered = walk.enter(s); !entered.ok()) return entered;
        levels_.push_back(Level{s.name, path_.size(), entry.mode, false});
        path_ = std::move(child);
        return IoStatus::success();
      }
      case FileType::File:
      case FileType::Symlink:
        if ((old_release_ && old_release_->contains(child)) || new_release_.uses(child)) return IoStatus::success();
        return carry(walk.folder(), into, s.name, entry.type);
      case FileType::Other: return IoStatus::success();  // FIFOs, sockets, devices: nothing to keep
    }
    return IoStatus::success();
  }

  // The walk is back in the folder above: so is `into` if it had gone down with it. A folder
  // the carry made takes its mode now that it is filled, so a read-only one was still written
  // into while it was.
  IoStatus leave(FolderChain& into) {
    const Level left = std::move(levels_.back());
    levels_.pop_back();
    path_.resize(left.above_length);
    if (into.depth() <= depth()) return IoStatus::success();  // nothing was carried into it
    auto folder = into.leave();
    if (!folder.ok()) return folder.error();
    return left.made ? folder.value()->set_mode(left.mode) : IoStatus::success();
  }

  // Takes `into` down to the counterpart of the walk's folder, making the folders missing. A
  // folder of the new release is used as it is; anything else in the way (a link made
  // meanwhile) is refused by open_subdir.
  IoStatus reach(FolderChain& into) {
    for (std::size_t level = into.depth() + 1; level <= depth(); ++level) {
      Level& folder = levels_[level];
      IoStatus made = into.current().create_subdir(folder.name);
      if (made.ok()) {
        folder.made = true;
      } else if (made.error().kind != IoErrorKind::AlreadyExists) {
        return made;
      }
      if (IoStatus entered = into.enter(folder.name, std::nullopt); !entered.ok()) return entered;
    }
    return IoStatus::success();
  }

  // A second name for the entry by a hard link, else (another volume) a copy keeping the mode
  // bits, or a new link with the same text.
  IoStatus carry(Directory& source, FolderChain& into, const std::string& name, FileType type) {
    if (IoStatus reached = reach(into); !reached.ok()) return reached;
    Directory& target = into.current();
    IoStatus linked = source.link_to(name, target, name);
    if (!linked.ok() && is_cross_device(linked.error())) {
      if (type == FileType::File) {
        linked = source.copy_file_to(name, target, name);
      } else {
        auto text = source.read_link(name);
        linked = text.ok() ? target.create_symlink(name, text.value()) : IoStatus(text.error());
      }
    }
    if (!linked.ok()) return linked;
    carried_ = true;
    return IoStatus::success();
  }

  const std::optional<std::set<std::string>>& old_release_;
  const ReleasePaths& new_release_;
  std::vector<Level> levels_;  // one per level of the walk, the top first
  std::string path_;           // of the walk's folder, relative to the top, "/" between parts
  bool carried_ = false;
};

}  // namespace

std::optional<std::set<std::string>> recorded_file_names(const JsonValue& record) {
  const JsonValue* files = record.is_object() ? json_get(record, "files") : nullptr;
  if (files == nullptr || !files->is_array()) return std::nullopt;
  std::set<std::string> names;
  for (const JsonValue& entry : files->as_array()) {
    if (!entry.is_array() || entry.as_array().empty() || !entry.as_array()[0].is_string()) return std::nullopt;
    names.emplace(entry.as_array()[0].as_string());
  }
  return names;
}

IoStatus carry_player_files(const Path& old_dir, const Path& new_dir,
                            const std::optional<std::set<std::string>>& old_release,
                            const std::vector<ExtractedFile>& new_release) {
  const ReleasePaths release(new_release);
  return Carrier(old_release, release).run(old_dir, new_dir);
}

}  // namespace qm
