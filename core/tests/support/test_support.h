// Helpers shared by the core's test suites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace qm::testing {

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Captures every log record while alive, then puts the previous sink back.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  const std::vector<log::Record>& records() const { return *records_; }
  bool contains(log::Level level, std::string_view target, std::string_view message) const;

 private:
  std::shared_ptr<std::vector<log::Record>> records_;
  log::Sink previous_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// write_file, making the file's folders first.
void write_file_making_folders(const std::filesystem::path& path, std::string_view bytes);
// Whether anything is at `path`, a dangling link included.
bool present(const std::filesystem::path& path);
// The permission bits of what is at `path` (a link's own); a failed lstat fails the test.
unsigned mode_of(const std::filesystem::path& path);

// The service origin the suites' catalogs, addresses and fake transports are written against.
inline constexpr std::string_view kServiceOrigin = "https://svc.example";

// `size` bytes that DEFLATE cannot shrink (an archive holding them is as large as they are),
// the same for the same seed.
std::string noise_bytes(std::size_t size, std::uint32_t seed);

}  // namespace qm::testing
