/*
 * Selects the Platform in use and gives the optional operations bodies that refuse. A null
 * installed pointer stands for the POSIX object, built on first use. An implementation that
 * overrides none of these operations reports Unsupported instead of appearing to succeed.
 */
#include "platform/platform.h"

#include <atomic>

#include "platform/posix_platform.h"

namespace qm::platform {

namespace {

// Never destroyed: detached threads may still reach the platform while the program exits.
PosixPlatform& default_platform() {
  static PosixPlatform* const instance = new PosixPlatform();
  return *instance;
}

// Not owned: whoever installs a platform keeps it alive while it can be reached.
std::atomic<Platform*> installed_platform{nullptr};

}  // namespace

Platform& current() {
  // Loaded once, so the test and the dereference see the same pointer. Acquire pairs with the
  // exchange below, making the installed object's earlier writes visible.
  Platform* p = installed_platform.load(std::memory_order_acquire);
  return p != nullptr ? *p : default_platform();
}

Platform* set_current_for_testing(Platform* platform) {
  Platform* previous = installed_platform.exchange(platform, std::memory_order_acq_rel);
  // Never null, so the result can be used directly or passed back later to restore the previous
  // choice.
  return previous != nullptr ? previous : &default_platform();
}

Platform& posix() { return default_platform(); }

IoStatus WritableFile::resize(std::uint64_t) { return IoError::from_kind(IoErrorKind::Unsupported); }

IoResult<std::size_t> ReadableFile::read_at(std::uint64_t, void*, std::size_t) {
  return IoError::from_kind(IoErrorKind::Unsupported);
}

IoResult<std::uint64_t> ReadableFile::size() { return IoError::from_kind(IoErrorKind::Unsupported); }

IoResult<std::unique_ptr<WritableFile>> Platform::open_for_resume(const Path&) {
  return IoError::from_kind(IoErrorKind::Unsupported);
}

IoStatus Platform::hard_link(const Path&, const Path&) { return IoError::from_kind(IoErrorKind::Unsupported); }

IoResult<std::string> Platform::read_link(const Path&) { return IoError::from_kind(IoErrorKind::Unsupported); }

IoStatus Platform::create_symlink(const std::string&, const Path&) {
  return IoError::from_kind(IoErrorKind::Unsupported);
}

IoResult<std::unique_ptr<FileLock>> Platform::lock_exclusive(const Path&) {
  return IoError::from_kind(IoErrorKind::Unsupported);
}

IoResult<std::unique_ptr<FileLock>> Platform::lock_folder_exclusive(const Path&) {
  return IoError::from_kind(IoErrorKind::Unsupported);
}

}  // namespace qm::platform
