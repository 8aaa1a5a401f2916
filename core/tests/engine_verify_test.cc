// Verify against the installed-file record, and the installed-games health check: which
// records and files read as damaged, that nothing but `broken` changes, that the digests
// are computed on several threads with the same answer, and the check the opening runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "digest/digest.h"
#include "engine/install_records.h"
#include "engine/verify.h"
#include "engine_fixture.h"
#include "engine_game_fixture.h"
#include "ids/ids.h"
#include "support/fault_platform.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// Runs verify and the health check over real game folders, damages the installed-file record, the
// files or the in-memory library, and compares the state that comes back with the engine's
// `broken` set. Both checks write that set but look at different things: verify goes by the record
// and the files it lists, while the health check goes by whether a game can start. The helpers
// take the engine lock only for their own short scope, so a test can call them between engine
// calls. Tests that count or fail disk calls put a fault-injecting platform in place after the
// install, so only the verify meets it.
class VerifyTest : public GameFixture {
 protected:
  std::string verify(std::string_view game_id) {
    Result<GameView> view = verify_game_blocking(*engine_, game_id);
    if (!view.ok()) return core_error_display(view.error());
    return std::string(json_get_str(view.value(), "state").value_or(""));
  }
  bool broken(const std::string& game_id) {
    EngineLock lock = engine_->lock();
    return lock->broken.count(game_id) != 0;
  }
  void set_broken(const std::string& game_id) {
    EngineLock lock = engine_->lock();
    lock->broken.insert(game_id);
  }
};

std::string entry(std::string_view name, std::uint64_t size, std::string_view digest) {
  return "[\"" + std::string(name) + "\", " + std::to_string(size) + ", \"" + std::string(digest) + "\"]";
}

const std::string kBigFile(300000, 'b');

TEST_F(VerifyTest, DamagedRecordsAndFilesReadAsBrokenAndGoodOnesAsInstalled) {
  const std::string readme = "Bonjour.\n";
  const std::string readme_sha = hex_lower(sha256(readme));
  struct Case {
    std::string name;
    std::function<void(const fs::path& game, const fs::path& record)> damage;
    bool healthy;
  };
  const std::vector<Case> cases = {
      {"as installed", [](auto&, auto&) {}, true},
      {"record empty files", [](auto&, const fs::path& rec) { write_file(rec, R"({"files": []})"); }, true},
      {"entries with more items",
       [&](auto&, const fs::path& rec) {
         // The readme is 9 bytes long, so name, size and digest are right and only the two surplus
         // items are on trial. They are ignored, and big.bin, which this record does not list, is
         // not held against the game.
         write_file(rec, "{\"files\": [[\"data/readme.txt\", 9, \"" + readme_sha + "\", \"extra\", 1]]}");
       },
       true},
      {"record missing", [](auto&, const fs::path& rec) { fs::remove(rec); }, false},
      {"record not JSON", [](auto&, const fs::path& rec) { write_file(rec, "{\"files\": ["); }, false},
      {"record not UTF-8", [](auto&, const fs::path& rec) { write_file(rec, "{\"files\": [], \"x\": \"\xff\"}"); },
       false},
      {"no files member", [](auto&, const fs::path& rec) { write_file(rec, R"({"release_id": "x"})"); }, false},
      {"files not an array", [](auto&, const fs::path& rec) { write_file(rec, R"({"files": {}})"); }, false},
      {"entry of two items",
       [](auto&, const fs::path& rec) { write_file(rec, R"({"files": [["data/readme.txt", 9]]})"); }, false},
      {"size as text",
       [&](auto&, const fs::path& rec) {
         write_file(rec, "{\"files\": [[\"data/readme.txt\", \"9\", \"" + readme_sha + "\"]]}");
       },
       false},
      {"negative size",
       [&](auto&, const fs::path& rec) {
         write_file(rec, "{\"files\": [" + std::string("[\"data/readme.txt\", -9, \"") + readme_sha + "\"]]}");
       },
       false},
      {"digest in upper case",
       [&](auto&, const fs::path& rec) {
         std::string upper = readme_sha;
         // The cast to unsigned char is needed because `toupper` is undefined for a negative
         // `char`.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         write_file(rec, "{\"files\": [" + entry("data/readme.txt", 9, upper) + "]}");
       },
       false},
      {"path climbing out of the folder",
       [&](const fs::path& game, const fs::path& rec) {
         // The file outside really exists with the recorded size and digest, so only the refusal
         // of `..` in the path can make this case broken.
         write_file(game.parent_path() / "outside.txt", readme);
         write_file(rec, "{\"files\": [" + entry("../outside.txt", 9, readme_sha) + "]}");
       },
       false},
      {"path with an empty part",
       [&](auto&, const fs::path& rec) {
         // The system would resolve the doubled slash to the real readme, whose size and digest
         // match. The path's form alone must fail it.
         write_file(rec, "{\"files\": [" + entry("data//readme.txt", 9, readme_sha) + "]}");
       },
       false},
      {"path with a NUL",
       [&](auto&, const fs::path& rec) {
         write_file(rec, "{\"files\": [" + entry("data/readme.txt\\u0000.bak", 9, readme_sha) + "]}");
       },
       false},
      {"file deleted", [](const fs::path& game, auto&) { fs::remove(game / "data" / "big.bin"); }, false},
      {"file one byte short",
       [](const fs::path& game, auto&) { fs::resize_file(game / "data" / "big.bin", kBigFile.size() - 1); }, false},
      {"file changed, same size",
       [](const fs::path& game, auto&) {
         // One byte in the middle of 300000 changes and the length stays, so the size check passes
         // and only the digest can tell.
         std::string bytes = kBigFile;
         bytes[150000] = 'c';
         write_file(game / "data" / "big.bin", bytes);
       },
       false},
      {"file replaced by a link to the same bytes",
       [](const fs::path& game, auto&) {
         write_file(game.parent_path() / "copy.bin", kBigFile);
         fs::remove(game / "data" / "big.bin");
         // The link leads to identical bytes, so following it would give a matching size and
         // digest. The entry must be a regular file itself.
         fs::create_symlink(game.parent_path() / "copy.bin", game / "data" / "big.bin");
       },
       false},
      {"file replaced by a folder",
       [](const fs::path& game, auto&) {
         fs::remove(game / "data" / "readme.txt");
         fs::create_directory(game / "data" / "readme.txt");
       },
       false},
      {"file replaced by a FIFO",
       [](const fs::path& game, auto&) {
         fs::remove(game / "data" / "readme.txt");
         // Opening a FIFO for reading blocks until a writer comes, so a verify that opened it
         // before checking its type would hang here instead of failing.
         ASSERT_EQ(::mkfifo((game / "data" / "readme.txt").c_str(), 0600), 0);
       },
       false},
  };
  install({game("alpha", "Game.exe", {{"data/readme.txt", readme}, {"data/big.bin", kBigFile}})});
  snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    c.damage(game_dir("alpha"), record("alpha"));
    // Taken after the damage, so the comparisons below cover only what the verify itself does.
    const LibraryState library_before = library();
    const std::string files_before = read_file(library_file(data_dir()));
    if (c.healthy) set_broken("alpha");  // a passing verify clears an earlier mark

    EXPECT_EQ(verify("alpha"), c.healthy ? "installed" : "broken");
    EXPECT_EQ(broken("alpha"), !c.healthy);
    EXPECT_EQ(lines_.take(), (Lines{std::string("changed alpha ") + (c.healthy ? "installed" : "broken")}));
    // Nothing else changes.
    EXPECT_EQ(library(), library_before);
    EXPECT_EQ(read_file(library_file(data_dir())), files_before);
  }
}

