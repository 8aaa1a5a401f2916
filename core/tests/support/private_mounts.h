// Real mounts for tests: a private mount namespace for the test process, and Windows-disk
// file systems (NTFS, exFAT) in a loop file mounted by their FUSE drivers, the way a desktop
// mounts a player's drive (ntfs-3g, exfat-fuse on a block device: "fuseblk").
//
// Nothing here is seen outside the process: the namespace is entered first and every mount
// made afterwards is private to it. Each call says why it cannot be done (not root, no
// /dev/fuse, a tool missing, no loop device) so that a test can skip with that reason.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qm::testing {

// Moves the calling thread (and every process it starts afterwards) into a mount namespace of
// its own, with every mount private, once per process. Nothing on success, else the reason.
std::optional<std::string> enter_private_mount_namespace();

// Mounts an empty tmpfs at the folder `at` (which must exist), inside the private namespace;
// the caller unmounts it. Nothing on success, else the reason.
std::optional<std::string> mount_tmpfs(const std::string& at);

enum class WindowsDrive { Ntfs, Exfat };
const char* drive_name(WindowsDrive drive);  // "NTFS", "exFAT"

// A loop file formatted as `drive` and mounted at a folder by its FUSE driver; unmounted, its
// loop device detached and its file removed when destroyed.
class FuseDriveMount {
 public:
  // `work`: a folder for the image and the mount point. The namespace must be entered first.
  // `options`: the driver's mount options ("-o"), e.g. the modes it shows ("umask=077").
  static std::variant<std::unique_ptr<FuseDriveMount>, std::string> make(WindowsDrive drive,
                                                                         const std::filesystem::path& work,
                                                                         const std::string& options = "");
  ~FuseDriveMount();
  FuseDriveMount(const FuseDriveMount&) = delete;
  FuseDriveMount& operator=(const FuseDriveMount&) = delete;

  const std::filesystem::path& mount_point() const { return mount_point_; }

 private:
  FuseDriveMount(std::filesystem::path image, std::string loop, std::filesystem::path mount_point)
      : image_(std::move(image)), loop_(std::move(loop)), mount_point_(std::move(mount_point)) {}
  std::filesystem::path image_;
  std::string loop_;  // "/dev/loopN"
  std::filesystem::path mount_point_;
};

}  // namespace qm::testing
