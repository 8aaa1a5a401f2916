// Launching installed games and watching them run, with the fake process launcher: the
// launch's checks and what a refusal leaves, the start and its bookkeeping, exit codes and the
// order of the exit announcements, games found running that the launcher did not start, and
// the watcher thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "engine/launch.h"
#include "engine/tasks.h"
#include "engine/watcher.h"
#include "engine_game_fixture.h"
#include "ids/ids.h"
#include "store/store.h"
#include "support/fault_platform.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The helpers drive single passes by hand on the test's own thread, so the order of the event
// lines doesn't depend on timing; just the last test starts the real watcher thread.
class LaunchTest : public GameFixture {
 protected:
  Result<GameView> launch(std::string_view game_id) { return launch_game_blocking(*engine_, game_id); }
  // A failing ASSERT returns from this helper alone; the calling test is marked failed but goes
  // on.
  void poll() { ASSERT_TRUE(poll_running_games(*engine_)); }
  void scan() { scan_running_games(*engine_); }
  // Call this only after a start that succeeded: an empty list or a start without a pid would be
  // read unchecked.
  std::uint32_t last_pid() { return *launcher_.starts().back().pid; }
  // Takes the engine lock for the lookup, so the tests call it while holding none.
  bool running(const std::string& game_id) {
    EngineLock lock = engine_->lock();
    return lock->running.count(game_id) != 0;
  }
};

// Folds success and failure into one string, so a launch that unexpectedly succeeds shows up as
// "ok" against the expected message.
std::string error_text(const Result<GameView>& result) {
  return result.ok() ? "ok" : core_error_display(result.error());
}

// The kind is fixed because the cases vary only the phase: "verifying" and "installing" block a
// launch, "downloading" does not.
Task task_in_phase(std::string game_id, std::string phase) {
  Task task;
  task.game_id = std::move(game_id);
  task.kind = "update";
  task.phase = std::move(phase);
  return task;
}

// What a case of a table may touch besides the state.
struct Scene {
  fs::path alpha_dir;
  fs::path data_dir;
  // A reference, so a failure armed by a case reaches the launcher that the engine then uses.
  FakeProcessLauncher& launcher;
};

