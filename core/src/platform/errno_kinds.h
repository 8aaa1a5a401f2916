// The errno table: which IoErrorKind a POSIX error number stands for.
//
// A pure function so that it can be tested as a table; io_error_from_errno (platform.h) wraps
// it to build the IoError the platform layer returns.
#pragma once

#include "error/error.h"

namespace qm::platform {

// The kind for `err`; numbers the table does not name give Uncategorized. Thread-safe.
IoErrorKind io_error_kind_from_errno(int err);

}  // namespace qm::platform
