// The default Directory: a walk by path through the platform's own path methods.
//
// Used by platforms that do not walk by descriptor (test doubles), so that every step of a
// tree operation reaches their path methods where faults can be injected. Between checking an
// entry and acting on it a path can change; the POSIX platform's descriptor walk has no such
// window.
#include <cerrno>

#include "platform/platform.h"

namespace qm::platform {

namespace {

class PathDirectory final : public Directory {
 public:
  PathDirectory(Platform& platform, Path path) : platform_(platform), path_(std::move(path)) {}

  const Path& path() const override { return path_; }
  IoResult<FileInfo> info() override { return platform_.symlink_metadata(path_); }
  IoResult<std::vector<std::string>> list() override { return platform_.list_dir(path_); }
  IoResult<FileInfo> entry_metadata(const std::string& name) override {
    return platform_.symlink_metadata(path_ / name);
  }
  IoResult<std::unique_ptr<Directory>> open_subdir(const std::string& name) override {
    return platform_.open_dir(path_ / name);
  }
  IoResult<std::unique_ptr<Directory>> open_parent() override { return platform_.open_dir(path_.parent_path()); }
  IoResult<std::unique_ptr<ReadableFile>> open_file(const std::string& name) override {
    return platform_.open_for_read(path_ / name);
  }
  IoStatus remove_file(const std::string& name) override { return platform_.remove_file(path_ / name); }
  IoStatus remove_subdir(const std::string& name) override { return platform_.remove_dir(path_ / name); }
  IoStatus create_subdir(const std::string& name) override { return platform_.create_dir(path_ / name); }
  IoResult<std::unique_ptr<WritableFile>> create_file(const std::string& name) override {
    return platform_.create_new(path_ / name);
  }
  IoStatus sync() override { return platform_.sync_dir(path_); }
  IoStatus copy_file_to(const std::string& name, Directory& target, const std::string& target_name) override {
    auto info = platform_.symlink_metadata(path_ / name);
    if (!info.ok()) return info.error();
    if (info.value().type == FileType::Symlink) return io_error_from_errno(ELOOP);
    return platform_.copy_file(path_ / name, target.path() / target_name);
  }
  IoStatus set_mode(std::uint32_t mode) override { return platform_.set_mode(path_, mode); }
  IoStatus link_to(const std::string& name, Directory& target, const std::string& target_name) override {
    return platform_.hard_link(path_ / name, target.path() / target_name);
  }
  IoResult<std::string> read_link(const std::string& name) override { return platform_.read_link(path_ / name); }
  IoStatus create_symlink(const std::string& name, const std::string& text) override {
    return platform_.create_symlink(text, path_ / name);
  }
  IoStatus sync_filesystem() override { return platform_.sync_filesystem(path_); }

 private:
  Platform& platform_;
  Path path_;
};

}  // namespace

IoResult<std::unique_ptr<Directory>> Platform::open_dir(const Path& path) {
  auto info = symlink_metadata(path);
  if (!info.ok()) return info.error();
  if (info.value().type == FileType::Symlink) return io_error_from_errno(ELOOP);
  if (info.value().type != FileType::Directory) return io_error_from_errno(ENOTDIR);
  return std::unique_ptr<Directory>(std::make_unique<PathDirectory>(*this, path));
}

IoStatus Platform::sync_dir(const Path&) { return IoStatus::success(); }

IoStatus Platform::sync_filesystem(const Path&) { return IoStatus::success(); }

IoStatus Directory::sync_filesystem() { return current().sync_filesystem(path()); }

}  // namespace qm::platform
