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
// Usage: move_bench [--disk PATH] [--other PATH] [--mib N] [--rounds N] [--small]
// ("--small": 4 MiB in 100 files, one round; on one volume when there is no second one.)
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

// The game's size: ~`mib` MiB in `files` files (in folders of 100).
struct GameSize {
  std::uint64_t mib = 1024;
  std::uint64_t files = 3000;
};

// ~`mib` MiB in folders of 100 files, sizes from 4 KiB to twice the average less 4 KiB (~700
// KiB for the whole game), bytes that no file system compresses away.
std::uint64_t write_game(const fs::path& folder, GameSize game_size) {
  qm::bench::Rng rng{0x9E3779B97F4A7C15ull};
  const std::uint64_t mib = game_size.mib;
  const std::uint64_t files = game_size.files;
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
double engine_move(const fs::path& from_volume, const fs::path& to_volume, GameSize game, bool sync_all) {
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
  write_game(folder, game);
  {
    qm::EngineLock lock(*engine);
    qm::InstalledGame installed;
    installed.game_id = "bench";
    installed.install_dir = folder;
    lock->library.games["bench"] = installed;
  }
  if (sync_all) ::sync();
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

double reference_move(const fs::path& from_volume, const fs::path& to_volume, GameSize game, bool sync_all) {
  const fs::path source = from_volume / "qm-move-bench-cp-source";
  const fs::path target = to_volume / "qm-move-bench-cp-target";
  fs::remove_all(source);
  fs::remove_all(target);
  write_game(source, game);
  if (sync_all) ::sync();
  const std::string command = "cp -a '" + source.string() + "' '" + target.string() + "'" +
                              (sync_all ? " && sync" : "") + " && rm -r '" + source.string() + "'";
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
  const bool small = qm::bench::has_flag(argc, argv, "--small");
  fs::path disk = "/tmp";
  fs::path other = "/dev/shm";
  GameSize game = small ? GameSize{4, 100} : GameSize{};
  int rounds = small ? 1 : 3;
  if (auto given = qm::bench::option_value(argc, argv, "--disk")) disk = *given;
  if (auto given = qm::bench::option_value(argc, argv, "--other")) other = *given;
  if (auto given = qm::bench::option_value(argc, argv, "--mib")) game.mib = std::strtoull(given->c_str(), nullptr, 10);
  if (auto given = qm::bench::option_value(argc, argv, "--rounds")) rounds = std::max(1, std::atoi(given->c_str()));
  // Files of 4 KiB at least: a smaller game has fewer of them.
  game.files = std::max<std::uint64_t>(1, std::min(game.files, game.mib * 1024 * 1024 / (8 * 1024)));
  const std::uint64_t mib = game.mib;
  if (small) {
    std::error_code ignored;
    fs::create_directories(disk, ignored);
    if (!fs::is_directory(other, ignored)) other = disk / "other";
    // Several builds may run their tests at once on one machine: a folder of this run's own.
    other /= "qm-move-bench-small-" + std::to_string(::getpid());
    fs::create_directories(other, ignored);
  }
  if (!other_device(disk, other)) {
    if (!small) {
      std::fprintf(stderr, "%s and %s are on the same device: give --other a folder on another volume\n", disk.c_str(),
                   other.c_str());
      return 2;
    }
    // The short run proves that the bench runs; a move on one volume (a rename) does that.
    std::printf("%s and %s are on the same device: the short run moves on one volume\n", disk.c_str(), other.c_str());
  }
  const std::uint64_t free_other = qm::free_space(other).value_or(0);
  if (free_other < 3 * mib * 1024 * 1024) {
    std::fprintf(stderr, "%s has too little room for a %llu MiB game\n", other.c_str(),
                 static_cast<unsigned long long>(mib));
    return 2;
  }
  std::printf("library move of one game, %llu MiB in %llu files, across two volumes, median of %d rounds\n",
              static_cast<unsigned long long>(mib), static_cast<unsigned long long>(game.files), rounds);
  for (auto [from, to] : {std::pair{disk, other}, std::pair{other, disk}}) {
    std::vector<double> references, engines;
    for (int round = 0; round < rounds; ++round) {
      references.push_back(reference_move(from, to, game, !small));
      engines.push_back(engine_move(from, to, game, !small));
    }
    const double reference = median(references);
    const double engine = median(engines);
    std::printf("%s -> %s: engine %.2f s, %s %.2f s, ratio (reference / engine) %.2f\n", from.c_str(), to.c_str(),
                engine, small ? "cp -a + rm -r" : "cp -a + sync + rm -r", reference, reference / engine);
    std::fflush(stdout);
  }
  if (small) fs::remove_all(other);
  return 0;
}
