// Crash safety of every job that changes a game's folder: install, update, repair, library
// move (same volume and across volumes) and uninstall.
//
// Each job runs in a forked child that ends itself after its k-th call changing the disk, for
// every k from 1 to the job's total (counted by a first run that does not crash); in the
// power-loss variant the child also drops, at that moment, what was not yet durable. The
// parent then opens the engine on what is left and checks that library.json and the Games
// folders agree, that the game is wholly the old or wholly the new version (each file as its
// installed-file record says), that the files the game wrote into its own folder are all in
// the folder library.json names, that no staging, trash or journal is left, and that nothing
// outside the library changed. The matrix is printed in the test log.
//
// Two launchers may share one library (another data folder naming the same root): a second
// one opens at every crash point of an update that carries the player's files, once while
// the first runs on and once after the first died there and before it comes back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "catalog/catalog_parser.h"
#include "digest/digest.h"
#include "engine/install_records.h"
#include "engine/library_move.h"
#include "engine/uninstall.h"
#include "engine_fixture.h"
#include "engine_install_fixture.h"
#include "ids/ids.h"
#include "support/crash_platform.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// A handful of files and folders, the second version dropping one and adding another.
const BuiltRelease& v1() {
  static const BuiltRelease r = build_release(star_forge_spec(1, {{"data/readme.txt", "Bienvenue.\n"},
                                                                  {"data/levels/1.map", std::string(3000, 'a')},
                                                                  {"data/levels/2.map", "niveau deux"},
                                                                  {"sounds/intro.ogg", "ogg"}}));
  return r;
}
const BuiltRelease& v2() {
  static const BuiltRelease r = build_release(star_forge_spec(2, {{"data/readme.txt", "Bienvenue, version 2.\n"},
                                                                  {"data/levels/1.map", std::string(3000, 'b')},
                                                                  {"data/new/bonus.bin", "nouveau"},
                                                                  {"sounds/intro.ogg", "ogg"}}));
  return r;
}

// What the game wrote into its own folder: saves, settings beside its program, a nested
// folder, and a file at a path that v2 takes for one of its own (v2's wins).
Files player_files() {
  return {{"saves/slot1.sav", "partie 1"},
          {"StarForge.ini", "[video]\nwidth=1920\n"},
          {"saves/deep/a/b/c.dat", "profond"},
          {"data/new/bonus.bin", "du joueur"}};
}
Files player_files_beside_v2() {
  Files f = player_files();
  f.erase("data/new/bonus.bin");
  return f;
}

// A state the game may be left in: which release library.json names (none: not installed),
// in which library root, and the files its folder must hold.
struct Outcome {
  std::string label;
  std::optional<std::string> release_id;
  fs::path root;
  Files files;
  bool record_matches = true;  // the installed-file record describes these files
  Files player;                // the game's own files, beside `files`
};

struct Scenario {
  std::string name;
  std::function<void(class CrashMatrixTest&)> prepare;                 // in the parent, on the template
  std::function<void(class CrashMatrixTest&, CrashingPlatform&)> run;  // in the child
  std::vector<Outcome> allowed;
};

