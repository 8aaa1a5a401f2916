#include "fsutil/fsutil_target_lock.h"

#include <mutex>
#include <unordered_map>

namespace qm {

// A slot lives in the table while someone holds or waits for it; the last one out erases it,
// so the table never grows with the number of files ever written.
namespace detail {
struct TargetLockSlot {
  std::mutex mutex;
  int users = 0;
};
}  // namespace detail

namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<std::string, detail::TargetLockSlot*> slots;
};

// Never destroyed: a detached thread may still save a file while the program exits.
Table& table() {
  static Table* const instance = new Table();
  return *instance;
}

}  // namespace

TargetLock::TargetLock(const platform::Path& target) : key_(target.lexically_normal().string()) {
  Table& t = table();
  {
    std::lock_guard<std::mutex> guard(t.mutex);
    detail::TargetLockSlot*& slot = t.slots[key_];
    if (slot == nullptr) slot = new detail::TargetLockSlot();
    slot->users++;
    slot_ = slot;
  }
  slot_->mutex.lock();
}

TargetLock::~TargetLock() {
  slot_->mutex.unlock();
  Table& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  if (--slot_->users == 0) {
    t.slots.erase(key_);
    delete slot_;
  }
}

}  // namespace qm