TEST_F(VerifyTest, ASizeThatDiffersFailsBeforeAnyFileIsRead) {
  install({game("alpha", "Game.exe", {{"data/a.bin", kBigFile}, {"data/b.bin", "b"}})});
  // b.bin goes from 1 byte to 0 while a.bin stays intact. The zero counts for a.bin show that
  // every size is compared before any digest work starts.
  fs::resize_file(game_dir("alpha") / "data" / "b.bin", 0);
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform in_place(faults);
  EXPECT_EQ(verify("alpha"), "broken");
  EXPECT_EQ(faults.calls(Op::OpenForRead, game_dir("alpha") / "data" / "a.bin"), 0);
  EXPECT_EQ(faults.calls(Op::Read, game_dir("alpha") / "data" / "a.bin"), 0);
}

TEST_F(VerifyTest, ReadFailuresAreDamageNotErrors) {
  install({game("alpha", "Game.exe", {{"data/a.bin", kBigFile}})});
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform in_place(faults);
  // The bytes on disk stay good: the injected EIO alone makes the game broken, and the state comes
  // back rather than an io error. Once the rule is gone, the same files pass and the mark is
  // cleared.
  faults.fail_nth(Op::Read, game_dir("alpha") / "data" / "a.bin", 1, errno_error(EIO));
  EXPECT_EQ(verify("alpha"), "broken");
  faults.clear_rules();
  EXPECT_EQ(verify("alpha"), "installed");
}

TEST_F(VerifyTest, ManyFilesOnSeveralThreadsGiveTheSameAnswer) {
  std::vector<std::pair<std::string, std::string>> files;
  // Sizes run from 1000 to 59823 bytes over five folders, so the threads get uneven work.
  for (int i = 0; i < 60; ++i)
    files.emplace_back("d" + std::to_string(i % 5) + "/f" + std::to_string(i),
                       std::string(1000 + i * 997, static_cast<char>('a' + i % 26)));
  files.emplace_back("big.bin", std::string(3u << 20, 'z'));  // several 1 MiB reads
  install({game("alpha", "Game.exe", files)});
  const fs::path rec = record("alpha");
  for (std::size_t threads : {1u, 2u, 4u, 16u}) {
    EXPECT_TRUE(installed_files_match(game_dir("alpha"), rec, threads)) << threads;
  }
  // Rebuilds file 37 as the loop made it: folder d2 (37 % 5), 37889 bytes of 'l'. Only its last
  // byte then changes, so the size still matches and a thread that stopped short of the end would
  // miss it.
  std::string bytes = std::string(1000 + 37 * 997, static_cast<char>('a' + 37 % 26));
  bytes.back() = '!';
  write_file(game_dir("alpha") / "d2" / "f37", bytes);
  for (std::size_t threads : {1u, 2u, 4u, 16u}) {
    EXPECT_FALSE(installed_files_match(game_dir("alpha"), rec, threads)) << threads;
  }
}

