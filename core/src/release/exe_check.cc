#include "release/exe_check.h"

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "archive/names.h"
#include "fsutil/fsutil.h"

namespace qm {
namespace {

constexpr std::string_view kInvalidName = "exécutable invalide";
constexpr std::string_view kMissing = "l'exécutable du jeu est introuvable";
constexpr std::string_view kOutside = "exécutable hors du dossier du jeu";
constexpr std::string_view kNotWindowsProgram = "l'exécutable du jeu n'est pas un programme Windows";

// The path with every link resolved, as the file system reports it; nothing when any part of
// it cannot be resolved (missing, dangling link, loop, a file used as a folder).
std::optional<platform::Path> canonical_path(const platform::Path& path) {
  std::error_code ec;
  platform::Path resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// Reads exactly the first two bytes; nothing when the file cannot be opened or is shorter.
std::optional<std::array<char, 2>> read_first_two_bytes(const platform::Path& path) {
  auto file = platform::current().open_for_read(path);
  if (!file) return std::nullopt;
  std::array<char, 2> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    auto n = file.value()->read(head.data() + got, head.size() - got);
    if (!n || n.value() == 0) return std::nullopt;
    got += n.value();
  }
  return head;
}

}  // namespace

Result<platform::Path> check_game_executable(const platform::Path& game_dir, std::string_view executable) {
  if (!is_valid_executable_path(executable)) {
    return core_error_new(ErrorCode::ManifestInvalid, kInvalidName);
  }

  platform::Path exe_path = game_dir;
  for (std::size_t start = 0;;) {
    const std::size_t slash = executable.find('/', start);
    exe_path /= std::string(executable.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  std::optional<platform::Path> folder = canonical_path(game_dir);
  if (!folder) return core_error_new(ErrorCode::ExeMissing, kMissing);
  std::optional<platform::Path> resolved = canonical_path(exe_path);
  if (!resolved) return core_error_new(ErrorCode::ExeMissing, kMissing);

  // Both conditions are needed: the canonical path catches links in the folders above the
  // file that lead outside, the plain-file test refuses a link as the file itself (even one
  // that stays inside) and anything that is not a regular file. A FIFO in particular must be
  // refused here, before it is opened: opening it would wait for a writer.
  if (!path_is_inside(*resolved, *folder) || !is_plain_file(exe_path)) {
    return core_error_new(ErrorCode::InvalidPath, kOutside);
  }

  std::optional<std::array<char, 2>> head = read_first_two_bytes(exe_path);
  if (!head) return core_error_new(ErrorCode::ExeMissing, kMissing);
  if ((*head)[0] != 'M' || (*head)[1] != 'Z') {
    return core_error_new(ErrorCode::ExeMissing, kNotWindowsProgram);
  }
  // A canonical POSIX path has no verbatim prefix to strip.
  return *resolved;
}

}  // namespace qm
