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
// Whether the block device behind `device` (st_dev) reports removable media in sysfs.
bool block_device_is_removable(std::uint64_t device);

}  // namespace qm::platform
