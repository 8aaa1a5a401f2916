#include "engine/verify.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "engine/install_records.h"
#include "engine/views.h"
#include "fsutil/fsutil.h"
#include "ids/ids.h"
#include "release/exe_check.h"
#include "release/manifest.h"
#include "store/store.h"

namespace qm {
namespace {

constexpr std::size_t kMaxHashThreads = 16;
constexpr std::string_view kGameBusy = "une opération est en cours pour ce jeu";

// The game's entry in `verifying`, taken out when the verify ends, also when it leaves by an
// exception (a game left marked would refuse every later verify until the next start).
class VerifyingMark {
 public:
  VerifyingMark(Engine& engine, std::string game_id) : engine_(engine), game_id_(std::move(game_id)) {}
  ~VerifyingMark() {
    if (!armed_) return;
    EngineLock lock(engine_);
    lock->verifying.erase(game_id_);
  }
  VerifyingMark(const VerifyingMark&) = delete;
  VerifyingMark& operator=(const VerifyingMark&) = delete;
  // With the engine lock held.
  void clear(EngineState& state) {
    state.verifying.erase(game_id_);
    armed_ = false;
  }

 private:
  Engine& engine_;
  std::string game_id_;
  bool armed_ = true;
};

struct RecordedFile {
  Path path;
  std::uint64_t size = 0;
  std::string sha256;
};

// The install folder with each "/"-separated part appended. The record's names come from the
// archive's normalised entry names, which never hold empty, "." or ".." parts nor a NUL: a
// record that does was not written by the install job, and such a name could reach outside
// the folder (or, cut at its NUL, name another file).
std::optional<Path> recorded_path(const Path& install_dir, std::string_view name) {
  Path path = install_dir;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    path /= std::string(part);
    if (slash == std::string_view::npos) return path;
    start = slash + 1;
  }
}

// Every entry's shape, path, type and size, in record order; nothing at the first that fails.
std::optional<std::vector<RecordedFile>> read_record(const Path& install_dir, const Path& record_file) {
  LoadOutcome<JsonValue> record = read_state_file(record_file);
  if (!record.is_loaded()) return std::nullopt;
  const JsonValue* files = json_get(record.value(), "files");
  if (files == nullptr || !files->is_array()) return std::nullopt;

  std::vector<RecordedFile> out;
  out.reserve(files->as_array().size());
  platform::Platform& os = platform::current();
  for (const JsonValue& entry : files->as_array()) {
    if (!entry.is_array() || entry.as_array().size() < 3) return std::nullopt;
    const JsonArray& items = entry.as_array();
    if (!items[0].is_string() || !items[1].is_unsigned() || !items[2].is_string()) return std::nullopt;
    std::optional<Path> path = recorded_path(install_dir, items[0].as_string());
    if (!path) return std::nullopt;
    // Not following a link: a link in the game folder is not a file the install wrote.
    auto info = os.symlink_metadata(*path);
    if (!info.ok() || info.value().type != platform::FileType::File) return std::nullopt;
    // A size that differs fails before any byte is hashed.
    if (info.value().size != items[1].as_unsigned()) return std::nullopt;
    out.push_back({std::move(*path), items[1].as_unsigned(), std::string(items[2].as_string())});
  }
  return out;
}

bool digest_matches(const RecordedFile& file, const ControlByte& stop) {
  auto digest = sha256_file(file.path, stop);
  const auto* value = std::get_if<Sha256Digest>(&digest);
  // Exact text: an upper-case digest in the record does not match.
  return value != nullptr && hex_lower(*value) == file.sha256;
}

// Hashes the files on up to `threads` threads (the caller's included). The biggest files go
// first, so one large file does not start last and leave the others idle. A failure raises
// `stop`, which ends the other hashes at their next read.
bool digests_match(const std::vector<RecordedFile>& files, std::size_t threads) {
  if (files.empty()) return true;
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });

  ControlByte stop{static_cast<std::uint8_t>(JobControlValue::Run)};
  std::atomic<bool> damaged{false};
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= order.size() || damaged.load(std::memory_order_relaxed)) return;
      if (!digest_matches(files[order[i]], stop)) {
        damaged.store(true, std::memory_order_relaxed);
        set_control(stop, JobControlValue::Cancel);
        return;
      }
    }
  };

  // One per core, within reason: each holds a 1 MiB buffer, and past a few readers a disk
  // gains nothing.
  if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxHashThreads);
  threads = std::min(threads, files.size());
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads only make it slower
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  return !damaged.load();
}

}  // namespace