// Each row restores the installed games, breaks one thing, launches, and compares the error text.
// The library in memory, library.json, the number of running games and the event lines must then
// be as they were just before the launch.
TEST_F(LaunchTest, EachCheckRefusesWithItsErrorAndChangesNothing) {
  struct Case {
    std::string name;
    // Runs while the loop holds the engine lock, so it edits the state directly instead of calling
    // helpers that lock.
    std::function<void(Scene&, EngineState&)> arrange;
    std::string expected;
    // Comes last with a default so that rows can leave it out; only the malformed id sets it.
    std::string game_id = "alpha";
  };
  const std::vector<Case> cases = {
      {"bad id", [](auto&, auto&) {}, "invalid_path : identifiant de jeu invalide", "Alpha/.."},
      {"found running", [](auto&, EngineState& s) { s.running["alpha"] = RunningGame{}; },
       "game_running : le jeu est déjà en cours d'exécution"},
      {"verifying", [](auto&, EngineState& s) { s.tasks.push_back(task_in_phase("alpha", "verifying")); },
       "busy : installation en cours"},
      {"installing", [](auto&, EngineState& s) { s.tasks.push_back(task_in_phase("alpha", "installing")); },
       "busy : installation en cours"},
      {"uninstalling", [](auto&, EngineState& s) { s.uninstalling.insert("alpha"); },
       "busy : une opération est en cours pour ce jeu"},
      {"library moving", [](auto&, EngineState& s) { s.moving = true; },
       "busy : une opération est en cours pour ce jeu"},
      {"not installed", [](auto&, EngineState& s) { s.library.games.erase("alpha"); },
       "not_installed : jeu non installé"},
      {"revoked revision", [](auto&, EngineState& s) { s.library.security["alpha"].revoked = {1}; },
       "revoked : cette version a été retirée pour raison de sécurité"},
      {"manifest edited", [](auto&, EngineState& s) { s.library.games["alpha"].manifest += " "; },
       "signature_invalid : la signature ne correspond pas au manifeste"},
      {"key no longer trusted", [](auto&, EngineState& s) { s.library.games["alpha"].key_id = "autre-cle"; },
       "signature_invalid : clé de signature inconnue ou révoquée"},
      {"record names another release",
       [](auto&, EngineState& s) { s.library.games["alpha"].release_id = "0123456789ABCDEFGHJKMNPQRS"; },
       "signature_invalid : métadonnées locales incohérentes"},
      {"record holds another game's manifest",
       [](auto&, EngineState& s) {
         // The whole record is copied, then given alpha's id and folder. What is left wrong is
         // that the manifest belongs to beta, so the expected refusal is the inconsistency, not
         // the bad signature of the edited manifest.
         InstalledGame beta = s.library.games["beta"];
         beta.game_id = "alpha";
         beta.install_dir = s.library.games["alpha"].install_dir;
         s.library.games["alpha"] = beta;
       },
       "signature_invalid : métadonnées locales incohérentes"},
      {"executable deleted", [](Scene& t, EngineState&) { fs::remove(t.alpha_dir / "bin" / "Alpha.exe"); },
       "exe_missing : l'exécutable du jeu est introuvable"},
      {"executable no longer a Windows program",
       [](Scene& t, EngineState&) { write_file(t.alpha_dir / "bin" / "Alpha.exe", "#!/bin/sh\n"); },
       "exe_missing : l'exécutable du jeu n'est pas un programme Windows"},
      {"executable replaced by a link out of the folder",
       [](Scene& t, EngineState&) {
         const fs::path exe = t.alpha_dir / "bin" / "Alpha.exe";
         // The link points to a copy of the real program, so the target's contents are in order
         // and its place outside the folder is what gets refused. The old file must go first,
         // since create_symlink fails when the name exists.
         fs::copy_file(exe, t.data_dir / "elsewhere.exe");
         fs::remove(exe);
         fs::create_symlink(t.data_dir / "elsewhere.exe", exe);
       },
       "invalid_path : exécutable hors du dossier du jeu"},
      {"start: file gone",
       [](Scene& t, EngineState&) { t.launcher.fail_next_start(IoError::from_kind(IoErrorKind::NotFound)); },
       "exe_missing : exécutable introuvable"},
      {"start: no Wine",
       [](Scene& t, EngineState&) {
         // The text given here comes back unchanged at the end of the expected message, after "io
         // : lancement du jeu : ".
         t.launcher.fail_next_start(IoError::with_text(IoErrorKind::Unsupported, "Wine introuvable"));
       },
       "io : lancement du jeu : Wine introuvable"},
      {"start: refused by the system", [](Scene& t, EngineState&) { t.launcher.fail_next_start(errno_error(EAGAIN)); },
       "io : lancement du jeu : WouldBlock (code 11)"},
  };
  install({game("alpha", "bin/Alpha.exe"), game("beta")});
  // Rows delete files and rewrite records, so each one goes back to this state before it is
  // arranged.
  snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    const std::size_t starts_before = launcher_.starts().size();
    // Filled after the row's own edits, so those count as the starting point and only what the
    // launch changes would show.
    LibraryState library_before;
    std::size_t running_before = 0;
    {
      EngineLock lock = engine_->lock();
      Scene scene{game_dir("alpha"), data_dir(), launcher_};
      c.arrange(scene, lock.state());
      library_before = lock->library;
      running_before = lock->running.size();
    }
    // Compared with itself rather than with the memory state, because rows edit the library in
    // memory without saving it.
    const std::string library_file_before = read_file(library_file(data_dir()));

    EXPECT_EQ(error_text(launch(c.game_id)), c.expected);
    EngineLock lock = engine_->lock();
    EXPECT_EQ(lock->library, library_before);
    EXPECT_EQ(lock->running.size(), running_before);
    lock.unlock();
    EXPECT_EQ(read_file(library_file(data_dir())), library_file_before);
    EXPECT_TRUE(lines_.lines().empty());
    const auto starts = launcher_.starts();
    // Only the start failures reached the launcher.
    EXPECT_EQ(starts.size() - starts_before, c.name.starts_with("start:") ? 1u : 0u);
  }
}

