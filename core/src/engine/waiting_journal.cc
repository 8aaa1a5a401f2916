/*
 * Looks for a leftover journal on disk, copies the library and current root under a brief engine
 * lock, then settles the journal from those copies while holding only the root's lease.
 */
#include "engine/waiting_journal.h"

#include <optional>

#include "engine/install_journal.h"
#include "engine/install_records.h"
#include "engine/root_locks.h"
#include "log/log.h"
#include "platform/platform.h"
#include "store/store.h"

namespace qm {

Status<CoreError> settle_waiting_journal(Engine& engine, std::string_view game_id) {
  platform::Platform& os = platform::current();
  const Path& data_dir = engine.config().data_dir;
  const Path journal = journal_file(data_dir, game_id);
  // The ".bak" alone is enough to go on: a job is let through early only when neither file can be
  // found.
  if (!os.symlink_metadata(journal).ok() && !os.symlink_metadata(path_with_suffix(journal, ".bak")).ok()) {
    return Status<CoreError>::success();
  }
  LibraryState library;
  Path current_root;
  {
    // This scope ends before the disk work below, so the engine lock is not held while folders are
    // settled.
    EngineLock lock(engine);
    library = lock->library;
    current_root = library_root(lock.state(), engine.config());
  }
  // The root stays this engine's while the journal is settled: another launcher's opening
  // would otherwise settle or clean the same folders at the same time.
  RootLease lease;
  // When no root comes back, the lease stays empty and settling is still attempted.
  if (std::optional<Path> root = install_journal_root(journal, library, current_root)) {
    if (Status<CoreError> there = require_library_root(*root, data_dir); !there.ok()) return there.error();
    Result<RootLease> held = engine.root_locks().hold(*root);
    if (!held.ok()) return held.error();
    lease = std::move(held).value();
  }
  const JournalSettling settled = settle_install_journal(data_dir, journal, library, current_root, nullptr);
  // Any fate but Settled refuses the job.
  if (settled.fate != JournalFate::Settled) {
    log::warn(log::kEngine, "journal en attente, opération refusée : " + std::string(game_id));
    return core_error_new(ErrorCode::Io, kJournalStillWaits);
  }
  log::info(log::kEngine, "journal en attente réglé : " + std::string(game_id));
  return Status<CoreError>::success();
}

}  // namespace qm