class CrashMatrixTest : public EngineJobTest {
 public:
  // The work folder lives in memory when it can (/dev/shm): every crash point flushes files
  // and file systems, which on a shared disk would cost far more than the jobs themselves.
  CrashMatrixTest() {
    std::string pattern =
        fs::is_directory("/dev/shm") ? "/dev/shm/qm-crash-XXXXXX" : (tmp_->path() / "XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) base_ = pattern;
  }
  ~CrashMatrixTest() override {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  fs::path work() const { return base_ / "work"; }
  fs::path saved() const { return base_ / "template"; }
  fs::path dest() const { return work() / "dest"; }
  fs::path dest_root() const { return dest() / "QUELMORIA"; }
  fs::path outside() const { return work() / "outside"; }
  // The fixture's data folder lives in the work folder so that one copy restores everything.
  fs::path data_root() const { return work() / "data"; }
  fs::path record_file() const { return install_record_file(data_root(), "star-forge"); }

  EngineConfig config() {
    EngineConfig c = engine_config();
    c.data_dir = data_root();
    return c;
  }
  // The engine as the launcher opens it, offering `releases`.
  void reopen(const std::vector<BuiltRelease>& releases) {
    close_engine();
    engine_ = engine_testing::open_engine(config(), transport_, events_.sink());
    offer(releases);
  }
  void close_engine() {
    if (!engine_) return;
    engine_->shutdown();
    (void)engine_->wait_threads_for_testing(std::chrono::seconds(10));
    engine_.reset();
  }
  JobOutcome run_job(TaskKind kind) {
    auto control = queue("star-forge", kind);
    return finish("star-forge", run_install_job(engine_, "star-forge", std::string(task_kind_text(kind)), control));
  }

  void restore_work() {
    fs::remove_all(work());
    fs::copy(saved(), work(), fs::copy_options::recursive);
  }

  // Runs `body` in a forked child (the engines it opens and the crash it may end in stay
  // there) and returns the child's exit status and the number `body` returned, 0 when the
  // child ended before returning.
  static std::pair<int, std::uint64_t> in_child(const std::function<std::uint64_t()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, 0};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const std::uint64_t total = body();
      (void)!::write(fds[1], &total, sizeof total);
      ::_exit(0);
    }
    ::close(fds[1]);
    std::uint64_t total = 0;
    (void)!::read(fds[0], &total, sizeof total);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), total};
  }

  // Runs the scenario's job in a child crashing after its `k`-th change (0: never), and
  // returns the child's exit status and, for k = 0, how many changes it made.
  std::pair<int, std::uint64_t> run_child(const Scenario& s, CrashingPlatform::Mode mode, std::uint64_t k) {
    return in_child([&] {
      reopen({s.name.starts_with("repair") || s.name == "install" ? v1() : v2()});
      CrashingPlatform crashing(platform::posix(), mode, k);
      platform::set_current_for_testing(&crashing);
      s.run(*this, crashing);
      const std::uint64_t total = crashing.mutations();
      platform::set_current_for_testing(nullptr);
      return total;
    });
  }

  // Opens the engine on what the child left and names the outcome, or says what is wrong.
  std::string settle_and_check(const Scenario& s, const Files& outside_before) {
    reopen({});
    close_engine();
    std::ostringstream wrong;
    for (const fs::path& root : {data_root(), dest_root()}) {
      for (const fs::path& dir : {staging_dir(root), trash_dir(root)}) {
        if (!folder_entries(dir).empty()) wrong << dir << " not empty; ";
      }
      for (const std::string& name : folder_entries(games_dir(root))) {
        if (name.find(".copie-") != std::string::npos) wrong << "copy left: " << name << "; ";
      }
    }
    if (!folder_entries(data_root() / "Config" / "journal").empty()) wrong << "journal left; ";
    if (fs::exists(data_root() / "Config" / "library-move.json")) wrong << "move journal left; ";
    if (folder_files(outside()) != outside_before) wrong << "outside changed; ";

    auto lib = load_library(library_file(data_root()));
    const InstalledGame* game = nullptr;
    if (lib.is_loaded() && lib.value().games.contains("star-forge")) game = &lib.value().games.at("star-forge");
    const Files at_data = folder_files(games_dir(data_root()) / "star-forge");
    const Files at_dest = folder_files(games_dir(dest_root()) / "star-forge");
    const bool data_there = fs::exists(games_dir(data_root()) / "star-forge");
    const bool dest_there = fs::exists(games_dir(dest_root()) / "star-forge");

    for (const Outcome& o : s.allowed) {
      if (o.release_id.has_value() != (game != nullptr)) continue;
      if (game == nullptr) {
        if (data_there || dest_there) continue;
        if (fs::exists(record_file())) continue;
        return wrong.str().empty() ? o.label : wrong.str();
      }
      if (game->release_id != *o.release_id || game->install_dir != games_dir(o.root) / "star-forge") continue;
      const bool in_data = o.root == data_root();
      Files expected = o.files;
      expected.insert(o.player.begin(), o.player.end());
      if ((in_data ? at_data : at_dest) != expected || (in_data ? dest_there : data_there)) continue;
      if (!record_agrees(*game, o.record_matches ? &o.files : nullptr, wrong)) break;
      return wrong.str().empty() ? o.label : wrong.str();
    }
    wrong << "library names " << (game ? game->release_id + " at " + path_text(game->install_dir) : "nothing")
          << ", folders hold " << at_data.size() << "/" << at_dest.size() << " files";
    return wrong.str();
  }

  // The installed-file record names the recorded release and lists exactly `files`.
  bool record_agrees(const InstalledGame& game, const Files* files, std::ostringstream& wrong) {
    auto rec = read_state_file(record_file());
    if (!rec.is_loaded() || json_get_str(rec.value(), "release_id") != game.release_id) {
      wrong << "installed-file record missing or of another release; ";
      return false;
    }
    if (files == nullptr) return true;
    Files listed;
    for (const JsonValue& f : json_get(rec.value(), "files")->as_array()) {
      const JsonArray& item = f.as_array();
      const std::string name(item[0].as_string());
      auto found = files->find(name);
      if (found == files->end() || item[1].as_unsigned() != found->second.size() ||
          item[2].as_string() != hex_lower(sha256(found->second))) {
        wrong << "record entry " << name << " differs; ";
        return false;
      }
      listed[name] = found->second;
    }
    if (listed != *files) wrong << "record lists other files; ";
    return listed == *files;
  }

  void run_matrix(const Scenario& s) {
    fs::remove_all(work());
    fs::create_directories(outside());
    fs::create_directories(dest());
    write_file(outside() / "notes.txt", "à garder");
    fs::create_directories(outside() / "folder");
    write_file(outside() / "folder" / "save.dat", "partie");
    if (s.prepare) s.prepare(*this);
    close_engine();
    fs::remove_all(saved());
    fs::copy(work(), saved(), fs::copy_options::recursive);
    const Files outside_before = folder_files(outside());

    for (auto mode : {CrashingPlatform::Mode::Crash, CrashingPlatform::Mode::PowerLoss}) {
      const char* mode_name = mode == CrashingPlatform::Mode::Crash ? "crash" : "power loss";
      restore_work();
      auto [status, total] = run_child(s, mode, 0);
      ASSERT_EQ(status, 0) << s.name << ": the job did not run to its end";
      ASSERT_GT(total, 0u);
      std::map<std::string, int> seen;
      for (std::uint64_t k = 1; k <= total; ++k) {
        restore_work();
        auto [crashed, unused] = run_child(s, mode, k);
        (void)unused;
        EXPECT_EQ(crashed, kCrashExitCode) << s.name << " k=" << k;
        const std::string outcome = settle_and_check(s, outside_before);
        ++seen[outcome];
        bool known = false;
        for (const Outcome& o : s.allowed) known = known || o.label == outcome;
        EXPECT_TRUE(known) << s.name << " (" << mode_name << ") after change " << k << " of " << total << ": "
                           << outcome;
      }
      std::ostringstream line;
      line << "[crash matrix] " << s.name << ", " << mode_name << ": " << total << " crash points ->";
      for (const auto& [outcome, count] : seen) line << " " << outcome << " x" << count << ";";
      std::cout << line.str() << std::endl;
    }
  }

  fs::path base_;

  Files damaged_v1() const {
    Files f = release_files(v1());
    f["data/levels/2.map"] = "abîmé";
    return f;
  }
};

