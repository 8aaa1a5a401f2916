// Hashing speed of sha256_file against the system's sha256sum on the same 1 GiB file.
//
// The file is made once under /tmp and reused (the page cache then holds it for both tools,
// so the figures compare hashing, not the disk). Prints MB/s for each (best of 3) and the
// ratio; asserts nothing but that the two digests agree.
//
// Usage: sha256_bench [--small --dir PATH]   ("--small": a 4 MiB file in PATH, one round)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_run.h"
#include "fsutil/fsutil.h"
#include "ids/ids.h"

using qm::bench::seconds_since;

namespace {

bool ensure_file(const std::string& path, std::uint64_t size) {
  auto info = qm::platform::current().metadata(path);
  if (info.ok() && info.value().size == size) return true;
  auto file = qm::platform::current().open_for_write(path);
  if (!file.ok()) return false;
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> chunk((std::size_t{1} << 20) / sizeof(std::uint64_t));
  for (std::uint64_t written = 0; written < size; written += std::uint64_t{1} << 20) {
    for (auto& word : chunk) word = rng();
    if (!file.value()
             ->write(std::string_view(reinterpret_cast<const char*>(chunk.data()), std::size_t{1} << 20))
             .ok()) {
      return false;
    }
  }
  return file.value()->close().ok();
}

}  // namespace

int main(int argc, char** argv) {
  const bool small = qm::bench::has_flag(argc, argv, "--small");
  const std::uint64_t size = small ? std::uint64_t{4} << 20 : std::uint64_t{1} << 30;
  std::string path = "/tmp/qm-sha256-bench-1GiB.bin";
  if (small) {
    const std::filesystem::path dir =
        qm::bench::option_value(argc, argv, "--dir").value_or("/tmp/qm-sha256-bench-small");
    std::filesystem::create_directories(dir);
    path = (dir / "4MiB.bin").string();
  }
  if (!ensure_file(path, size)) {
    std::fprintf(stderr, "cannot create %s\n", path.c_str());
    return 1;
  }
  qm::ControlByte control{0};
  double ours = 1e9;
  double theirs = 1e9;
  std::string our_hex;
  std::string their_hex;
  for (int round = 0; round < (small ? 1 : 3); ++round) {
    auto start = std::chrono::steady_clock::now();
    auto result = qm::sha256_file(path, control);
    ours = std::min(ours, seconds_since(start));
    if (!std::holds_alternative<qm::Sha256Digest>(result)) {
      std::fprintf(stderr, "sha256_file failed\n");
      return 1;
    }
    our_hex = qm::hex_lower(std::get<qm::Sha256Digest>(result));

    start = std::chrono::steady_clock::now();
    FILE* pipe = popen(("sha256sum " + qm::bench::quoted(path)).c_str(), "r");
    if (pipe == nullptr) return 1;
    char line[256] = {0};
    if (std::fgets(line, sizeof line, pipe) == nullptr) line[0] = '\0';
    const int status = pclose(pipe);
    theirs = std::min(theirs, seconds_since(start));
    if (status != 0) {
      std::fprintf(stderr, "sha256sum failed\n");
      return 1;
    }
    their_hex.assign(line, strnlen(line, 64));
  }
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("sha256_file : %8.1f MB/s (%.3f s)\n", mb / ours, ours);
  std::printf("sha256sum   : %8.1f MB/s (%.3f s)\n", mb / theirs, theirs);
  std::printf("time ratio sha256_file / sha256sum: %.3f\n", ours / theirs);
  std::printf("digests %s\n", our_hex == their_hex ? "agree" : "DIFFER");
  return our_hex == their_hex ? 0 : 1;
}
