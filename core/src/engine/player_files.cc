#include "engine/player_files.h"

#include <memory>
#include <set>
#include <utility>

#include "digest/digest.h"
#include "fsutil/tree_walker.h"
#include "ids/ids.h"
#include "platform/windows_rules.h"

namespace qm {
namespace {

using platform::Directory;
using platform::FileInfo;
using platform::FileType;
using Step = TreeWalker::Step;

// A relative path ("/" between names) as a Windows program compares it: each name in upper
// case, as the system folds it. `folded` is the folded path of the folder holding `name` (""
// at the top).
std::string folded_child(const std::string& folded, const std::string& name) {
  std::string upper = windows::upper_case_name(name);
  return folded.empty() ? upper : folded + "/" + upper;
}

// The paths the new release takes, compared without letter case: its files, and every folder
// holding one with the release's spelling of its name.
struct ReleasePaths {
  std::set<std::string> files;                 // folded
  std::map<std::string, std::string> folders;  // folded path -> the folder's name as the release spells it

  explicit ReleasePaths(const std::vector<ExtractedFile>& release) {
    for (const ExtractedFile& file : release) {
      std::string folded;
      std::size_t start = 0;
      for (std::size_t slash = file.name.find('/'); slash != std::string::npos;
           start = slash + 1, slash = file.name.find('/', start)) {
        const std::string name = file.name.substr(start, slash - start);
        folded = folded_child(folded, name);
        folders.emplace(folded, name);  // a release spelling one folder two ways: its first spelling
      }
      files.insert(folded_child(folded, file.name.substr(start)));
    }
  }
  bool uses(const std::string& folded) const { return files.contains(folded) || folders.contains(folded); }
};

// Whether the file `name` of `folder` still holds what the release shipped: a plain file of
// the recorded size and SHA-256. The bytes are read only when the size matches.
IoResult<bool> as_shipped(platform::Directory& folder, const std::string& name, const FileInfo& entry,
                          const ShippedFile& shipped) {
  if (entry.type != FileType::File || entry.size != shipped.size) return false;
  auto opened = folder.open_file(name);
  if (!opened.ok()) return opened.error();
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
  Sha256 hash;
  for (;;) {
    auto n = opened.value()->read(buffer.get(), kChunk);
    if (!n.ok()) return n.error();
    if (n.value() == 0) break;
    hash.update(buffer.get(), n.value());
  }
  // Exact text: the record holds the digest in lower case.
  return hex_lower(hash.finish()) == shipped.sha256;
}

// One walk of the old folder (fsutil/tree_walker.h) with a second chain of folders in step
// with it in the new folder: the walk's rules (no link followed, no other mount entered, a
// few descriptors and no call-stack frame per level) hold for the carry as for every other
// walk, whatever depth the game gave its folders.
class Carrier {
 public:
  Carrier(const std::optional<ShippedFiles>& old_release, const ReleasePaths& new_release)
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
    levels_.push_back(Level{"", "", 0, 0, walk.value().top_info().mode, false});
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
    std::string new_name;      // of its counterpart in the new folder: the release's spelling, if it has one
    std::size_t above_length;  // of path_ in the folder above
    std::size_t above_folded;  // of folded_ in the folder above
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
    // A volume mounted since the job looked: its files must not be taken for the folder's.
    if (entry.type != FileType::Symlink && walk.on_other_mount(entry)) return mount_point_error();
    std::string child = path_.empty() ? s.name : path_ + "/" + s.name;
    std::string folded = folded_child(folded_, s.name);
    switch (entry.type) {
      case FileType::Directory: {
        if (new_release_.files.contains(folded)) return IoStatus::success();  // the release's file wins
        if (IoStatus entered = walk.enter(s); !entered.ok()) return entered;
        auto spelled = new_release_.folders.find(folded);
        std::string new_name = spelled == new_release_.folders.end() ? s.name : spelled->second;
        levels_.push_back(Level{s.name, std::move(new_name), path_.size(), folded_.size(), entry.mode, false});
        path_ = std::move(child);
        folded_ = std::move(folded);
        return IoStatus::success();
      }
      case FileType::File:
      case FileType::Symlink: {
        if (new_release_.uses(folded) || carried_paths_.contains(folded)) return IoStatus::success();
        if (old_release_) {
          if (auto listed = old_release_->find(child); listed != old_release_->end()) {
            auto untouched = as_shipped(walk.folder(), s.name, entry, listed->second);
            if (!untouched.ok()) {
              return untouched.error().kind == IoErrorKind::NotFound ? IoStatus::success()
                                                                     : IoStatus(untouched.error());
            }
            if (untouched.value()) return IoStatus::success();  // the old release's file, as shipped
          }
        }
        if (IoStatus carried = carry(walk.folder(), into, s.name, entry.type); !carried.ok()) return carried;
        carried_paths_.insert(std::move(folded));
        return IoStatus::success();
      }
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
    folded_.resize(left.above_folded);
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
      IoStatus made = into.current().create_subdir(folder.new_name);
      if (made.ok()) {
        folder.made = true;
      } else if (made.error().kind != IoErrorKind::AlreadyExists) {
        return made;
      }
      if (IoStatus entered = into.enter(folder.new_name, std::nullopt); !entered.ok()) return entered;
    }
    return IoStatus::success();
  }

  // A second name for the entry by a hard link, else a copy keeping the mode bits, or a new
  // link with the same text. Whatever the refusal of the hard link (EXDEV across volumes,
  // EPERM where the drive has none or protected hard links refuse another account's file,
  // EMLINK, ...), the copy may still succeed, and only its own failure stops the carry.
  IoStatus carry(Directory& source, FolderChain& into, const std::string& name, FileType type) {
    if (IoStatus reached = reach(into); !reached.ok()) return reached;
    Directory& target = into.current();
    IoStatus linked = source.link_to(name, target, name);
    if (!linked.ok()) {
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

  const std::optional<ShippedFiles>& old_release_;
  const ReleasePaths& new_release_;
  std::vector<Level> levels_;            // one per level of the walk, the top first
  std::string path_;                     // of the walk's folder, relative to the top, "/" between parts
  std::string folded_;                   // path_ without letter case (folded_child)
  std::set<std::string> carried_paths_;  // folded, so two spellings of one path are not both carried
  bool carried_ = false;
};

}  // namespace

std::optional<ShippedFiles> recorded_files(const JsonValue& record) {
  const JsonValue* files = record.is_object() ? json_get(record, "files") : nullptr;
  if (files == nullptr || !files->is_array()) return std::nullopt;
  ShippedFiles shipped;
  for (const JsonValue& entry : files->as_array()) {
    if (!entry.is_array() || entry.as_array().size() < 3) return std::nullopt;
    const JsonArray& items = entry.as_array();
    if (!items[0].is_string() || !items[1].is_unsigned() || !items[2].is_string()) return std::nullopt;
    shipped.insert_or_assign(std::string(items[0].as_string()),
                             ShippedFile{items[1].as_unsigned(), std::string(items[2].as_string())});
  }
  return shipped;
}

IoStatus carry_player_files(const Path& old_dir, const Path& new_dir, const std::optional<ShippedFiles>& old_release,
                            const std::vector<ExtractedFile>& new_release) {
  const ReleasePaths release(new_release);
  return Carrier(old_release, release).run(old_dir, new_dir);
}

}  // namespace qm
