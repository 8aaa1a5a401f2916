// Pure parts of the drive-kind rule, exposed for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace qm::platform {

// The drive kind for a statfs magic number; `fstype` is the mount's type as /proc/self/mountinfo
// names it ("fuse.sshfs"), needed only for FUSE mounts. Does not look at removability.
DriveType drive_type_from_fs(std::uint64_t magic, const std::optional<std::string>& fstype);
// The mount type of the device `device` (st_dev) from /proc/self/mountinfo; nothing if unknown.
std::optional<std::string> mount_fstype_for_device(std::uint64_t device);
// Whether a mode change refused with `err` on the open file `fd` only says that its drive
// cannot hold mode bits: EPERM, EOPNOTSUPP or ENOSYS from a FAT, exFAT or NTFS file system,
// in the kernel or through FUSE (whose drivers for those disks answer so). On any other file
// system the refusal is a real one (another account's file) and stays an error.
bool mode_refused_by_drive(int fd, int err);
// Whether the statfs magic number is that of a file system that may hold no mode bits.
bool holds_no_mode_bits(std::uint64_t magic);
// Whether the block device behind `device` (st_dev) reports removable media in sysfs.
bool block_device_is_removable(std::uint64_t device);

}  // namespace qm::platform
