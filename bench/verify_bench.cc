// Verify of an installed game of about 1 GiB in 3000 files (installed_files_match, the
// digests on several threads) against the system's sha256sum over the same files in one
// process.
//
// The game folder and its installed-file record are made once under /tmp and reused; a first
// untimed pass of each tool fills the page cache, so the figures compare hashing, not the
// disk. Prints the best of 3 for each (verify also on one thread) and the ratio; asserts
// nothing but that verify finds the game healthy and sha256sum succeeds.
//
// Usage: verify_bench [--small --dir PATH]   ("--small": ~4 MB in 100 files under PATH, one round)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "digest/digest.h"
#include "engine/verify.h"
#include "fsutil/fsutil.h"
#include "ids/ids.h"
#include "json/json.h"

extern char** environ;

using qm::bench::seconds_since;

namespace {

// The game the bench verifies: its folder, its record and its number of files.
struct Game {
  qm::Path folder = "/tmp/qm-verify-bench/Games/bench";
  qm::Path record = "/tmp/qm-verify-bench/bench.json";
  int files = 3000;
  bool small = false;
};

// Sizes as a game has them: many small files, some of a few MiB, and a few large packs
// (about 1 GiB in all; the small game's one pack is 1 MiB).
std::vector<std::uint64_t> file_sizes(const Game& game) {
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> sizes;
  for (int i = 0; i < game.files; ++i) {
    if (i % 300 == 0) {
      sizes.push_back(game.small ? 1ull << 20 : 40ull << 20);  // 10 packs of 40 MiB
    } else if (i % 10 == 0) {
      // ~290 files of 1-3 MiB (of 64-256 KiB in the small game)
      sizes.push_back(game.small ? (64ull << 10) + rng() % (192ull << 10) : (1ull << 20) + rng() % (2ull << 20));
    } else {
      sizes.push_back(1024 + rng() % (64 * 1024));  // ~2700 files under 65 KiB
    }
  }
  return sizes;
}

std::string name_of(int i) { return "data/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".bin"; }

bool make_game(const Game& game) {
  if (qm::platform::current().metadata(game.record).ok()) return true;
  std::mt19937_64 rng(11);
  qm::JsonValue files = qm::JsonValue::array();
  const std::vector<std::uint64_t> sizes = file_sizes(game);
  std::string bytes;
  for (int i = 0; i < game.files; ++i) {
    bytes.resize(sizes[i]);
    for (char& c : bytes) c = static_cast<char>(rng());
    const qm::Path path = game.folder / name_of(i);
    if (!qm::platform::current().create_dir_all(path.parent_path()).ok()) return false;
    if (!qm::write_atomic(path, bytes).ok()) return false;
    qm::JsonValue entry = qm::JsonValue::array();
    entry.push_element(qm::json_string(name_of(i)));
    entry.push_element(qm::JsonValue::unsigned_int(sizes[i]));
    entry.push_element(qm::json_string(qm::hex_lower(qm::sha256(bytes))));
    files.push_element(std::move(entry));
  }
  return qm::write_atomic(game.record, qm::json_to_string(qm::json_object({{"files", std::move(files)}}))).ok();
}

// sha256sum over every file in one process, its output thrown away; false when it fails.
bool run_sha256sum(const Game& game) {
  std::vector<std::string> argv = {"sha256sum", "--"};
  for (int i = 0; i < game.files; ++i) argv.push_back((game.folder / name_of(i)).string());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "sha256sum", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Game game;
  if (qm::bench::has_flag(argc, argv, "--small")) {
    const qm::Path dir = qm::bench::option_value(argc, argv, "--dir").value_or("/tmp/qm-verify-bench-small");
    game = Game{dir / "Games" / "bench", dir / "bench.json", 100, true};
  }
  if (!make_game(game)) {
    std::fprintf(stderr, "cannot create the game under %s\n", game.folder.c_str());
    return 1;
  }
  std::uint64_t total = 0;
  for (std::uint64_t size : file_sizes(game)) total += size;

  // Untimed: fills the page cache for both.
  if (!qm::installed_files_match(game.folder, game.record) || !run_sha256sum(game)) {
    std::fprintf(stderr, "verify found the game damaged, or sha256sum failed\n");
    return 1;
  }
  double ours = 1e9;
  double one_thread = 1e9;
  double theirs = 1e9;
  for (int round = 0; round < (game.small ? 1 : 3); ++round) {
    auto start = std::chrono::steady_clock::now();
    const bool healthy = qm::installed_files_match(game.folder, game.record);
    ours = std::min(ours, seconds_since(start));
    start = std::chrono::steady_clock::now();
    if (!qm::installed_files_match(game.folder, game.record, 1)) return 1;
    one_thread = std::min(one_thread, seconds_since(start));
    start = std::chrono::steady_clock::now();
    const bool ok = run_sha256sum(game);
    theirs = std::min(theirs, seconds_since(start));
    if (!healthy || !ok) return 1;
  }
  const double mb = static_cast<double>(total) / 1e6;
  std::printf("game: %d files, %.1f MB; %u cores\n", game.files, mb, std::thread::hardware_concurrency());
  std::printf("verify     : %8.1f MB/s (%.3f s)\n", mb / ours, ours);
  std::printf("  1 thread : %8.1f MB/s (%.3f s)\n", mb / one_thread, one_thread);
  std::printf("sha256sum  : %8.1f MB/s (%.3f s)\n", mb / theirs, theirs);
  std::printf("speed-up verify / sha256sum: %.2fx\n", theirs / ours);
  return 0;
}
