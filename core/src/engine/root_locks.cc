#include "engine/root_locks.h"

#include <optional>
#include <string>

namespace qm {

namespace {

constexpr std::string_view kLibraryInUse = "un autre QUELMORIA utilise cette bibliothèque";
constexpr std::string_view kLockContext = "verrou de la bibliothèque";

using Key = std::pair<std::uint64_t, std::uint64_t>;

IoResult<Key> root_identity(const Path& root) {
  auto info = platform::current().metadata(root);  // through a link: the real folder counts
  if (!info.ok()) return info.error();
  if (info.value().type != platform::FileType::Directory) return IoError::from_kind(IoErrorKind::NotADirectory);
  return Key{info.value().device, info.value().inode};
}

}  // namespace

struct RootLease::Table {
  struct HeldRoot {
    std::unique_ptr<platform::FileLock> folder;  // flock on the root folder itself
    std::unique_ptr<platform::FileLock> file;    // flock on its lock file; none on a read-only drive
  };
  static IoResult<HeldRoot> lock_root(const Path& root);

  struct Entry {
    HeldRoot lock;
    int leases = 0;
  };
  mutable std::mutex mutex;
  std::map<Key, Entry> entries;
  std::optional<Key> pinned;

  // With `mutex` held: the entry goes when nothing keeps it. Its locks close then,
  // under the mutex, so that a new hold of the same root cannot open it first and conflict.
  void drop_if_unused(const Key& key) {
    auto it = entries.find(key);
    if (it != entries.end() && it->second.leases == 0 && pinned != key) entries.erase(it);
  }
};

// Holds a root by two locks. The folder's own lock needs nothing written, so a root on a
// read-only drive is held too, and two launchers of this version exclude each other there.
// The lock file is still taken wherever it exists or can be made, because a launcher of an
// older version locks only that file. A drive that refuses locks on folders still has the file.
IoResult<RootLease::Table::HeldRoot> RootLease::Table::lock_root(const Path& root) {
  HeldRoot held;
  auto folder = platform::current().lock_folder_exclusive(root);
  if (!folder.ok() && folder.error().kind == IoErrorKind::WouldBlock) return folder.error();
  if (folder.ok()) held.folder = std::move(folder).value();
  auto file = platform::current().lock_exclusive(library_root_lock_file(root));
  if (file.ok()) {
    held.file = std::move(file).value();
    return held;
  }
  // Read-only and no lock file there: the folder's lock alone holds the root.
  if (file.error().kind == IoErrorKind::ReadOnlyFilesystem && held.folder) return held;
  return file.error();
}

Path library_root_lock_file(const Path& root) { return root / std::string(kRootLockName); }

CoreError library_in_use_error() { return core_error_new(ErrorCode::Busy, kLibraryInUse); }

bool is_library_in_use_error(const CoreError& error) {
  return error.code == ErrorCode::Busy && error.message == kLibraryInUse;
}

RootLease::RootLease(std::shared_ptr<Table> table, Key key) : table_(std::move(table)), key_(key) {}

RootLease::RootLease(RootLease&& other) noexcept
    : table_(std::move(other.table_)), key_(std::exchange(other.key_, Key{})) {}

RootLease& RootLease::operator=(RootLease&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    key_ = other.key_;
  }
  return *this;
}

RootLease::~RootLease() { release(); }

void RootLease::release() {
  if (!table_) return;
  std::lock_guard<std::mutex> guard(table_->mutex);
  auto it = table_->entries.find(key_);
  if (it != table_->entries.end() && it->second.leases > 0) --it->second.leases;
  table_->drop_if_unused(key_);
  table_.reset();
}

LibraryRootLocks::LibraryRootLocks() : table_(std::make_shared<RootLease::Table>()) {}

Result<RootLease> LibraryRootLocks::hold(const Path& root) {
  auto key = root_identity(root);
  if (!key.ok()) return core_error_from_io(kLockContext, key.error());
  std::lock_guard<std::mutex> guard(table_->mutex);
  auto it = table_->entries.find(key.value());
  if (it == table_->entries.end()) {
    auto locked = RootLease::Table::lock_root(root);
    if (!locked.ok()) {
      if (locked.error().kind == IoErrorKind::WouldBlock) return library_in_use_error();
      return core_error_from_io(kLockContext, locked.error());
    }
    it = table_->entries.emplace(key.value(), RootLease::Table::Entry{std::move(locked).value(), 0}).first;
  }
  ++it->second.leases;
  return RootLease(table_, key.value());
}

Status<CoreError> LibraryRootLocks::pin(const Path& root) {
  // The lease only carries the lock into the table; it ends once the pin keeps the entry.
  Result<RootLease> lease = hold(root);
  std::lock_guard<std::mutex> guard(table_->mutex);
  std::optional<Key> before = std::exchange(table_->pinned, std::nullopt);
  if (lease.ok()) table_->pinned = lease.value().key_;
  if (before && before != table_->pinned) table_->drop_if_unused(*before);
  if (!lease.ok()) return lease.error();
  return Status<CoreError>::success();
}

bool LibraryRootLocks::holds(const Path& root) const {
  auto key = root_identity(root);
  if (!key.ok()) return false;
  std::lock_guard<std::mutex> guard(table_->mutex);
  return table_->entries.contains(key.value());
}

}  // namespace qm
