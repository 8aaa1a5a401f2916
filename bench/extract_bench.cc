// Extraction throughput: the launcher's extractor (which also checks CRC-32, computes SHA-256
// of every file and flushes everything to disk before it returns) against `unzip -q` and
// `bsdtar -xf` on the same archive, in the same run.
//
// The archive (about 1 GiB unpacked, ~3000 files of mixed sizes, 70% compressible text-like
// data and 30% noise, deflated by Info-ZIP's zip) is generated once and reused under
// /tmp/qm-extract-bench. Every extraction runs in a child process, so its peak RSS is its own,
// from a warm page cache for the archive, after a `sync` so no earlier write-back competes.
// The tools do not flush; their "+ sync" figures add a sync for a like-for-like comparison.
//
// Usage: extract_bench [--rounds N] [--dir PATH] [--small]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "archive/extract.h"
#include "archive/zip.h"
#include "bench_archive.h"

namespace fs = std::filesystem;

using qm::bench::ChildResult;
using qm::bench::have;
using qm::bench::in_child;
using qm::bench::run_command;
using qm::bench::seconds_since;

namespace {

constexpr const char* kVersionTag = "v1";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool extract_with_core(const fs::path& archive_path, const fs::path& staging, std::uint64_t expected_total) {
  auto file = qm::open_archive_file(archive_path);
  if (!file.ok()) return false;
  auto listing = qm::read_zip_directory(*file.value());
  if (!listing.ok()) {
    std::fprintf(stderr, "read_zip_directory: %s\n", listing.error().message.c_str());
    return false;
  }
  qm::ExtractionProgress progress;
  progress.total = listing->total_uncompressed;
  auto outcome = qm::extract_archive(*file.value(), listing.value(), staging, progress);
  if (const auto* error = std::get_if<qm::CoreError>(&outcome)) {
    std::fprintf(stderr, "extract_archive: %s\n", error->message.c_str());
    return false;
  }
  return std::holds_alternative<std::vector<qm::ExtractedFile>>(outcome) &&
         listing->total_uncompressed == expected_total;
}

}  // namespace

int main(int argc, char** argv) {
  const bool small = qm::bench::has_flag(argc, argv, "--small");
  int rounds = small ? 1 : 3;
  fs::path work = "/tmp/qm-extract-bench";
  if (auto given = qm::bench::option_value(argc, argv, "--rounds")) rounds = std::max(1, std::atoi(given->c_str()));
  if (auto given = qm::bench::option_value(argc, argv, "--dir")) work = *given;
  if (!have("zip")) {
    std::printf("extract_bench: Info-ZIP zip is needed to build the archive; skipped\n");
    return 0;
  }
  // The short run flushes only what the extractor itself flushes: a `sync` of the whole
  // machine could take longer than the run.
  auto settle = [small] {
    if (!small) run_command("sync");
  };

  const fs::path archive = work / "archive.zip";
  const auto generated =
      qm::bench::ensure_archive(work, archive, small ? std::string(kVersionTag) + "-small" : kVersionTag, {},
                                small ? qm::bench::TreeSize::Small : qm::bench::TreeSize::Full);
  if (!generated) return 1;
  const std::uint64_t unpacked = *generated;
  const double unpacked_mb = static_cast<double>(unpacked) / 1e6;
  std::printf("archive: %.1f MB packed, %.1f MB unpacked\n", static_cast<double>(fs::file_size(archive)) / 1e6,
              unpacked_mb);
  // Warm the page cache with the archive so every contender reads it from memory.
  run_command("cat '" + archive.string() + "' > /dev/null");

  struct Contender {
    std::string label;
    std::function<ChildResult(const fs::path&)> run;
    bool available = true;
    std::vector<double> seconds = {};
    std::vector<double> cpu = {};
    long rss = 0;
  };
  auto tool = [&](std::string command_prefix, std::string suffix) {
    return [=](const fs::path& out) {
      fs::create_directories(out);
      const std::string command = command_prefix + " '" + archive.string() + "' " + suffix + " '" + out.string() + "'";
      return in_child([&] { return run_command(command + " >/dev/null 2>&1"); });
    };
  };
  std::vector<Contender> contenders;
  contenders.push_back({"extractor (CRC-32 + SHA-256 + flush)", [&](const fs::path& out) {
                          fs::create_directories(out);
                          return in_child([&] { return extract_with_core(archive, out, unpacked); });
                        }});
  contenders.push_back({"bsdtar -xf", tool("bsdtar -x -f", "-C"), have("bsdtar")});
  contenders.push_back({"bsdtar -xf + sync", tool("bsdtar -x -f", "-C"), have("bsdtar")});
  contenders.push_back({"unzip -q", tool("unzip -q -o", "-d"), have("unzip")});
  contenders.push_back({"unzip -q + sync", tool("unzip -q -o", "-d"), have("unzip")});

  if (small) {
    std::erase_if(contenders, [](const Contender& c) { return c.label.find("+ sync") != std::string::npos; });
  }

  for (int round = 0; round < rounds; ++round) {
    for (Contender& c : contenders) {
      if (!c.available) continue;
      const fs::path out = work / "out";
      fs::remove_all(out);
      settle();
      ChildResult r = c.run(out);
      if (r.ok && c.label.find("+ sync") != std::string::npos) {
        const auto start = std::chrono::steady_clock::now();
        run_command("sync");
        r.seconds += seconds_since(start);
      }
      if (!r.ok) {
        std::printf("%-40s failed\n", c.label.c_str());
        // Without the launcher's own figure the run says nothing: it fails.
        if (&c == &contenders.front()) return 1;
        c.available = false;
        continue;
      }
      c.seconds.push_back(r.seconds);
      c.cpu.push_back(r.cpu_seconds);
      c.rss = std::max(c.rss, r.max_rss_kib);
    }
  }
  fs::remove_all(work / "out");

  // The machine may be shared: the median says what is typical, the range how steady it was.
  std::printf("\nmedian [min-max] of %d rounds, %.0f MB unpacked:\n", rounds, unpacked_mb);
  const double ours = contenders[0].seconds.empty() ? 0 : median(contenders[0].seconds);
  for (const Contender& c : contenders) {
    if (!c.available || c.seconds.empty()) continue;
    const double typical = median(c.seconds);
    const auto [low, high] = std::minmax_element(c.seconds.begin(), c.seconds.end());
    std::printf("  %-38s %6.2f s [%.2f-%.2f] %7.1f MB/s  cpu %5.2f s  peak RSS %5.1f MiB  time / extractor's %.2f\n",
                c.label.c_str(), typical, *low, *high, unpacked_mb / typical, median(c.cpu),
                static_cast<double>(c.rss) / 1024.0, ours > 0 ? typical / ours : 0.0);
  }
  return 0;
}
