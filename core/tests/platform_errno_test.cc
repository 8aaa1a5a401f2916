/*
 * Checks how raw errno numbers turn into the program's own I/O errors, in steps that build on each
 * other. A table goes from number to kind, then an IoError built from a number must keep both the
 * kind and the number, and last a CoreError must turn such an error into a readable sentence. The
 * numbers are fed in directly, so no result depends on the disk or on a failing system call.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/errno_kinds.h"
#include "platform/platform.h"

namespace qm::platform {
namespace {

TEST(ErrnoKinds, MapsEachNumberToItsKind) {
  struct Case {
    int err;
    IoErrorKind kind;
  };
  // Numbers may share a kind, as EACCES and EPERM do, so a kind alone cannot give the number back.
  // The last four rows hold the fallback: EPROTO, zero, a negative number and 99999 all give
  // Uncategorized.
  const Case cases[] = {
      {ENOSPC, IoErrorKind::StorageFull},
      {EDQUOT, IoErrorKind::QuotaExceeded},
      {ENOENT, IoErrorKind::NotFound},
      {EACCES, IoErrorKind::PermissionDenied},
      {EPERM, IoErrorKind::PermissionDenied},
      {EEXIST, IoErrorKind::AlreadyExists},
      {ENOTEMPTY, IoErrorKind::DirectoryNotEmpty},
      {EXDEV, IoErrorKind::CrossesDevices},
      {ENOTDIR, IoErrorKind::NotADirectory},
      {EISDIR, IoErrorKind::IsADirectory},
      {EROFS, IoErrorKind::ReadOnlyFilesystem},
      {ELOOP, IoErrorKind::FilesystemLoop},
      {ESTALE, IoErrorKind::StaleNetworkFileHandle},
      {EINVAL, IoErrorKind::InvalidInput},
      {ETIMEDOUT, IoErrorKind::TimedOut},
      {EFBIG, IoErrorKind::FileTooLarge},
      {EBUSY, IoErrorKind::ResourceBusy},
      {ETXTBSY, IoErrorKind::ExecutableFileBusy},
      {EDEADLK, IoErrorKind::Deadlock},
      {EMLINK, IoErrorKind::TooManyLinks},
      {ENAMETOOLONG, IoErrorKind::InvalidFilename},
      {E2BIG, IoErrorKind::ArgumentListTooLong},
      {EINTR, IoErrorKind::Interrupted},
      {ENOSYS, IoErrorKind::Unsupported},
      {EOPNOTSUPP, IoErrorKind::Unsupported},
      {ENOMEM, IoErrorKind::OutOfMemory},
      {EINPROGRESS, IoErrorKind::InProgress},
      {EMFILE, IoErrorKind::TooManyOpenFiles},
      {ENFILE, IoErrorKind::TooManyOpenFiles},
      {EIO, IoErrorKind::InputOutputError},
      {ECONNREFUSED, IoErrorKind::ConnectionRefused},
      {ECONNRESET, IoErrorKind::ConnectionReset},
      {EHOSTUNREACH, IoErrorKind::HostUnreachable},
      {ENETUNREACH, IoErrorKind::NetworkUnreachable},
      {ECONNABORTED, IoErrorKind::ConnectionAborted},
      {ENOTCONN, IoErrorKind::NotConnected},
      {EADDRINUSE, IoErrorKind::AddrInUse},
      {EADDRNOTAVAIL, IoErrorKind::AddrNotAvailable},
      {ENETDOWN, IoErrorKind::NetworkDown},
      {EPIPE, IoErrorKind::BrokenPipe},
      {EAGAIN, IoErrorKind::WouldBlock},
      {ESPIPE, IoErrorKind::NotSeekable},
      {EPROTO, IoErrorKind::Uncategorized},
      {0, IoErrorKind::Uncategorized},
      {-1, IoErrorKind::Uncategorized},
      {99999, IoErrorKind::Uncategorized},
  };
  for (const Case& c : cases) {
    // A failing row is reported at this same line whichever it is, so the number is printed to
    // tell them apart.
    EXPECT_EQ(io_error_kind_from_errno(c.err), c.kind) << "errno " << c.err;
  }
}

TEST(ErrnoKinds, ErrorKeepsTheNumberAndDiskFullCoversQuota) {
  IoError full = io_error_from_errno(ENOSPC);
  EXPECT_EQ(full.kind, IoErrorKind::StorageFull);
  EXPECT_EQ(full.os_code, ENOSPC);
  EXPECT_FALSE(full.text.has_value());
  // Both kinds count as a full disk though they stay distinct: ENOSPC gives StorageFull and EDQUOT
  // gives QuotaExceeded. EIO is the counterexample.
  EXPECT_TRUE(is_disk_full(full));
  EXPECT_TRUE(is_disk_full(io_error_from_errno(EDQUOT)));
  EXPECT_FALSE(is_disk_full(io_error_from_errno(EIO)));
}

// A network home without a lock service answers ENOLCK: the message says so in words, never
// "Uncategorized (code 37)".
TEST(ErrnoKinds, NoLocksAvailableIsSaidInWords) {
  const CoreError error = core_error_from_io("verrou du dossier de données", io_error_from_errno(ENOLCK));
  EXPECT_EQ(error.message,
            "verrou du dossier de données : ce dossier ne permet pas de verrouiller un fichier (dossier réseau ?)");
  // The friendlier wording costs no detail: os_code still holds ENOLCK for code that tests the
  // number.
  EXPECT_EQ(io_error_from_errno(ENOLCK).os_code, ENOLCK);
}

}  // namespace
}  // namespace qm::platform
