// How the process scan reads a Wine program's path back: pure text work, no system calls.
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace qm::platform {

namespace {

// The file names the Wine loader runs under (the preloader variants on some packagings).
constexpr std::array<std::string_view, 4> kWineLoaderNames = {"wine", "wine64", "wine-preloader", "wine64-preloader"};

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view last_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_wine_loader_name(std::string_view name) {
  for (std::string_view loader : kWineLoaderNames) {
    if (name == loader) return true;
  }
  return false;
}

// Names of `text` split at either separator, "." dropped and ".." taking back the previous
// name, never below the first `floor` names of `into`. Windows resolves a path this way, by
// name, before it reaches any folder.
void append_names(std::vector<std::string>& into, std::size_t floor, std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view name = text.substr(start, end - start);
    if (name == "..") {
      if (into.size() > floor) into.pop_back();
    } else if (!name.empty() && name != ".") {
      into.emplace_back(name);
    }
    start = end + 1;
  }
}

Path from_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    out += '/';
    out += name;
  }
  return out.empty() ? Path("/") : Path(out);
}

// `rest` (Windows separators allowed) below the absolute folder `base`; ".." stops at `base`
// when `base_is_floor`, at the root otherwise.
std::optional<Path> resolve_below(const Path& base, std::string_view rest, bool base_is_floor) {
  const std::string& base_text = base.native();
  if (base_text.empty() || base_text.front() != '/') return std::nullopt;
  std::vector<std::string> names;
  append_names(names, 0, base_text);
  append_names(names, base_is_floor ? names.size() : 0, rest);
  return from_names(names);
}

}  // namespace

std::optional<Path> wine_path_to_posix(std::string_view shown, const Path& cwd, const DriveFolder& drive_folder) {
  if (shown.empty() || shown.find('\0') != std::string_view::npos) return std::nullopt;
  if (shown.front() == '/') return Path(std::string(shown));

  // "\\?\C:\..." and "\??\C:\..." name the same file as "C:\...".
  for (std::string_view prefix : {std::string_view("\\\\?\\"), std::string_view("\\??\\")}) {
    if (shown.starts_with(prefix)) {
      shown.remove_prefix(prefix.size());
      if (shown.size() < 3 || !is_ascii_letter(shown[0]) || shown[1] != ':' || !is_separator(shown[2])) {
        return std::nullopt;  // a device, a network share, Wine's own "\\?\unix\" form
      }
      break;
    }
  }
  if (is_separator(shown.front())) return std::nullopt;  // rooted on the current drive, or a share

  if (shown.size() >= 2 && is_ascii_letter(shown[0]) && shown[1] == ':') {
    if (shown.size() < 3 || !is_separator(shown[2])) return std::nullopt;  // "C:game.exe"
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(shown[0])));
    const std::string_view rest = shown.substr(3);
    if (letter == 'z') return resolve_below("/", rest, true);
    if (!drive_folder) return std::nullopt;
    const std::optional<Path> folder = drive_folder(letter);
    if (!folder) return std::nullopt;
    return resolve_below(*folder, rest, true);
  }
  return resolve_below(cwd, shown, false);
}

bool is_wine_loader(const Path& program_file) {
  std::string_view file = program_file.native();
  constexpr std::string_view kDeleted = " (deleted)";
  if (file.ends_with(kDeleted)) file.remove_suffix(kDeleted.size());
  return is_wine_loader_name(last_name(file));
}

std::optional<std::string> wine_program_argument(std::string_view cmdline, const Path& program_file) {
  if (!is_wine_loader(program_file)) return std::nullopt;

  std::vector<std::string_view> args;
  std::size_t start = 0;
  while (start < cmdline.size() && args.size() < 2) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string_view::npos) end = cmdline.size();
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  if (args.empty() || args[0].empty()) return std::nullopt;
  // Until Wine has loaded the .exe, argv[0] is the loader and argv[1] the program.
  if (is_wine_loader_name(last_name(args[0]))) {
    if (args.size() < 2 || args[1].empty()) return std::nullopt;
    return std::string(args[1]);
  }
  return std::string(args[0]);
}

}  // namespace qm::platform
