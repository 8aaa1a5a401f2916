// Real Wine for the suites that run Windows programs: whether it can be used here, and a
// prefix of a test's own.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::testing {

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  void set(const std::string& name, const std::string& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Whether `name` is an executable file in a folder of PATH.
bool on_path(const std::string& name);

// Why real Wine cannot run here (a reason to skip with), or nothing when the Wine loader,
// wineboot and wineserver are all there.
std::optional<std::string> wine_missing();

// Runs a command from PATH with no input and its output thrown away, and waits for it at
// most `limit`; its exit code, or -1 when it could not start, died of a signal or had to be
// killed.
int run_bounded(const std::vector<std::string>& argv, std::chrono::seconds limit);

// WINEPREFIX pointing at `prefix` for its lifetime (with Wine kept quiet and headless), the
// prefix made ready up front: the first start of Wine in a new prefix builds it, about ten
// seconds and 700 MB. At the end the prefix's wineserver is shut down and waited for, so
// none outlives the test holding the test runner's output open; the folder itself stays
// with whoever made it.
class WinePrefix {
 public:
  explicit WinePrefix(const std::filesystem::path& prefix);
  ~WinePrefix();
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;
  // Whether `wineboot -i` made the prefix.
  bool ready() const { return ready_; }

 private:
  ScopedEnv env_;
  bool ready_ = false;
};

}  // namespace qm::testing
