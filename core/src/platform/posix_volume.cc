// Volumes: free space and drive kind.
//
// The drive kind comes from the file-system type (statfs f_type). Network file systems stand
// for Windows' remote drives and CD/DVD file systems for its optical drives; tmpfs and ramfs
// are RAM disks. A FUSE mount says nothing by its magic number, so its subtype is looked up in
// /proc/self/mountinfo ("fuse.sshfs" is remote, "fuse.ntfs-3g" is local). Local disk file
// systems are Fixed, and so is a magic number we do not know: every network and optical file
// system Linux has is named below, so an unknown type is far likelier a local one, and
// refusing it would lock users of an uncommon local file system out of their own disk.
// Removable (USB sticks, SD cards) comes from the block device's "removable" flag in sysfs.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/posix_fd.h"
#include "platform/posix_platform.h"
#include "platform/posix_volume.h"

namespace qm::platform {

namespace {

// Magic numbers from <linux/magic.h> and the file systems' own sources; spelled out so the
// table reads the same whatever kernel headers are installed.
constexpr std::uint64_t kNfs = 0x6969;
constexpr std::uint64_t kSmb = 0x517B;
constexpr std::uint64_t kCifs = 0xFF534D42;
constexpr std::uint64_t kSmb2 = 0xFE534D42;
constexpr std::uint64_t kCoda = 0x73757245;
constexpr std::uint64_t kAfs = 0x5346414F;
constexpr std::uint64_t kAfsFs = 0x6B414653;
constexpr std::uint64_t kCeph = 0x00C36400;
constexpr std::uint64_t kV9fs = 0x01021997;
constexpr std::uint64_t kNcp = 0x564C;
constexpr std::uint64_t kOcfs2 = 0x7461636F;
constexpr std::uint64_t kGfs2 = 0x01161970;
constexpr std::uint64_t kLustre = 0x0BD00BD0;
constexpr std::uint64_t kFuse = 0x65735546;  // FUSE_SUPER_MAGIC
constexpr std::uint64_t kIso9660 = 0x9660;
constexpr std::uint64_t kUdf = 0x15013346;
constexpr std::uint64_t kTmpfs = 0x01021994;
constexpr std::uint64_t kRamfs = 0x858458F6;
constexpr std::uint64_t kMsdos = 0x4D44;      // FAT
constexpr std::uint64_t kExfat = 0x2011BAB0;  // the kernel's exFAT
constexpr std::uint64_t kNtfs = 0x5346544E;   // the old kernel NTFS
constexpr std::uint64_t kNtfs3 = 0x7366746E;  // the kernel's ntfs3

bool fuse_subtype_is_remote(const std::string& subtype) {
  static const char* const kRemote[] = {
      "sshfs",
      "rclone",
      "s3fs",
      "gcsfuse",
      "davfs",
      "davfs2",
      "curlftpfs",
      "gvfsd-fuse",
      "smbnetfs",
      "glusterfs",
      "cephfs",
      "ceph-fuse",
      "goofys",
      "blobfuse",
      "blobfuse2",
      "juicefs",
      "mergerfs.remote",
      "onedriver",
      "google-drive-ocamlfuse",
      "ftpfs",
      "httpfs",
      "httpfs2",
      "afpfs",
      "afpfs-ng",
      "webdav",
      "9pfs",
      "moosefs",
      "mfs",
      "lizardfs",
      "beegfs",
  };
  for (const char* name : kRemote) {
    if (subtype == name) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> mount_fstype_for_device(std::uint64_t device) {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return std::nullopt;
  const std::string wanted =
      std::to_string(major(static_cast<dev_t>(device))) + ":" + std::to_string(minor(static_cast<dev_t>(device)));
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional fields...] - fstype source super
    std::istringstream fields(line);
    std::string id, parent, devno;
    if (!(fields >> id >> parent >> devno) || devno != wanted) continue;
    std::size_t sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream tail(line.substr(sep + 3));
    std::string fstype;
    if (tail >> fstype) found = fstype;  // the last mount of that device wins (it is on top)
  }
  return found;
}

DriveType drive_type_from_fs(std::uint64_t magic, const std::optional<std::string>& fstype) {
  switch (magic) {
    case kNfs:
    case kSmb:
    case kCifs:
    case kSmb2:
    case kCoda:
    case kAfs:
    case kAfsFs:
    case kCeph:
    case kV9fs:
    case kNcp:
    case kOcfs2:
    case kGfs2:
    case kLustre: return DriveType::Remote;
    case kIso9660:
    case kUdf: return DriveType::Optical;
    case kTmpfs:
    case kRamfs: return DriveType::RamDisk;
    case kFuse: {
      if (!fstype) return DriveType::Unknown;
      std::string subtype = *fstype;
      if (subtype.rfind("fuse.", 0) == 0)
        subtype = subtype.substr(5);
      else if (subtype.rfind("fuseblk", 0) == 0)
        return DriveType::Fixed;  // a local block device
      if (subtype == "fuse") return DriveType::Unknown;
      return fuse_subtype_is_remote(subtype) ? DriveType::Remote : DriveType::Fixed;
    }
    default: return DriveType::Fixed;
  }
}

bool block_device_is_removable(std::uint64_t device) {
  const dev_t dev = static_cast<dev_t>(device);
  if (major(dev) == 0) return false;  // no block device behind it (tmpfs, overlay, btrfs subvolume...)
  char base[64];
  std::snprintf(base, sizeof base, "/sys/dev/block/%u:%u", major(dev), minor(dev));
  // A partition's flag sits on its parent disk; a whole disk carries its own.
  for (const char* rel : {"/removable", "/../removable"}) {
    std::ifstream in(std::string(base) + rel);
    int flag = 0;
    if (in >> flag) return flag == 1;
  }
  return false;
}

bool holds_no_mode_bits(std::uint64_t magic) {
  // FUSE: the drivers people mount Windows disks with (ntfs-3g, exfat-fuse) are FUSE ones;
  // FUSE file systems that do keep modes never refuse a change for lack of room to hold it.
  return magic == kMsdos || magic == kExfat || magic == kNtfs || magic == kNtfs3 || magic == kFuse;
}

bool mode_refused_by_drive(int fd, int err) {
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) return false;
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  return holds_no_mode_bits(static_cast<std::uint64_t>(static_cast<std::uint32_t>(fs.f_type)));
}

IoResult<std::uint64_t> PosixPlatform::free_space(const Path& path) {
  if (holds_nul(path)) return nul_in_path();
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return last_error();
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

IoResult<DriveType> PosixPlatform::drive_type(const Path& path) {
  if (holds_nul(path)) return nul_in_path();
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return last_error();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return last_error();
  const auto magic = static_cast<std::uint64_t>(static_cast<std::uint32_t>(fs.f_type));
  std::optional<std::string> fstype;
  if (magic == kFuse) fstype = mount_fstype_for_device(static_cast<std::uint64_t>(st.st_dev));
  DriveType type = drive_type_from_fs(magic, fstype);
  if (type == DriveType::Fixed && block_device_is_removable(static_cast<std::uint64_t>(st.st_dev))) {
    type = DriveType::Removable;
  }
  return type;
}

}  // namespace qm::platform
