// The machine-wide process scan of the POSIX launcher (posix_process_scan.cc), from /proc.
#pragma once

#include <vector>

#include "platform/process.h"

namespace qm::platform {

// Every process whose program file can be read (/proc/<pid>/exe), with the program it runs:
// for a Wine process the .exe named by its command line, mapped back to a POSIX path (drive
// letters through the process's own $WINEPREFIX, or ~/.wine, "dosdevices" folder; relative
// paths against its working folder); for any other, its program file. Processes that end or
// cannot be read during the scan are left out. Every descriptor it opens is close-on-exec.
std::vector<ProcessImage> scan_process_images();

}  // namespace qm::platform