TEST_F(LaunchTest, AStartRunsTheCheckedExecutableAndRecordsThePlay) {
  install({game("alpha", "bin/Alpha.exe"), game("beta")});
  {
    // A task downloading an update does not keep the game from being played.
    EngineLock lock = engine_->lock();
    // The task stays listed while beta itself is launched further down.
    lock->tasks.push_back(task_in_phase("beta", "downloading"));
  }
  LogCapture logs;
  // The clock may tick during the launch, so it is read on both sides and either reading is
  // accepted as the play time.
  const std::uint64_t before = unix_now();
  Result<GameView> view = launch("alpha");
  const std::uint64_t after = unix_now();
  ASSERT_TRUE(view.ok()) << error_text(view);
  EXPECT_EQ(json_get_str(view.value(), "state"), "running");
  ASSERT_EQ(launcher_.starts().size(), 1u);
  // The path handed to the launcher is expected with its links already resolved.
  EXPECT_EQ(launcher_.starts()[0].executable, fs::canonical(game_dir("alpha") / "bin" / "Alpha.exe"));
  EXPECT_TRUE(logs.contains(log::Level::Info, log::kEngine,
                            "jeu lancé : alpha (processus " + std::to_string(last_pid()) + ")"));
  EXPECT_EQ(lines_.take(), (Lines{"changed alpha running"}));

  // last_played_at is now, in memory and in library.json.
  const InstalledGame alpha = installed("alpha");
  ASSERT_TRUE(alpha.last_played_at.has_value());
  EXPECT_TRUE(*alpha.last_played_at == format_utc(before) || *alpha.last_played_at == format_utc(after));
  // Reads the file afresh, which shows that the play time was saved and not just set in memory.
  EXPECT_EQ(load_library(library_file(data_dir())).value().games.at("alpha").last_played_at, alpha.last_played_at);

  // This refused launch must add no start: with beta's, the total below is 2, not 3.
  EXPECT_EQ(error_text(launch("alpha")), "game_running : le jeu est déjà en cours d'exécution");
  ASSERT_TRUE(launch("beta").ok());
  EXPECT_EQ(launcher_.starts().size(), 2u);
}

TEST_F(LaunchTest, AFailedSaveOfThePlayTimeDoesNotStopTheGame) {
  install({game("alpha")});
  FaultInjectingPlatform faults(platform::posix());
  // Declared after the fault platform so that it is destroyed first, while the platform it put in
  // place still exists.
  ScopedPlatform in_place(faults);
  // Armed only after the install, which has to write its files.
  faults.fail_always(Op::OpenForWrite, std::nullopt, errno_error(ENOSPC));
  Result<GameView> view = launch("alpha");
  ASSERT_TRUE(view.ok()) << error_text(view);
  EXPECT_TRUE(running("alpha"));
  EXPECT_EQ(lines_.take(), (Lines{"changed alpha running"}));
}

TEST_F(LaunchTest, ExitsAreAnnouncedInOrderWithTheirCodes) {
  install({game("alpha"), game("beta"), game("gamma")});
  ASSERT_TRUE(launch("alpha").ok());
  // Read right after each launch, since the next start changes what last_pid() returns.
  const std::uint32_t alpha = last_pid();
  ASSERT_TRUE(launch("beta").ok());
  const std::uint32_t beta = last_pid();
  ASSERT_TRUE(launch("gamma").ok());
  const std::uint32_t gamma = last_pid();
  lines_.take();

  poll();  // all three still run
  EXPECT_TRUE(lines_.take().empty());

  LogCapture logs;
  launcher_.exit(alpha, 0);
  launcher_.kill(beta);  // a signal: no exit code
  // Gamma's exit is already waiting behind this error: the first poll meets the error and
  // announces nothing, the second reads 255.
  launcher_.fail_polls(gamma, errno_error(EINTR));
  launcher_.exit(gamma, 255);
  poll();
  // Each game's exit comes right before its own state change, and alpha's pair is complete before
  // beta's begins.
  EXPECT_EQ(lines_.take(),
            (Lines{"exited alpha 0", "changed alpha installed", "exited beta none", "changed beta installed"}));
  EXPECT_TRUE(logs.contains(log::Level::Info, log::kEngine, "jeu terminé : alpha (code 0)"));
  EXPECT_TRUE(logs.contains(log::Level::Info, log::kEngine, "jeu terminé : beta (code inconnu)"));
  EXPECT_TRUE(running("gamma"));  // its poll failed: tried again next pass

  poll();
  EXPECT_EQ(lines_.take(), (Lines{"exited gamma 255", "changed gamma installed"}));
  EXPECT_TRUE(logs.contains(log::Level::Info, log::kEngine, "jeu terminé : gamma (code 255)"));
  EXPECT_FALSE(running("gamma"));
  poll();
  EXPECT_TRUE(lines_.take().empty());  // announced once
  ASSERT_TRUE(launch("alpha").ok());   // and playable again
}

