/*
 * Sets up real mounts by combining direct system calls with the system's own formatting, loop and
 * mount tools, run as child processes. The namespace is entered once and its outcome remembered,
 * and a drive mount checks that outcome before it touches the disk. A drive is then built in a
 * strict chain: image file, file system, loop device, FUSE mount. The destructor undoes the chain
 * from the mount back to the image. Failures come back as text, not exceptions, so a test can
 * report or skip.
 */
#include "support/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

namespace qm::testing {

namespace fs = std::filesystem;

namespace {

// The tools as Debian installs them (ntfs-3g, exfatprogs, exfat-fuse, mount).
std::optional<std::string> find_tool(const char* name) {
  // Fixed folders are searched in this order, so the result does not depend on PATH; the first
  // executable match wins.
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const fs::path tool = fs::path(dir) / name;
    if (::access(tool.c_str(), X_OK) == 0) return tool.string();
  }
  return std::nullopt;
}

// Runs `argv` with its output discarded; its first line of output comes back on failure.
struct Ran {
  bool ok = false;
  std::string output;
};
// Output and errors share one pipe, and the whole text is returned, on success too: the loop
// device's name is read from it.
Ran run(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return {false, "pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    // execv wants a null-terminated array of mutable pointers; they point into `argv`, which lives
    // until the program is replaced.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string output;
  std::array<char, 4096> buffer{};
  // Reading to end of file comes before waitpid, so a tool that prints more than the pipe holds
  // cannot block for good.
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool that could not be started exits with 127, so it counts as failed like one that returned
  // an error.
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, output};
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

std::optional<std::string> enter_private_mount_namespace() {
  // A new namespace starts as a copy whose mounts may still share events with the original, hence
  // the recursive MS_PRIVATE after unshare. Later calls repeat the stored result without trying
  // again.
  static std::once_flag once;
  static std::optional<std::string> reason;
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      reason = "mounting needs root";
    } else if (::unshare(CLONE_NEWNS) != 0) {
      reason = std::string("no private mount namespace: ") + std::strerror(errno);
    } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      reason = std::string("mounts cannot be made private: ") + std::strerror(errno);
    }
  });
  return reason;
}

std::optional<std::string> mount_tmpfs(const std::string& at) {
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16m") != 0) {
    return "mount tmpfs at " + at + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

const char* drive_name(WindowsDrive drive) { return drive == WindowsDrive::Ntfs ? "NTFS" : "exFAT"; }

std::variant<std::unique_ptr<FuseDriveMount>, std::string> FuseDriveMount::make(WindowsDrive drive,
                                                                                const fs::path& work,
                                                                                const std::string& options) {
  if (auto refused = enter_private_mount_namespace()) return *refused;
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return std::string("no /dev/fuse");
  const char* format_tool = drive == WindowsDrive::Ntfs ? "mkntfs" : "mkfs.exfat";
  const char* driver_tool = drive == WindowsDrive::Ntfs ? "ntfs-3g" : "mount.exfat-fuse";
  std::optional<std::string> format = find_tool(format_tool);
  std::optional<std::string> driver = find_tool(driver_tool);
  std::optional<std::string> losetup = find_tool("losetup");
  std::optional<std::string> umount = find_tool("umount");
  // The pairs hold pointers to the optionals, so `*tool` is the optional itself and its negation
  // means the tool was not found.
  for (auto [tool, name] : {std::pair{&format, format_tool}, std::pair{&driver, driver_tool},
                            std::pair{&losetup, "losetup"}, std::pair{&umount, "umount"}}) {
    if (!*tool) return std::string(name) + " is not installed (scripts/install-deps.sh installs it)";
  }

  const std::string name = drive == WindowsDrive::Ntfs ? "ntfs" : "exfat";
  const fs::path image = work / (name + ".img");
  const fs::path mount_point = work / (name + "-drive");
  std::error_code ec;
  fs::create_directories(mount_point, ec);
  { std::ofstream out(image, std::ios::binary); }
  // The stream above creates the empty file that resize_file needs; 96 << 20 makes it 100,663,296
  // bytes long.
  fs::resize_file(image, 96ull << 20, ec);
  if (ec) return "no room for the drive's image: " + ec.message();
  Ran formatted =
      drive == WindowsDrive::Ntfs ? run({*format, "-F", "-Q", image.string()}) : run({*format, image.string()});
  if (!formatted.ok) return std::string(format_tool) + " failed: " + first_line(formatted.output);
  // With -f and --show, losetup picks a free device and prints its name, which both the driver and
  // the later detach need.
  Ran loop = run({*losetup, "-f", "--show", image.string()});
  if (!loop.ok) return "no loop device: " + first_line(loop.output);
  const std::string device = first_line(loop.output);
  std::vector<std::string> mount_command = {*driver, device, mount_point.string()};
  if (!options.empty()) mount_command.insert(mount_command.end(), {"-o", options});
  Ran mounted = run(mount_command);
  // No object exists yet whose destructor would detach the device, so it is released here.
  if (!mounted.ok) {
    (void)run({*losetup, "-d", device});
    return std::string(driver_tool) + " failed: " + first_line(mounted.output);
  }
  return std::unique_ptr<FuseDriveMount>(new FuseDriveMount(image, device, mount_point));
}

FuseDriveMount::~FuseDriveMount() {
  // A FUSE driver ends once its mount goes; the loop device can be detached then.
  if (auto umount = find_tool("umount")) {
    // A plain unmount fails while something still uses the drive; -l then detaches it from the
    // tree at once and finishes when it is no longer busy.
    if (!run({*umount, mount_point_.string()}).ok) (void)run({*umount, "-l", mount_point_.string()});
  }
  if (auto losetup = find_tool("losetup")) (void)run({*losetup, "-d", loop_});
  std::error_code ec;
  fs::remove(image_, ec);
}

}  // namespace qm::testing
