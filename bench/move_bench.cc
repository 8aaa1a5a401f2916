// Library move across volumes: the engine's move of one installed game of about 1 GiB in
// ~3000 files (copy beside the target, byte totals compared, flushed, renamed, old folder
// removed) against `cp -a` + `sync` + `rm -r` of the same tree, in both directions between a
// disk folder and a second volume.
//
// The second volume is /dev/shm when it is a tmpfs on another device with room, else the
// folder given by --other. Each run starts from a freshly written game after a `sync`, so no
// earlier write-back competes and the source is read from a warm page cache. `sync` flushes
// every file system of the machine, the engine only the target's (syncfs): on a busy machine
// the reference pays for the others' writes too, which the figures cannot separate.
//
// The two run alternately, --rounds times each (3 by default), and the medians are compared:
// on a shared machine single runs swing by tens of percent.
//
// Usage: move_bench [--disk PATH] [--other PATH] [--mib N] [--rounds N]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_archive.h"
#include "engine/engine.h"
#include "engine/install_records.h"
#include "engine/library_move.h"
#include "fsutil/fsutil.h"

namespace fs = std::filesystem;

using qm::bench::seconds_since;

namespace {

// ~`mib` MiB in 30 folders of 100 files, sizes from 4 KiB to ~700 KiB, bytes that no file
// system compresses away.
std::uint64_t write_game(const fs::path& folder, std::uint64_t mib) {
  qm::bench::Rng rng{0x9E3779B97F4A7C15ull};
  const std::uint64_t files = 3000;
  const std::uint64_t average = mib * 1024 * 1024 / files;
  std::string buffer;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < files; ++i) {
    const fs::path dir = folder / ("pack" + std::to_string(i / 100));
    fs::create_directories(dir);
    const std::uint64_t size = 4096 + rng.next() % (2 * average - 4096);
    qm::bench::fill_noise(buffer, size, rng);
    std::ofstream(dir / ("asset" + std::to_string(i) + ".dat"), std::ios::binary).write(buffer.data(), size);
    total += size;
  }
  std::ofstream(folder / "game.exe", std::ios::binary) << "MZ";
  ::chmod((folder / "game.exe").c_str(), 0755);
  return total;
}

// The engine's move of the game from a library in `from_volume` to one in `to_volume`.
double engine_move(const fs::path& from_volume, const fs::path& to_volume, std::uint64_t mib) {
  const fs::path data = from_volume / "qm-move-bench-data";
  const fs::path chosen = to_volume / "qm-move-bench-target";
  fs::remove_all(data);
  fs::remove_all(chosen);
  qm::EngineConfig config;
  config.data_dir = data;
  config.start_worker = config.start_catalog = config.start_watcher = false;
  qm::Result<qm::EngineHandle> opened = qm::Engine::open(config, nullptr, [](qm::EngineEvent) {});
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", qm::core_error_display(opened.error()).c_str());
    std::exit(1);
  }
  qm::EngineHandle engine = std::move(opened).value();
  const fs::path folder = qm::games_dir(data) / "bench";
  write_game(folder, mib);
  {
    qm::EngineLock lock(*engine);
    qm::InstalledGame game;
    game.game_id = "bench";
    game.install_dir = folder;
    lock->library.games["bench"] = game;
  }
  ::sync();
  const auto start = std::chrono::steady_clock::now();
  qm::Result<qm::SettingsView> moved = qm::move_library_blocking(*engine, chosen, true);
  const double elapsed = seconds_since(start);
  if (!moved.ok()) {
    std::fprintf(stderr, "move failed: %s\n", qm::core_error_display(moved.error()).c_str());
    std::exit(1);
  }
  if (fs::exists(folder) || !fs::exists(chosen / "QUELMORIA" / "Games" / "bench" / "game.exe")) {
    std::fprintf(stderr, "move left the game in the wrong place\n");
    std::exit(1);
  }
  engine->shutdown();
  fs::remove_all(data);
  fs::remove_all(chosen);
  return elapsed;
}

double reference_move(const fs::path& from_volume, const fs::path& to_volume, std::uint64_t mib) {
  const fs::path source = from_volume / "qm-move-bench-cp-source";
  const fs::path target = to_volume / "qm-move-bench-cp-target";
  fs::remove_all(source);
  fs::remove_all(target);
  write_game(source, mib);
  ::sync();
  const std::string command =
      "cp -a '" + source.string() + "' '" + target.string() + "' && sync && rm -r '" + source.string() + "'";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "reference failed: %s\n", command.c_str());
    std::exit(1);
  }
  const double elapsed = seconds_since(start);
  fs::remove_all(target);
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool other_device(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path disk = "/tmp";
  fs::path other = "/dev/shm";
  std::uint64_t mib = 1024;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--disk") == 0) disk = argv[i + 1];
    if (std::strcmp(argv[i], "--other") == 0) other = argv[i + 1];
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (!other_device(disk, other)) {
    std::fprintf(stderr, "%s and %s are on the same device: give --other a folder on another volume\n", disk.c_str(),
                 other.c_str());
    return 2;
  }
  const std::uint64_t free_other = qm::free_space(other).value_or(0);
  if (free_other < 3 * mib * 1024 * 1024) {
    std::fprintf(stderr, "%s has too little room for a %llu MiB game\n", other.c_str(),
                 static_cast<unsigned long long>(mib));
    return 2;
  }
  std::printf("library move of one game, %llu MiB in 3000 files, across two volumes, median of %d rounds\n",
              static_cast<unsigned long long>(mib), rounds);
  for (auto [from, to] : {std::pair{disk, other}, std::pair{other, disk}}) {
    std::vector<double> references, engines;
    for (int round = 0; round < rounds; ++round) {
      references.push_back(reference_move(from, to, mib));
      engines.push_back(engine_move(from, to, mib));
    }
    const double reference = median(references);
    const double engine = median(engines);
    std::printf("%s -> %s: engine %.2f s, cp -a + sync + rm -r %.2f s, ratio (reference / engine) %.2f\n", from.c_str(),
                to.c_str(), engine, reference, reference / engine);
    std::fflush(stdout);
  }
  return 0;
}