// The next swap of the game in the data folder's library: the previous folder goes aside,
// then the new folder cannot take its place and the previous one cannot come back (EIO).
void fail_swap_and_undo(CrashMatrixTest& t, CrashingPlatform& crashing) {
  crashing.add_rule(
      FaultRule{Op::RenameNoreplace, games_dir(t.data_root()) / "star-forge", errno_error(EIO), 1, 2, nullptr});
}

// The matrix's rows. Each runs as a test of its own so that CTest spreads the rows over the
// machine's processors: under the sanitizers one row alone takes minutes.
constexpr std::size_t kMatrixRows = 12;
class CrashMatrixRow : public CrashMatrixTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CrashMatrixRow, EveryCrashPointLeavesOneWholeVersion) {
  auto install_v1 = [](CrashMatrixTest& t) {
    t.reopen({v1()});
    ASSERT_EQ(t.run_job(TaskKind::Install).kind, JobOutcome::Kind::Done);
    // The worker's bookkeeping: the finished task leaves tasks.json too.
    ASSERT_TRUE(save_json(tasks_file(t.data_root()), tasks_to_json({})).ok());
  };
  auto write_player_files = [](CrashMatrixTest& t) {
    for (const auto& [name, bytes] : player_files()) {
      const fs::path file = games_dir(t.data_root()) / "star-forge" / name;
      fs::create_directories(file.parent_path());
      write_file(file, bytes);
    }
  };
  auto install_v1_with_own_files = [&](CrashMatrixTest& t) {
    install_v1(t);
    write_player_files(t);
  };
  auto damage = [](CrashMatrixTest& t) {
    write_file(games_dir(t.data_root()) / "star-forge" / "data/levels/2.map", "abîmé");
  };
  auto move_to_dest = [](CrashMatrixTest& t, CrashingPlatform&) {
    (void)move_library_blocking(*t.engine_, t.dest(), true);
  };
  const Outcome none{"not installed", std::nullopt, {}, {}, true, {}};
  const Outcome old_v1{"v1", v1().spec.release_id, data_root(), release_files(v1()), true, {}};
  const Outcome new_v2{"v2", v2().spec.release_id, data_root(), release_files(v2()), true, {}};
  const Outcome moved_v1{"v1 moved", v1().spec.release_id, dest_root(), release_files(v1()), true, {}};
  const Outcome own_v1{"v1 with its own files", v1().spec.release_id, data_root(), release_files(v1()), true,
                       player_files()};
  const Outcome own_v2{"v2 with its own files", v2().spec.release_id, data_root(), release_files(v2()), true,
                       player_files_beside_v2()};

