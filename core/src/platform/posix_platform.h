// The POSIX (Linux) implementation of Platform.
//
// Every call is a thin wrapper over one or a few system calls; errno becomes an IoError through
// the errno table. Calls that name a path never follow a symbolic link in its last component
// unless the method says so (metadata). Thread-safe: the object holds no state.
#pragma once

#include "platform/platform.h"

namespace qm::platform {

class PosixPlatform final : public Platform {
 public:
  IoResult<std::unique_ptr<WritableFile>> open_for_write(const Path& path) override;
  IoResult<std::unique_ptr<WritableFile>> open_for_resume(const Path& path) override;
  IoResult<std::unique_ptr<WritableFile>> create_new(const Path& path) override;
  IoResult<std::unique_ptr<ReadableFile>> open_for_read(const Path& path) override;
  IoResult<std::unique_ptr<ReadableFile>> open_for_read_following(const Path& path) override;
  IoStatus rename_replace(const Path& from, const Path& to) override;
  IoStatus rename_noreplace(const Path& from, const Path& to) override;
  IoStatus remove_file(const Path& path) override;
  IoStatus remove_dir(const Path& path) override;
  IoStatus copy_file(const Path& from, const Path& to) override;
  IoStatus set_mode(const Path& path, std::uint32_t mode) override;
  IoStatus hard_link(const Path& from, const Path& to) override;
  IoResult<std::string> read_link(const Path& path) override;
  IoStatus create_symlink(const std::string& text, const Path& path) override;

  IoStatus create_dir(const Path& path) override;
  IoStatus create_dir_all(const Path& path) override;
  IoResult<std::vector<std::string>> list_dir(const Path& path) override;
  IoResult<std::unique_ptr<Directory>> open_dir(const Path& path) override;
  IoStatus sync_dir(const Path& path) override;
  IoStatus sync_filesystem(const Path& path) override;

  IoResult<FileInfo> symlink_metadata(const Path& path) override;
  IoResult<FileInfo> metadata(const Path& path) override;

  IoResult<std::uint64_t> free_space(const Path& path) override;
  IoResult<DriveType> drive_type(const Path& path) override;

  IoResult<std::unique_ptr<FileLock>> lock_exclusive(const Path& path) override;
  IoResult<std::unique_ptr<FileLock>> lock_folder_exclusive(const Path& folder) override;

  std::uint32_t current_pid() override;
  unsigned __int128 now_unix_nanos() override;
  std::optional<std::string> getenv(std::string_view name) override;
};

}  // namespace qm::platform