TEST_F(LaunchTest, TheScanFindsGamesStartedElsewhereUntilTheirLastProgramEnds) {
  const auto releases = install({game("alpha"), game("beta")});
  const fs::path alpha = game_dir("alpha");
  // The folder itself, a sibling whose name starts alike, and a folder above are not inside.
  launcher_.set_other_processes(
      {{10, alpha}, {11, alpha.string() + "-copie/Game.exe"}, {12, alpha.parent_path() / "x.exe"}});
  // Comparing plain string prefixes would wrongly match process 11, whose path also begins with
  // alpha's folder path.
  scan();
  EXPECT_TRUE(lines_.take().empty());

  launcher_.set_other_processes({{20, alpha / "tools" / "helper.exe"}, {21, alpha / "Game.exe"}});
  scan();
  // Two programs in the folder give one line, and a helper counts as much as the game's own
  // executable.
  EXPECT_EQ(lines_.take(), (Lines{"changed alpha running"}));
  EXPECT_EQ(error_text(launch("alpha")), "game_running : le jeu est déjà en cours d'exécution");
  scan();
  EXPECT_TRUE(lines_.take().empty());  // still running: nothing new

  launcher_.set_other_processes({{20, alpha / "tools" / "helper.exe"}});
  scan();
  EXPECT_TRUE(lines_.take().empty());  // one program of the folder still runs

  LogCapture logs;
  launcher_.set_other_processes({});
  scan();
  // The launcher did not start these processes, so there is no exit code to report.
  EXPECT_EQ(lines_.take(), (Lines{"exited alpha none", "changed alpha installed"}));
  EXPECT_TRUE(logs.contains(log::Level::Info, log::kEngine, "jeu terminé : alpha (code inconnu)"));
}

TEST_F(LaunchTest, AGameWhoseStubExitsIsFoundRunningAgainByTheScan) {
  install({game("alpha", "Launcher.exe")});
  ASSERT_TRUE(launch("alpha").ok());
  const std::uint32_t stub = last_pid();
  // The stub started the real game and ends; the scan leaves a launched game to the poll.
  launcher_.set_other_processes({{5000, game_dir("alpha") / "bin" / "RealGame.exe"}});
  scan();
  launcher_.exit(stub, 0);
  lines_.take();
  // The poll must come first: it ends the entry of the launched stub, and only then can the scan
  // take up the real game. The other way round, the scan would still leave alpha to the poll.
  poll();
  scan();
  EXPECT_EQ(lines_.take(), (Lines{"exited alpha 0", "changed alpha installed", "changed alpha running"}));
  launcher_.set_other_processes({});
  scan();
  EXPECT_EQ(lines_.take(), (Lines{"exited alpha none", "changed alpha installed"}));
}

TEST_F(LaunchTest, AFoundRunningGameThatLeftTheLibraryStopsRunning) {
  install({game("alpha")});
  launcher_.set_other_processes({{30, game_dir("alpha") / "Game.exe"}});
  scan();
  {
    EngineLock lock = engine_->lock();
    // Process 30 stays listed, so the missing library record is what makes the next scan end the
    // entry, and the state announced is not_installed.
    lock->library.games.erase("alpha");  // as an uninstall that raced with the start would
  }
  lines_.take();
  scan();
  EXPECT_EQ(lines_.take(), (Lines{"exited alpha none", "changed alpha not_installed"}));
  EXPECT_FALSE(running("alpha"));
}

TEST_F(LaunchTest, TheWatcherThreadSeesExitsAndEndsOnStop) {
  install({game("alpha")});
  ASSERT_TRUE(launch("alpha").ok());
  lines_.take();
  // Only EXPECTs are used until the join: an ASSERT that returned early would destroy a joinable
  // thread, which terminates the whole test program.
  std::thread watcher(watch_running_games, engine_);
  launcher_.exit(last_pid(), 7);
  // Waits for the two lines of an exit, at most 500 times 10 ms or about 5 seconds; after that the
  // comparison below reports what is missing.
  for (int i = 0; i < 500 && lines_.lines().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lines_.take(), (Lines{"exited alpha 7", "changed alpha installed"}));

  // The scan runs every third pass: a game started by hand shows up within a few passes.
  launcher_.set_other_processes({{40, game_dir("alpha") / "Game.exe"}});
  for (int i = 0; i < 500 && lines_.lines().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lines_.take(), (Lines{"changed alpha running"}));
  // Only a lower bound, as the number of scans depends on how long the waits took.
  EXPECT_GE(launcher_.scans(), 1);

  // Has to precede the join, which would otherwise wait on a thread that was never told to stop.
  engine_->shutdown();
  watcher.join();                 // ends at its next pass
  EXPECT_TRUE(running("alpha"));  // games still running are not touched
}

}  // namespace
}  // namespace qm::testing