TEST_F(VerifyTest, RefusesABadIdOrAGameNotInstalledAndRunsWhileTheGamePlays) {
  install({game("alpha")});
  // The id is checked before the library is searched, hence a different error from the unknown but
  // well-formed `beta`.
  EXPECT_EQ(verify("../alpha"), "invalid_path : identifiant de jeu invalide");
  EXPECT_EQ(verify("beta"), "not_installed : jeu non installé");
  EXPECT_TRUE(lines_.take().empty());
  {
    EngineLock lock = engine_->lock();
    lock->running["alpha"] = RunningGame{};
  }
  // The verify is accepted during play, and the view reports `running` in preference to
  // `installed`.
  EXPECT_EQ(verify("alpha"), "running");
}

TEST_F(VerifyTest, TheHealthCheckMarksGamesThatCannotStartAndRunsAtOpening) {
  install({game("alpha"), game("beta", "bin/Beta.exe"), game("gamma")});
  set_broken("gamma");  // marked by an earlier verify, and fine by the health check
  {
    EngineLock lock = engine_->lock();
    // Changes the manifest in memory only; library.json keeps the good one, which matters for the
    // reopening below.
    lock->library.games["alpha"].manifest = "{\"schema\": 2}";
  }
  fs::remove(game_dir("beta") / "bin" / "Beta.exe");
  check_installed_games(*engine_);
  EXPECT_TRUE(broken("alpha"));
  EXPECT_TRUE(broken("beta"));
  EXPECT_FALSE(broken("gamma"));
  // The health check changes marks without sending any view, unlike a verify.
  EXPECT_TRUE(lines_.take().empty());

  // A verify that passes clears the mark until the next check sets it again.
  EXPECT_EQ(verify("alpha"), "installed");
  check_installed_games(*engine_);
  EXPECT_TRUE(broken("alpha"));

  // The opening checks the games it loads.
  engine_.reset();
  // Worker, catalog and watcher stay off, so any mark found afterwards comes from the opening
  // itself.
  EngineConfig config;
  config.data_dir = data_dir();
  config.release_keys = fixture_key_set();
  config.start_worker = config.start_catalog = config.start_watcher = false;
  EngineHandle opened = engine_testing::open_engine(config, transport_, nullptr);
  EngineLock lock = opened->lock();
  // Only beta is left: its executable is still missing on disk, while alpha's bad manifest was
  // never saved and went away with the first engine.
  EXPECT_EQ(lock->broken, (std::set<std::string, std::less<>>{"beta"}));
}

// A verify of a game whose verify is already running answers busy at once, without reading
// a file; other games, and the same game once the first verify is done, are verified as usual.
TEST_F(VerifyTest, ASecondVerifyOfTheSameGameIsBusy) {
  install({game("alpha"), game("beta")});
  std::vector<std::string> during;
  // Starts at -1 so that a probe that never ran cannot pass for zero reads.
  int reads_during = -1;
  FaultInjectingPlatform faults(platform::posix());
  ScopedPlatform in_place(faults);
  // Runs inside the first verify's first look at a file of the game.
  struct Probe final : CallHook {
    std::function<void(const platform::Path&)> before;
    std::optional<IoError> around(Op op, const platform::Path& a, const platform::Path*,
                                  const std::function<bool()>&) override {
      if (op == Op::SymlinkMetadata) before(a);
      // An empty result lets the real call go ahead, so the outer verify still ends as
      // `installed`.
      return std::nullopt;
    }
  } probe;
  bool done = false;
  probe.before = [&](const platform::Path& path) {
    if (done || path.parent_path() != game_dir("alpha")) return;
    // Set before the nested calls, so later looks at alpha's files, or any made from inside those
    // calls, do not start the probe again.
    done = true;
    const int opened = faults.calls(Op::OpenForRead);
    during.push_back(verify("alpha"));
    // Counted before beta is verified, because that verify does open files and would spoil the
    // zero.
    reads_during = faults.calls(Op::OpenForRead) - opened;
    during.push_back(verify("beta"));
  };
  faults.set_hook(&probe);
  EXPECT_EQ(verify("alpha"), "installed");
  EXPECT_EQ(during, (std::vector<std::string>{"busy : une opération est en cours pour ce jeu", "installed"}));
  EXPECT_EQ(reads_during, 0);
  // The busy mark is gone once the first verify returns, so the same game can be verified again.
  EXPECT_EQ(verify("alpha"), "installed");
}

}  // namespace
}  // namespace qm::testing
