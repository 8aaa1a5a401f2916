// Folder walks by descriptor: every entry is reached with *at() calls relative to the open
// folder and O_NOFOLLOW, so replacing a checked folder by a link while a walk runs cannot
// send the walk (or its deletions) anywhere else.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "platform/posix_fd.h"
#include "platform/posix_platform.h"
#include "platform/posix_volume.h"

namespace qm::platform {

namespace {

// Where the open folder `fd` is now, as the system names it; empty when it cannot tell (no
// /proc, or a path longer than the system takes).
Path current_path_of(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
  target.resize(static_cast<std::size_t>(n));
  return Path(std::move(target));
}

class PosixDirectory final : public Directory {
 public:
  // `path`: the path the folder was opened by; nothing for a folder reached from another by
  // descriptor. Such a folder's path is not built as it is reached: a walk down a chain
  // thousands deep would copy the ever longer text at every level, for a path the system
  // could not even take.
  PosixDirectory(UniqueFd fd, std::optional<Path> path) : fd_(std::move(fd)), path_(std::move(path)) {}

  int fd() const { return fd_.get(); }
  const Path& path() const override {
    if (!path_) path_ = current_path_of(fd_.get());
    return *path_;
  }

  IoResult<FileInfo> info() override { return stat_info(fd_.get(), "", AT_EMPTY_PATH); }

  IoResult<std::vector<std::string>> list() override {
    // A descriptor of its own: the listing's offset must not be shared with fd_.
    auto own = open_dir_at(fd_.get(), ".");
    if (!own.ok()) return own.error();
    return read_dir_names(std::move(own).value());
  }

  IoResult<FileInfo> entry_metadata(const std::string& name) override {
    if (!is_plain_entry_name(name)) return io_error_from_errno(EINVAL);
    return stat_info(fd_.get(), name.c_str(), AT_SYMLINK_NOFOLLOW);
  }

  IoResult<std::unique_ptr<Directory>> open_subdir(const std::string& name) override {
    if (!is_plain_entry_name(name)) return io_error_from_errno(EINVAL);
    auto fd = open_dir_at(fd_.get(), name.c_str());
    if (!fd.ok()) return fd.error();
    return std::unique_ptr<Directory>(std::make_unique<PosixDirectory>(std::move(fd).value(), std::nullopt));
  }

  IoResult<std::unique_ptr<Directory>> open_parent() override {
    // ".." is never a link; O_NOFOLLOW all the same, as for every other name.
    int raw;
    do {
      raw = ::openat(fd_.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return last_error();
    return std::unique_ptr<Directory>(std::make_unique<PosixDirectory>(UniqueFd(raw), std::nullopt));
  }

  IoResult<std::unique_ptr<ReadableFile>> open_file(const std::string& name) override;

  IoStatus remove_file(const std::string& name) override {
    if (!is_plain_entry_name(name)) return io_error_from_errno(EINVAL);
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return last_error();
    return IoStatus::success();
  }

  IoStatus remove_subdir(const std::string& name) override {
    if (!is_plain_entry_name(name)) return io_error_from_errno(EINVAL);
    if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) != 0) return last_error();
    return IoStatus::success();
  }

  IoStatus create_subdir(const std::string& name) override {
    if (!is_plain_entry_name(name)) return io_error_from_errno(EINVAL);
    if (::mkdirat(fd_.get(), name.c_str(), 0777) != 0) return last_error();
    return IoStatus::success();
  }

  IoResult<std::unique_ptr<WritableFile>> create_file(const std::string& name) override {
    if (!is_plain_entry_name(name)) return io_error_from_errno(EINVAL);
    auto fd = open_for_write_at(fd_.get(), name.c_str(), 0644, O_EXCL);
    if (!fd.ok()) return fd.error();
    return fd_writable_file(std::move(fd).value());
  }

  IoStatus sync() override {
    if (::fsync(fd_.get()) != 0) return last_error();
    return IoStatus::success();
  }

  IoStatus copy_file_to(const std::string& name, Directory& target, const std::string& target_name) override {
    if (!is_plain_entry_name(name) || !is_plain_entry_name(target_name)) return io_error_from_errno(EINVAL);
    struct stat st;
    auto in = open_regular_for_read(fd_.get(), name.c_str(), &st);
    if (!in.ok()) return in.error();
    auto* posix_target = dynamic_cast<PosixDirectory*>(&target);
    const int target_fd = posix_target != nullptr ? posix_target->fd() : AT_FDCWD;
    const std::string target_path = posix_target != nullptr ? target_name : (target.path() / target_name).string();
    auto out = open_for_write_at(target_fd, target_path.c_str(), st.st_mode, O_TRUNC);
    if (!out.ok()) return out.error();
    if (auto copied = copy_fd_contents(in.value().get(), out.value().get(), st.st_mode); !copied.ok()) {
      return copied;
    }
    return out.value().close();
  }

  IoStatus link_to(const std::string& name, Directory& target, const std::string& target_name) override {
    if (!is_plain_entry_name(name) || !is_plain_entry_name(target_name)) return io_error_from_errno(EINVAL);
    auto* posix_target = dynamic_cast<PosixDirectory*>(&target);
    const int target_fd = posix_target != nullptr ? posix_target->fd() : AT_FDCWD;
    const std::string target_path = posix_target != nullptr ? target_name : (target.path() / target_name).string();
    // No AT_SYMLINK_FOLLOW: a link gets a second name of its own, its target is not looked at.
    if (::linkat(fd_.get(), name.c_str(), target_fd, target_path.c_str(), 0) != 0) return last_error();
    return IoStatus::success();
  }

  IoResult<std::string> read_link(const std::string& name) override {
    if (!is_plain_entry_name(name)) return io_error_from_errno(EINVAL);
    return read_link_at(fd_.get(), name.c_str());
  }

  IoStatus create_symlink(const std::string& name, const std::string& text) override {
    if (!is_plain_entry_name(name)) return io_error_from_errno(EINVAL);
    return create_symlink_at(text, fd_.get(), name.c_str());
  }

  IoStatus set_mode(std::uint32_t mode) override {
    if (::fchmod(fd_.get(), static_cast<mode_t>(mode & 07777)) != 0 && !mode_refused_by_drive(fd_.get(), errno)) {
      return last_error();
    }
    return IoStatus::success();
  }

  IoStatus sync_filesystem() override {
    if (::syncfs(fd_.get()) != 0) return last_error();
    return IoStatus::success();
  }

 private:
  UniqueFd fd_;
  mutable std::optional<Path> path_;
};

IoResult<std::unique_ptr<ReadableFile>> PosixDirectory::open_file(const std::string& name) {
  if (!is_plain_entry_name(name)) return io_error_from_errno(EINVAL);
  struct stat st;
  auto fd = open_regular_for_read(fd_.get(), name.c_str(), &st);
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<ReadableFile>(std::make_unique<FdReadableFile>(std::move(fd).value()));
}

}  // namespace

IoResult<std::unique_ptr<Directory>> PosixPlatform::open_dir(const Path& path) {
  if (holds_nul(path)) return nul_in_path();
  auto fd = open_dir_at(AT_FDCWD, path.c_str());
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<Directory>(std::make_unique<PosixDirectory>(std::move(fd).value(), path));
}

}  // namespace qm::platform
