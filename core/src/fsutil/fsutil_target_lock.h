// Serialises writers of one target file inside this process.
//
// Two writers of the same target share the name "<target>.tmp": run together, one could
// truncate or rename the other's half-written temporary file. Each writer holds the lock of
// its target's path from creating the temporary file until the rename is done. Paths are
// keyed by their lexically normal text, so "a/./b" and "a/b" share a lock; two spellings that
// only the disk can tell equal (through a link, or relative and absolute) do not.
#pragma once

#include <string>

#include "platform/platform.h"

namespace qm {

namespace detail {
struct TargetLockSlot;
}

class TargetLock {
 public:
  // Blocks until no other TargetLock of the same path is alive. Thread-safe.
  explicit TargetLock(const platform::Path& target);
  ~TargetLock();
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;

 private:
  std::string key_;
  detail::TargetLockSlot* slot_;
};

}  // namespace qm