  const std::vector<Scenario> scenarios = {
      {"install",
       nullptr,
       [](CrashMatrixTest& t, CrashingPlatform&) { (void)t.run_job(TaskKind::Install); },
       {none, old_v1}},
      {"update",
       install_v1,
       [](CrashMatrixTest& t, CrashingPlatform&) { (void)t.run_job(TaskKind::Update); },
       {old_v1, new_v2}},
      {"update, with the game's own files",
       [&](CrashMatrixTest& t) {
         install_v1(t);
         write_player_files(t);
       },
       [](CrashMatrixTest& t, CrashingPlatform&) { (void)t.run_job(TaskKind::Update); },
       {own_v1, own_v2}},
      // The library folder was changed without moving the game: the update stays where the
      // game is recorded.
      {"update, library folder changed since",
       [&](CrashMatrixTest& t) {
         install_v1(t);
         write_player_files(t);
         Settings settings;
         settings.library_dir = t.dest();
         ASSERT_TRUE(save_json(settings_file(t.data_root()), settings_to_json(settings)).ok());
         // The library in effect was made by the change, with its marker.
         fs::create_directories(t.dest_root());
         ASSERT_TRUE(write_library_marker(t.dest_root()).ok());
       },
       [](CrashMatrixTest& t, CrashingPlatform&) { (void)t.run_job(TaskKind::Update); },
       {own_v1, own_v2}},
      {"repair",
       [&](CrashMatrixTest& t) {
         install_v1(t);
         damage(t);
       },
       [](CrashMatrixTest& t, CrashingPlatform&) { (void)t.run_job(TaskKind::Repair); },
       {Outcome{"v1 damaged", v1().spec.release_id, data_root(), damaged_v1(), false, {}},
        Outcome{"v1 repaired", v1().spec.release_id, data_root(), release_files(v1()), true, {}}}},
      {"repair, with the game's own files",
       [&](CrashMatrixTest& t) {
         install_v1(t);
         damage(t);
         write_player_files(t);
       },
       [](CrashMatrixTest& t, CrashingPlatform&) { (void)t.run_job(TaskKind::Repair); },
       {Outcome{"v1 damaged, own files", v1().spec.release_id, data_root(), damaged_v1(), false, player_files()},
        Outcome{"v1 repaired, own files", v1().spec.release_id, data_root(), release_files(v1()), true,
                player_files()}}},
      // A drive that refuses "rename without replacing" (FUSE NTFS and exFAT answer EINVAL):
      // every such rename takes the stand-in, with the same outcomes.
      {"update, with the game's own files, on a drive refusing no-replace renames",
       [&](CrashMatrixTest& t) {
         install_v1(t);
         write_player_files(t);
       },
       [](CrashMatrixTest& t, CrashingPlatform& crashing) {
         crashing.refuse_noreplace_flag(EINVAL);
         (void)t.run_job(TaskKind::Update);
       },
       {own_v1, own_v2}},
      {"uninstall",
       install_v1,
       [](CrashMatrixTest& t, CrashingPlatform&) { (void)uninstall_game_blocking(*t.engine_, "star-forge"); },
       {old_v1, none}},
      {"move, same volume", install_v1, move_to_dest, {old_v1, moved_v1}},
      {"move, across volumes",
       install_v1,
       [&](CrashMatrixTest& t, CrashingPlatform& crashing) {
         crashing.set_separate_volume(t.dest());
         move_to_dest(t, crashing);
       },
       {old_v1, moved_v1}},
      // A drive that drops out between the two renames of a swap: the new folder cannot take
      // the game's place, nor the previous one come back, and the journal waits with the
      // previous folder in the trash. Every job of the game that can follow is tried (over
      // two rows, which CTest runs side by side); each settles the waiting journal first.
      {"update whose swap and undo fail, then its retry and the uninstall",
       install_v1_with_own_files,
       [](CrashMatrixTest& t, CrashingPlatform& crashing) {
         fail_swap_and_undo(t, crashing);
         (void)t.run_job(TaskKind::Update);
         (void)t.run_job(TaskKind::Update);
         (void)uninstall_game_blocking(*t.engine_, "star-forge");
       },
       {own_v1, own_v2, none}},
      // The repair's swap fails the same way after it settled the update's journal: the move
      // then settles the repair's.
      {"update whose swap and undo fail, then a repair failing alike and the move",
       install_v1_with_own_files,
       [](CrashMatrixTest& t, CrashingPlatform& crashing) {
         fail_swap_and_undo(t, crashing);
         (void)t.run_job(TaskKind::Update);
         fail_swap_and_undo(t, crashing);
         (void)t.run_job(TaskKind::Repair);
         (void)move_library_blocking(*t.engine_, t.dest(), true);
       },
       {own_v1,
        Outcome{"v1 moved, own files", v1().spec.release_id, dest_root(), release_files(v1()), true, player_files()}}},
  };
  // A row added without a test of its own would never run.
  ASSERT_EQ(scenarios.size(), kMatrixRows);
  const Scenario& s = scenarios.at(GetParam());
  SCOPED_TRACE(s.name);
  run_matrix(s);
}
INSTANTIATE_TEST_SUITE_P(Rows, CrashMatrixRow, ::testing::Range<std::size_t>(0, kMatrixRows));

