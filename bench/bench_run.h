// What the benches share to time work and run tools: a clock reading, a job run in a child
// process (so that its peak memory is its own), and shell commands.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace qm::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct ChildResult {
  bool ok = false;
  double seconds = 0;
  long max_rss_kib = 0;
  double cpu_seconds = 0;  // user + system
};

// Runs `work` (returning whether it succeeded) in a child process and times it from the
// parent; the child's peak RSS and CPU time come from wait4.
template <typename Work>
ChildResult in_child(Work work) {
  ChildResult result;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return result;
  result.seconds = seconds_since(start);
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.max_rss_kib = usage.ru_maxrss;
  result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return result;
}

// Runs a shell command; whether it exited with 0.
inline bool run_command(const std::string& command) { return std::system(command.c_str()) == 0; }

inline bool have(const char* tool) { return run_command(std::string("command -v ") + tool + " >/dev/null 2>&1"); }

// A path as one shell word (the benches' own folders: no single quote in them).
inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The command line. Every bench takes "--small": the short run the test suite makes of it
// (a few MB, one round, no `sync` of the whole machine), which proves that the bench still
// runs to its end; its figures mean nothing. A bench that cannot run here for want of a tool
// says "<name>: ...; skipped" and exits 0, which the test suite counts as skipped.
inline bool has_flag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return true;
  }
  return false;
}
// The word after `flag` ("--dir PATH"), when given.
inline std::optional<std::string> option_value(int argc, char** argv, const char* flag) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return std::string(argv[i + 1]);
  }
  return std::nullopt;
}

}  // namespace qm::bench
