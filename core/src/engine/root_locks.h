// One engine per library root.
//
// Two data folders may name the same library folder (two accounts sharing a games disk, a
// packaged and a portable launcher). Each engine's start-up empties its roots' staging and
// trash and settles journals there, which would destroy the other one's running update. So an
// engine holds an exclusive lock on every library root it uses, for as long as it uses it: the
// library in effect for the engine's life (pinned), a root a job or a move works in for that
// work's length (a lease). Another engine's root is busy. The lock is a flock on the root
// folder itself, which writes nothing (a root on a read-only drive is held too), and one on
// ".verrou-quelmoria" in it wherever that file exists or can be made (launchers of older
// versions lock only the file).
//
// flock conflicts between two opens of the file even inside one process, so an engine opens
// each root's locks once and counts its users here. Roots are told apart by the identity
// of their folder (device and inode, through links), so two spellings of a root, or a root
// reached through a link, are one root.
//
// Thread-safe: one mutex guards the table; no lock file is opened or closed under another
// lock of the engine's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "error/error.h"
#include "fsutil/fsutil.h"
#include "platform/platform.h"

namespace qm {

inline constexpr std::string_view kRootLockName = ".verrou-quelmoria";

Path library_root_lock_file(const Path& root);  // <root>/.verrou-quelmoria

// busy "un autre QUELMORIA utilise cette bibliothèque", and the test for it.
CoreError library_in_use_error();
bool is_library_in_use_error(const CoreError& error);

class LibraryRootLocks;

// A hold on one library root; dropping it (or the last of its copies' owners) lets the root go
// unless it is pinned or leased elsewhere in the engine.
class RootLease {
 public:
  RootLease() = default;
  RootLease(RootLease&& other) noexcept;
  RootLease& operator=(RootLease&& other) noexcept;
  RootLease(const RootLease&) = delete;
  RootLease& operator=(const RootLease&) = delete;
  ~RootLease();

 private:
  friend class LibraryRootLocks;
  struct Table;
  RootLease(std::shared_ptr<Table> table, std::pair<std::uint64_t, std::uint64_t> key);
  void release();
  std::shared_ptr<Table> table_;
  std::pair<std::uint64_t, std::uint64_t> key_{};
};

class LibraryRootLocks {
 public:
  LibraryRootLocks();

  // Holds `root`, which the caller has required in place (the lock file is created there):
  // the lock is taken unless this engine holds the root already. Busy (library_in_use_error)
  // when another engine holds it; the file-error mapping with "verrou de la bibliothèque"
  // when the root or its lock file cannot be reached or locked.
  Result<RootLease> hold(const Path& root);
  // Keeps `root` held without a lease, for the engine's life or until another root is
  // pinned: the library in effect. The root pinned before, when another, is let go (when no
  // lease holds it). On failure nothing is pinned any more.
  Status<CoreError> pin(const Path& root);
  // Whether this engine holds `root` now (pinned or leased).
  bool holds(const Path& root) const;

 private:
  std::shared_ptr<RootLease::Table> table_;
};

}  // namespace qm
