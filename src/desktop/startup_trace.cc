#include "desktop/startup_trace.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qm::desktop {
namespace {

double clock_ms(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The process's start on the boot clock (field 22 of /proc/self/stat, in clock ticks): the
// exec of the program, before the loader and static initialisers ran.
double process_start_boot_ms() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return std::strtod(field.c_str(), nullptr) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

const char* trace_file() {
#ifdef QM_TEST_BUILD
  static const char* file = [] {
    const char* value = std::getenv("QM_STARTUP_TRACE");
    return value != nullptr && value[0] != '\0' ? value : nullptr;
  }();
  return file;
#else
  return nullptr;
#endif
}

void write_mark(const char* file, std::string_view name, double epoch_ms) {
  static const double start_boot_ms = process_start_boot_ms();
  // The wall clock and the boot clock read together place the mark after the start.
  const double since_start = epoch_ms - clock_ms(CLOCK_REALTIME) + clock_ms(CLOCK_BOOTTIME) - start_boot_ms;
  char line[256];
  int length =
      std::snprintf(line, sizeof line, "%.*s %.3f %.1f\n", static_cast<int>(std::min<std::size_t>(name.size(), 64)),
                    name.data(), epoch_ms, since_start);
  if (length <= 0) return;
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: O_APPEND keeps lines from two threads whole.
  (void)!::write(fd, line, static_cast<std::size_t>(length));
  ::close(fd);
}

}  // namespace

bool startup_trace_enabled() { return trace_file() != nullptr; }

void startup_mark(std::string_view name) {
  if (const char* file = trace_file()) write_mark(file, name, clock_ms(CLOCK_REALTIME));
}

void startup_mark_at(std::string_view name, double epoch_ms) {
  if (const char* file = trace_file()) write_mark(file, name, epoch_ms);
}

}  // namespace qm::desktop
