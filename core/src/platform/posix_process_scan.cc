// The machine-wide process scan: which programs run, read from /proc.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "platform/posix_fd.h"
#include "platform/process_scan.h"

namespace qm::platform {

namespace {

// A command line is the loader, the .exe path and the game's arguments; the first two are
// all the scan needs. The environment can be large (up to the kernel's argument limit).
constexpr std::size_t kCmdlineLimit = 64 * 1024;
constexpr std::size_t kEnvironLimit = 4 * 1024 * 1024;

// Up to `limit` bytes of a /proc file; nothing when it cannot be opened or read.
std::optional<std::string> read_proc_file(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (out.size() < limit) {
    auto got = read_some(fd.get(), buffer, std::min(sizeof buffer, limit - out.size()));
    if (!got.ok()) return std::nullopt;
    if (got.value() == 0) break;
    out.append(buffer, got.value());
  }
  return out;
}

// The target of a link; nothing when it cannot be read.
std::optional<std::string> read_link(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (buffer.size() >= 64 * 1024) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string_view> environment_value(std::string_view block, std::string_view name) {
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\0', start);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view entry = block.substr(start, end - start);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The folder a drive letter of one Wine process stands for: its prefix's "dosdevices/<x>:"
// link, read on demand (most programs are on Z:, which needs none of this).
class ProcessDrives {
 public:
  explicit ProcessDrives(std::string proc_dir) : proc_dir_(std::move(proc_dir)) {}

  std::optional<Path> folder(char letter) {
    const std::optional<Path> prefix = wine_prefix();
    if (!prefix) return std::nullopt;
    const Path devices = *prefix / "dosdevices";
    const std::optional<std::string> target = read_link((devices / std::string{letter, ':'}).native());
    if (!target || target->empty()) return std::nullopt;
    if (target->front() == '/') return Path(*target);
    return devices / *target;  // "../drive_c": wine_path_to_posix resolves the ".." by name
  }

 private:
  // The process's own $WINEPREFIX, else its ~/.wine, as Wine itself chooses.
  std::optional<Path> wine_prefix() {
    if (!looked_up_) {
      looked_up_ = true;
      const std::optional<std::string> block = read_proc_file(proc_dir_ + "/environ", kEnvironLimit);
      if (!block) return std::nullopt;
      if (auto value = environment_value(*block, "WINEPREFIX"); value && value->starts_with('/')) {
        prefix_ = Path(std::string(*value));
      } else if (!value) {
        if (auto home = environment_value(*block, "HOME"); home && home->starts_with('/')) {
          prefix_ = Path(std::string(*home)) / ".wine";
        }
      }
    }
    return prefix_;
  }

  std::string proc_dir_;
  bool looked_up_ = false;
  std::optional<Path> prefix_;
};

std::optional<std::uint32_t> parse_pid(std::string_view name) {
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid == 0) return std::nullopt;
  return pid;
}

std::optional<Path> program_of(std::uint32_t pid) {
  const std::string proc_dir = "/proc/" + std::to_string(pid);
  // Unreadable for kernel threads, ended processes and (unless privileged) other users'.
  const std::optional<std::string> program_file = read_link(proc_dir + "/exe");
  if (!program_file || program_file->empty()) return std::nullopt;
  if (!is_wine_loader(*program_file)) return Path(*program_file);
  const std::optional<std::string> cmdline = read_proc_file(proc_dir + "/cmdline", kCmdlineLimit);
  if (!cmdline) return std::nullopt;
  // Nothing to go on while the command line is empty (the process is ending, or is a loader
  // started without a program): it runs no game.
  const std::optional<std::string> shown = wine_program_argument(*cmdline, *program_file);
  if (!shown) return std::nullopt;

  Path cwd;
  if (!shown->starts_with('/') && !shown->starts_with('\\') && !(shown->size() >= 2 && (*shown)[1] == ':')) {
    cwd = read_link(proc_dir + "/cwd").value_or(std::string());
  }
  ProcessDrives drives(proc_dir);
  return wine_path_to_posix(*shown, cwd, [&drives](char letter) { return drives.folder(letter); });
}

}  // namespace

std::vector<ProcessImage> scan_process_images() {
  std::vector<ProcessImage> images;
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return images;
  auto names = read_dir_names(std::move(proc));
  if (!names.ok()) return images;
  for (const std::string& name : names.value()) {
    const std::optional<std::uint32_t> pid = parse_pid(name);
    if (!pid) continue;
    if (std::optional<Path> program = program_of(*pid)) images.push_back(ProcessImage{*pid, std::move(*program)});
  }
  return images;
}

}  // namespace qm::platform
