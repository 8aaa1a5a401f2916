// The rename without replacing on file systems that refuse RENAME_NOREPLACE.
#include <cerrno>

#include "platform/platform.h"

namespace qm::platform {

bool is_noreplace_refusal(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

IoStatus rename_noreplace_fallback(Platform& os, const Path& from, const Path& to) {
  auto source = os.symlink_metadata(from);
  if (!source.ok()) return source.error();
  if (source.value().type != FileType::Directory) {
    IoStatus linked = os.hard_link(from, to);
    if (linked.ok()) {
      IoStatus unlinked = os.remove_file(from);
      if (unlinked.ok()) return unlinked;
      (void)os.remove_file(to);  // undo: the caller sees the move failed with both names as before
      return unlinked;
    }
    // AlreadyExists is the answer; a source gone or a folder missing on the way fails here
    // too. Any other refusal (exFAT refuses every link) leaves the check-then-rename below.
    const IoErrorKind kind = linked.error().kind;
    if (kind == IoErrorKind::AlreadyExists || kind == IoErrorKind::NotFound || kind == IoErrorKind::NotADirectory) {
      return linked;
    }
  }
  auto there = os.symlink_metadata(to);
  if (there.ok()) return io_error_from_errno(EEXIST);
  if (there.error().kind != IoErrorKind::NotFound) return there.error();
  return os.rename_replace(from, to);
}

}  // namespace qm::platform
