// The generated game both benches install or extract: about 1 GiB unpacked (a few MB for the
// test suite's short run) in ~3000 files of mixed sizes (70% compressible text-like data, 30% noise), spread over
// nested folders. Deterministic: the same tree every run. ensure_archive zips it once and reuses the archive.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "bench_run.h"

namespace qm::bench {

namespace fs = std::filesystem;

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }
};

inline void fill_text(std::string& out, std::size_t n, Rng& rng) {
  static const char* kWords[] = {"sprite", "level",  "shader", "vertex", "texture", "sound",  "enemy",  "player",
                                 "damage", "health", "quest",  "dialog", "castle",  "forest", "dragon", "coin",
                                 "= ",     "{",      "}",      ";\n",    "0.5",     "true",   "false",  "\t"};
  out.clear();
  out.reserve(n + 16);
  while (out.size() < n) {
    out += kWords[rng.next() % (sizeof kWords / sizeof *kWords)];
    if (rng.next() % 4 == 0) out += std::to_string(rng.next() % 100000);
    out += ' ';
  }
  out.resize(n);
}

inline void fill_noise(std::string& out, std::size_t n, Rng& rng) {
  out.resize(n);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng.next();
    std::memcpy(&out[i], &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(rng.next());
}

// How much the generated game holds: the whole ~1 GiB, or a few MB with the same shape of
// sizes and folders for the test suite's short run.
enum class TreeSize { Full, Small };

inline std::uint64_t generate_tree(const fs::path& src, TreeSize tree_size = TreeSize::Full) {
  Rng rng{0x9E3779B97F4A7C15ull};
  std::uint64_t total = 0;
  std::string buffer;
  struct Band {
    int count;
    std::uint64_t lo, hi;
  };
  const Band full[] = {{2600, 512, 32 << 10}, {380, 64 << 10, 3 << 20}, {12, 20 << 20, 50 << 20}};
  const Band small[] = {{60, 512, 32 << 10}, {8, 64 << 10, 256 << 10}, {1, 1 << 20, 2 << 20}};
  const Band(&bands)[3] = tree_size == TreeSize::Small ? small : full;
  int index = 0;
  for (const Band& band : bands) {
    for (int i = 0; i < band.count; ++i, ++index) {
      const std::uint64_t size = rng.between(band.lo, band.hi);
      if (rng.next() % 10 < 7) {
        fill_text(buffer, size, rng);
      } else {
        fill_noise(buffer, size, rng);
      }
      const fs::path folder = src / ("pack" + std::to_string(index % 23)) / ("area" + std::to_string(index % 7)) /
                              (index % 3 == 0 ? "deep" : "");
      fs::create_directories(folder);
      std::ofstream(folder / ("asset" + std::to_string(index) + ".dat"), std::ios::binary)
          .write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      total += size;
    }
  }
  return total;
}

// The generated tree, zipped by Info-ZIP (deflate, level 6) into `archive` under `work`. Made
// once: kept while `work`/archive.tag names `version`; otherwise `work` is emptied and made
// again, `add_files` (if any) adding files to the tree before it is zipped. Returns the size
// of the generated tree (what `add_files` wrote not counted); nothing if zip failed.
inline std::optional<std::uint64_t> ensure_archive(const fs::path& work, const fs::path& archive,
                                                   const std::string& version,
                                                   const std::function<void(const fs::path& src)>& add_files = {},
                                                   TreeSize tree_size = TreeSize::Full) {
  const fs::path tag = work / "archive.tag";
  {
    std::ifstream in(tag);
    std::string found;
    std::uint64_t unpacked = 0;
    if (in >> found >> unpacked && found == version && fs::exists(archive)) {
      std::printf("reusing %s\n", archive.c_str());
      return unpacked;
    }
  }
  std::printf("generating the game and its archive under %s ...\n", work.c_str());
  const auto start = std::chrono::steady_clock::now();
  fs::remove_all(work);
  const fs::path src = work / "src";
  fs::create_directories(src);
  fs::create_directories(archive.parent_path());
  const std::uint64_t unpacked = generate_tree(src, tree_size);
  if (add_files) add_files(src);
  if (!run_command("cd " + quoted(src) + " && zip -q -r -6 " + quoted(fs::absolute(archive)) + " .")) {
    std::fprintf(stderr, "zip failed\n");
    return std::nullopt;
  }
  fs::remove_all(src);
  std::ofstream(tag) << version << ' ' << unpacked << '\n';
  std::printf("generated in %.1f s\n", seconds_since(start));
  return unpacked;
}

}  // namespace qm::bench
