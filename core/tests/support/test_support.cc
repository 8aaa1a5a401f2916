/*
 * Gives the test suites scratch folders, a recorder for log output and small file helpers. TempDir
 * and LogCapture tie their effect to their lifetime: the constructor makes the folder or swaps the
 * log sink, and the destructor undoes it. The free functions keep no state, and both reading and
 * writing use binary mode, so bytes pass through untranslated.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qm::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
  // mkdtemp writes the name it chose over the X's in this string, so path_ can only be taken from
  // it afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only entries behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // permissions() follows links, so a link is skipped to leave its target alone. A folder gets
    // its bits before the iterator steps into it.
    if (!it->is_symlink())
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
  }
  std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture() : records_(std::make_shared<std::vector<log::Record>>()) {
  // The sink owns its shares of the list and the mutex and never refers back to this object.
  auto records = records_;
  auto mutex = std::make_shared<std::mutex>();
  previous_ = log::set_sink([records, mutex](const log::Record& r) {
    std::lock_guard<std::mutex> lock(*mutex);
    records->push_back(r);
  });
}

LogCapture::~LogCapture() { log::set_sink(std::move(previous_)); }

bool LogCapture::contains(log::Level level, std::string_view target, std::string_view message) const {
  for (const auto& r : *records_)
    if (r.level == level && r.target == target && r.message == message) return true;
  return false;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_file_making_folders(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, bytes);
}

bool present(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The mask drops the file type: 0100640 becomes 0640.
  return st.st_mode & 07777;
}

std::string noise_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    // From seed 0 the first step gives 0x3C6EF35F, so the first byte is 0x3C.
    seed = seed * 1664525u + 1013904223u;  // a linear congruential step; its top byte is the noise
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

}  // namespace qm::testing
