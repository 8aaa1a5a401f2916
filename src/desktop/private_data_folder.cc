#include "desktop/private_data_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/private_folder.h"

namespace qm::desktop {
namespace {

// The library's own folders when the library lies in the data folder: checked themselves,
// their content (games, downloads) not walked.
bool is_library_folder(std::string_view name) { return name == "Games" || name == "Downloads"; }

std::string foreign(const std::string& shown, uid_t owner) {
  return "dossier de données non sûr : " + shown + " appartient à un autre compte (uid " + std::to_string(owner) + ")";
}

std::string unreadable(const std::string& shown, int err) {
  return "dossier de données illisible : " + system_failure(shown, err);
}

// Makes the open folder private when it is the player's. Nothing when it may be used.
std::optional<std::string> close_folder(int fd, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unreadable(shown, errno);
  if (st.st_uid != ::getuid()) return foreign(shown, st.st_uid);
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return std::nullopt;
  // A drive without mode bits refuses the change or ignores it: what it shows decides.
  const int chmod_error = ::fchmod(fd, kPrivateFolderMode) == 0 ? 0 : errno;
  if (::fstat(fd, &st) != 0) return unreadable(shown, errno);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  std::string reason = "dossier de données non sûr : " + shown + " reste modifiable par d'autres comptes";
  if (chmod_error != 0) reason += " (" + system_failure("chmod", chmod_error) + ")";
  return reason;
}

// One folder being read: its descriptor's listing and how it is shown in messages.
struct Level {
  DIR* dir = nullptr;
  std::string shown;
};

void close_levels(std::vector<Level>& levels) {
  for (Level& level : levels) ::closedir(level.dir);
  levels.clear();
}

// Opens the subfolder `name` of the open folder `parent` without following a link, and makes
// it private. The descriptor on success (-1 when it vanished meanwhile), else the reason.
std::variant<int, std::string> open_subfolder(int parent, const char* name, const std::string& shown) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    return unreadable(shown, errno);
  }
  if (std::optional<std::string> refused = close_folder(fd, shown)) {
    ::close(fd);
    return *refused;
  }
  return fd;
}

}  // namespace

std::optional<std::string> make_data_folder_private(const platform::Path& data_dir) {
  if (std::string not_made = create_private_folders(data_dir); !not_made.empty()) {
    return "dossier de données impossible à créer : " + not_made;
  }
  const std::string top = data_dir.string();
  // The data folder may be reached through a link of the player's (a folder moved to another
  // drive); a link someone else put in its place is not.
  struct stat link {};
  if (::lstat(data_dir.c_str(), &link) != 0) return unreadable(top, errno);
  if (S_ISLNK(link.st_mode) && link.st_uid != ::getuid()) return foreign(top, link.st_uid);
  const int top_fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top_fd < 0) return unreadable(top, errno);
  if (std::optional<std::string> refused = close_folder(top_fd, top)) {
    ::close(top_fd);
    return refused;
  }
  std::vector<Level> levels;
  DIR* top_dir = ::fdopendir(top_fd);
  if (top_dir == nullptr) {
    const int err = errno;
    ::close(top_fd);
    return unreadable(top, err);
  }
  levels.push_back({top_dir, top});
  while (!levels.empty()) {
    Level& level = levels.back();
    errno = 0;
    const dirent* entry = ::readdir(level.dir);  // NOLINT(concurrency-mt-unsafe): this stream is ours alone
    if (entry == nullptr) {
      const int err = errno;
      const std::string shown = level.shown;
      ::closedir(level.dir);
      levels.pop_back();
      if (err != 0) {
        close_levels(levels);
        return unreadable(shown, err);
      }
      continue;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const int parent = ::dirfd(level.dir);
    const std::string shown = level.shown + "/" + std::string(name);
    struct stat st {};
    if (::fstatat(parent, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      const int err = errno;
      close_levels(levels);
      return unreadable(shown, err);
    }
    if (st.st_uid != ::getuid() && !(st.st_uid == 0 && !S_ISDIR(st.st_mode))) {
      close_levels(levels);
      return foreign(shown, st.st_uid);
    }
    if (!S_ISDIR(st.st_mode)) continue;  // the player's files and links stay as they are
    auto opened = open_subfolder(parent, entry->d_name, shown);
    if (auto* refused = std::get_if<std::string>(&opened)) {
      std::string reason = std::move(*refused);
      close_levels(levels);
      return reason;
    }
    const int fd = std::get<int>(opened);
    if (fd < 0) continue;
    const bool walk =
        levels.size() < static_cast<std::size_t>(kPrivateWalkDepth) && !(levels.size() == 1 && is_library_folder(name));
    if (!walk) {
      ::close(fd);
      continue;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      close_levels(levels);
      return unreadable(shown, err);
    }
    levels.push_back({dir, shown});  // `level` is not used past this point
  }
  return std::nullopt;
}

}  // namespace qm::desktop
