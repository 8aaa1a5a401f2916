#include "engine/player_files.h"

#include <memory>
#include <utility>

namespace qm {
namespace {

using platform::Directory;
using platform::FileInfo;
using platform::FileType;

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

// Another mount inside the game folder: marked as a mount root, reached through another
// mount, or (folders) on another device than the top of the walk.
bool is_other_mount(const FileInfo& entry, const FileInfo& top) {
  if (entry.mount_root) return true;
  if (entry.mount_id != 0 && top.mount_id != 0 && entry.mount_id != top.mount_id) return true;
  return entry.type == FileType::Directory && entry.device != top.device;
}

// One folder of the old tree being walked, with its counterpart in the new folder once
// something needs it there.
struct Frame {
  std::unique_ptr<Directory> source;
  std::string name;  // in the folder above ("" for the top)
  std::string path;  // relative to the top, "/" between parts ("" for the top)
  std::uint32_t mode = 0;
  std::vector<std::string> entries;
  std::size_t next = 0;
  std::unique_ptr<Directory> target;
};

std::string child_path(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

class Carrier {
 public:
  Carrier(const std::optional<std::set<std::string>>& old_release, const ReleasePaths& new_release)
      : old_release_(old_release), new_release_(new_release) {}

  IoStatus run(const Path& old_dir, const Path& new_dir) {
    platform::Platform& os = platform::current();
    auto top = os.open_dir(old_dir);
    if (!top.ok()) return top.error();
    auto top_info = top.value()->info();
    if (!top_info.ok()) return top_info.error();
    top_info_ = top_info.value();
    auto target = os.open_dir(new_dir);
    if (!target.ok()) return target.error();
    new_dir_ = new_dir;

    stack_.push_back(Frame{std::move(top).value(), "", "", top_info_.mode, {}, 0, std::move(target).value()});
    if (auto listed = list(stack_.back()); !listed.ok()) return listed;
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next == frame.entries.size()) {
        stack_.pop_back();
        continue;
      }
      const std::string name = frame.entries[frame.next++];
      if (auto step = visit(name); !step.ok()) return step;
    }
    if (!carried_) return IoStatus::success();
    // Folders take their modes last, deepest first, so a read-only one is still written into
    // while it is filled.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if (auto moded = os.set_mode(it->first, it->second); !moded.ok()) return moded;
    }
    return os.sync_filesystem(new_dir);
  }

 private:
  static IoStatus list(Frame& frame) {
    auto names = frame.source->list();
    if (!names.ok()) return names.error();
    frame.entries = std::move(names).value();
    return IoStatus::success();
  }

  IoStatus visit(const std::string& name) {
    Frame& frame = stack_.back();
    const std::string path = child_path(frame.path, name);
    auto info = frame.source->entry_metadata(name);
    if (!info.ok()) {
      if (info.error().kind == IoErrorKind::NotFound) return IoStatus::success();  // gone meanwhile
      return info.error();
    }
    const FileInfo& entry = info.value();
    if (entry.type != FileType::Symlink && is_other_mount(entry, top_info_)) return IoStatus::success();
    switch (entry.type) {
      case FileType::Directory: {
        if (new_release_.files.contains(path)) return IoStatus::success();  // the release's file wins
        auto sub = frame.source->open_subdir(name);
        if (!sub.ok()) return sub.error();
        stack_.push_back(Frame{std::move(sub).value(), name, path, entry.mode, {}, 0, nullptr});
        return list(stack_.back());
      }
      case FileType::File:
      case FileType::Symlink:
        if ((old_release_ && old_release_->contains(path)) || new_release_.uses(path)) return IoStatus::success();
        return carry(name, entry.type);
      case FileType::Other: return IoStatus::success();  // FIFOs, sockets, devices: nothing to keep
    }
    return IoStatus::success();
  }

  // The new folder's counterpart of every folder on the stack, made where missing.
  IoResult<Directory*> target_folder() {
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      Frame& frame = stack_[i];
      if (frame.target) continue;
      Directory& parent = *stack_[i - 1].target;
      IoStatus made = parent.create_subdir(frame.name);
      if (made.ok()) {
        made_.emplace_back(join_name(new_dir_, frame.path), frame.mode);
      } else if (made.error().kind != IoErrorKind::AlreadyExists) {
        return made.error();
      }
      // A folder of the new release is used as it is; anything else in the way (a link made
      // meanwhile) is refused by open_subdir.
      auto opened = parent.open_subdir(frame.name);
      if (!opened.ok()) return opened.error();
      frame.target = std::move(opened).value();
    }
    return stack_.back().target.get();
  }

  IoStatus carry(const std::string& name, FileType type) {
    auto target = target_folder();
    if (!target.ok()) return target.error();
    Directory& source = *stack_.back().source;
    Directory& into = *target.value();
    IoStatus linked = source.link_to(name, into, name);
    if (!linked.ok() && is_cross_device(linked.error())) {
      if (type == FileType::File) {
        linked = source.copy_file_to(name, into, name);
      } else {
        auto text = source.read_link(name);
        linked = text.ok() ? into.create_symlink(name, text.value()) : IoStatus(text.error());
      }
    }
    if (!linked.ok()) return linked;
    carried_ = true;
    return IoStatus::success();
  }

  const std::optional<std::set<std::string>>& old_release_;
  const ReleasePaths& new_release_;
  FileInfo top_info_;
  Path new_dir_;
  std::vector<Frame> stack_;
  std::vector<std::pair<Path, std::uint32_t>> made_;  // folders made, in order, with their modes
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
