// Whether a downloaded launcher update is a program this machine can run: an ELF file of this
// build's class (64-bit), byte order (little-endian) and machine (x86-64, the "x86_64" the
// update is asked for), executable as it stands (ET_EXEC) or position-independent (ET_DYN).
//
// A signature proves who made a file, not that it runs here: a signed file for another system
// renamed over the launcher would make every later start fail. Only the header is read, so a
// truncated or damaged body still passes; the signature check covers the bytes.
//
// Failures are CoreError values whose message says what the file is not. Thread-safe.
#pragma once

#include <string_view>

#include "error/error.h"
#include "platform/platform.h"

namespace qm::updater {

// The first bytes of a file (at least the 64 of an ELF header, or fewer when the file is
// shorter).
Status<CoreError> check_program_header(std::string_view header);

// The same over the start of `file`, read through the platform layer.
Status<CoreError> check_program_file(const platform::Path& file);

}  // namespace qm::updater