// Runs `action` once, just before the `at`-th call that changes the disk.
class AtChange final : public CallHook {
 public:
  AtChange(std::uint64_t at, std::function<void()> action) : at_(at), action_(std::move(action)) {}
  std::optional<IoError> around(Op op, const platform::Path&, const platform::Path*,
                                const std::function<bool()>& call) override {
    if (changes_disk(op) && ++seen_ == at_) action_();
    (void)call();
    return std::nullopt;
  }
  std::uint64_t seen() const { return seen_; }

 private:
  const std::uint64_t at_;
  std::function<void()> action_;
  std::atomic<std::uint64_t> seen_{0};
};

// A second launcher (another data folder whose library holds the same root) opens at every
// crash point of an update that carries the player's files, while the first one runs on: the
// update ends with the new version and every file of the player's, and nothing is left over.
TEST_F(CrashMatrixTest, ASecondLauncherOpeningAtEveryStepLosesNothing) {
  fs::remove_all(work());
  fs::create_directories(outside());
  fs::create_directories(dest());
  reopen({v1()});
  ASSERT_EQ(run_job(TaskKind::Install).kind, JobOutcome::Kind::Done);
  ASSERT_TRUE(save_json(tasks_file(data_root()), tasks_to_json({})).ok());
  for (const auto& [name, bytes] : player_files()) {
    const fs::path file = games_dir(data_root()) / "star-forge" / name;
    fs::create_directories(file.parent_path());
    write_file(file, bytes);
  }
  // The second launcher's library names the first one's root.
  const fs::path second = work() / "data-2";
  LibraryState shared;
  shared.roots.push_back(data_root());
  fs::create_directories(second / "Config");
  ASSERT_TRUE(save_json(library_file(second), library_to_json(shared)).ok());
  close_engine();
  fs::remove_all(saved());
  fs::copy(work(), saved(), fs::copy_options::recursive);
  const Files outside_before = folder_files(outside());

  // In a child, as the matrix does: the engines' state stays there.
  auto run_child_at = [&](std::uint64_t at) -> std::uint64_t {
    return in_child([&]() -> std::uint64_t {
             reopen({v2()});
             FaultInjectingPlatform faults(platform::posix());
             AtChange hook(at, [&] {
               EngineConfig c = config();
               c.data_dir = second;
               Result<EngineHandle> other = Engine::open(c, transport_, nullptr);
               if (other.ok()) {
                 other.value()->shutdown();
                 (void)other.value()->wait_threads_for_testing(std::chrono::seconds(10));
               }
             });
             faults.set_hook(&hook);
             platform::set_current_for_testing(&faults);
             const bool done = run_job(TaskKind::Update).kind == JobOutcome::Kind::Done;
             platform::set_current_for_testing(nullptr);
             return done ? hook.seen() : 0;
           })
        .second;
  };

  const Outcome own_v2{"v2 with its own files", v2().spec.release_id, data_root(), release_files(v2()), true,
                       player_files_beside_v2()};
  const Scenario s{"update beside a second launcher", nullptr, nullptr, {own_v2}};
  restore_work();
  const std::uint64_t total = run_child_at(0);
  ASSERT_GT(total, 0u);
  std::map<std::string, int> seen;
  for (std::uint64_t k = 1; k <= total; ++k) {
    restore_work();
    EXPECT_GT(run_child_at(k), 0u) << "the update did not end done when the second launcher opened at change " << k;
    const std::string outcome = settle_and_check(s, outside_before);
    ++seen[outcome];
    EXPECT_EQ(outcome, own_v2.label) << "second launcher at change " << k << " of " << total;
  }
  std::ostringstream line;
  line << "[crash matrix] " << s.name << ": " << total << " points ->";
  for (const auto& [outcome, count] : seen) line << " " << outcome << " x" << count << ";";
  std::cout << line.str() << std::endl;

  // The first launcher dies at that point instead, and the second one opens before it comes
  // back: what the first one's journal needs (its previous folder in the trash) stays.
  const Outcome own_v1{"v1 with its own files", v1().spec.release_id, data_root(), release_files(v1()), true,
                       player_files()};
  const Scenario died{"update, a second launcher opening before the first one returns",
                      nullptr,
                      [](CrashMatrixTest& t, CrashingPlatform&) { (void)t.run_job(TaskKind::Update); },
                      {own_v1, own_v2}};
  for (auto mode : {CrashingPlatform::Mode::Crash, CrashingPlatform::Mode::PowerLoss}) {
    const char* mode_name = mode == CrashingPlatform::Mode::Crash ? "crash" : "power loss";
    restore_work();
    const std::uint64_t points = run_child(died, mode, 0).second;
    ASSERT_GT(points, 0u);
    seen.clear();
    for (std::uint64_t k = 1; k <= points; ++k) {
      restore_work();
      EXPECT_EQ(run_child(died, mode, k).first, kCrashExitCode) << "k=" << k;
      EngineConfig c = config();
      c.data_dir = second;
      EngineHandle other = engine_testing::open_engine(c, transport_, nullptr);
      other->shutdown();
      (void)other->wait_threads_for_testing(std::chrono::seconds(10));
      other.reset();
      const std::string outcome = settle_and_check(died, outside_before);
      ++seen[outcome];
      EXPECT_TRUE(outcome == own_v1.label || outcome == own_v2.label)
          << mode_name << " at change " << k << " of " << points << ", second launcher first: " << outcome;
    }
    std::ostringstream died_line;
    died_line << "[crash matrix] " << died.name << ", " << mode_name << ": " << points << " crash points ->";
    for (const auto& [outcome, count] : seen) died_line << " " << outcome << " x" << count << ";";
    std::cout << died_line.str() << std::endl;
  }
}

}  // namespace
}  // namespace qm::testing