bool installed_files_match(const Path& install_dir, const Path& record_file, std::size_t threads) {
  std::optional<std::vector<RecordedFile>> files = read_record(install_dir, record_file);
  return files && digests_match(*files, threads);
}

Result<GameView> verify_game_blocking(Engine& engine, std::string_view game_id) {
  if (Status<CoreError> valid = check_game_id(game_id); !valid.ok()) return valid.error();
  const std::string id(game_id);

  InstalledGame game;
  std::optional<Path> root;
  {
    EngineLock lock(engine);
    auto found = lock->library.games.find(id);
    if (found == lock->library.games.end()) return core_error_new(ErrorCode::NotInstalled, "jeu non installé");
    // One verify per game: a second one would read every file again for the same answer,
    // holding a worker of the shell meanwhile.
    if (lock->verifying.contains(id)) return core_error_new(ErrorCode::Busy, kGameBusy);
    lock->verifying.insert(id);
    game = found->second;
    root = recorded_library_root(lock.state(), game_id);
  }
  VerifyingMark mark(engine, id);

  const Path& data_dir = engine.config().data_dir;
  // Files missing because their library's drive is not connected are not damaged: the answer
  // is that error, and the game stays as it was. Asked again after a damaged answer, since the
  // drive may have gone while its files were read.
  auto library_there = [&] { return !root || library_root_in_place(*root, data_dir); };
  if (!library_there()) return library_missing_error();
  const bool healthy = installed_files_match(game.install_dir, install_record_file(data_dir, game_id));
  if (!healthy && !library_there()) return library_missing_error();

  EngineLock lock(engine);
  EngineState& state = lock.state();
  mark.clear(state);
  // Only an answer about the copy that was read: an uninstall, a reinstall or a move that
  // finished meanwhile made it stale, and a stale "damaged" would mark a game that is gone, or
  // a good new copy, as broken.
  auto current = state.library.games.find(id);
  if (current != state.library.games.end() && current->second.release_id == game.release_id &&
      current->second.installed_at == game.installed_at && paths_equal(current->second.install_dir, game.install_dir)) {
    if (healthy) {
      state.broken.erase(id);
    } else {
      state.broken.insert(id);
    }
  }
  GameView view = game_view(state, game_id);
  lock.emit(EngineEvent::game_changed(view));
  return view;
}

void check_installed_games(Engine& engine) {
  struct Installed {
    InstalledGame game;
    std::optional<Path> root;  // the library root its folder lies in
  };
  std::vector<std::pair<std::string, Installed>> games;
  {
    EngineLock lock(engine);
    for (const auto& [game_id, game] : lock->library.games) {  // id order
      games.emplace_back(game_id, Installed{game, recorded_library_root(lock.state(), game_id)});
    }
  }
  std::set<std::string, std::less<>> damaged;
  // Games whose library is not in place (a drive not connected) keep whatever they were:
  // nothing of them can be looked at.
  std::set<std::string, std::less<>> unseen;
  std::map<std::string, bool> root_in_place;  // by root text, asked once per pass
  for (const auto& [game_id, game] : games) {
    if (const std::optional<Path>& root = game.root) {
      auto [seen, first] = root_in_place.try_emplace(path_text(*root));
      if (first) seen->second = library_root_in_place(*root, engine.config().data_dir);
      if (!seen->second) {
        unseen.insert(game_id);
        continue;
      }
    }
    Result<ReleaseManifest> manifest = parse_release_manifest(game.game.manifest);
    if (!manifest.ok() || !check_game_executable(game.game.install_dir, manifest->executable).ok()) {
      // Asked again: the drive may have gone while the game was looked at.
      if (game.root && !library_root_in_place(*game.root, engine.config().data_dir)) {
        unseen.insert(game_id);
      } else {
        damaged.insert(game_id);
      }
    }
  }
  EngineLock lock(engine);
  for (const std::string& game_id : unseen) {
    if (lock->broken.contains(game_id)) damaged.insert(game_id);
  }
  lock->broken = std::move(damaged);
}

}  // namespace qm
