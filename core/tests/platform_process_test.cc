// The process seam: starting games through Wine, polling them, and the machine-wide scan.
//
// Most cases run without Wine: a stand-in "wine" script runs the ".exe" as a shell script,
// and copies of the shell named like the Wine loader show the scan Wine's command lines. One
// case starts real Windows programs (testing/pe) under real Wine in a prefix of its own; it
// skips when Wine or the cross-built programs are missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/fake_process.h"
#include "support/test_support.h"
#include "support/wine_prefix.h"

extern char** environ;

namespace qm::platform {
namespace {

using namespace std::chrono_literals;
using qm::testing::read_file;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;
using qm::testing::wine_missing;
using qm::testing::WinePrefix;
using qm::testing::write_file;

void write_script(const Path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, text);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Polls until the process ends; fails the test (and gives nothing) after `limit`.
std::optional<ProcessExit> wait_exit(ChildProcess& child, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto polled = child.poll_exit();
    EXPECT_TRUE(polled.ok());
    if (!polled.ok()) return std::nullopt;
    if (polled.value()) return polled.value();
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "process " << child.pid() << " still running after " << limit.count() << " ms";
  return std::nullopt;
}

// --- Windows path forms, read back ---

TEST(WinePaths, WindowsFormsMapBackToPosixPaths) {
  const DriveFolder drives = [](char letter) -> std::optional<Path> {
    if (letter == 'c') return Path("/home/u/.wine/dosdevices/../drive_c");
    if (letter == 'd') return Path("/media/disc");
    return std::nullopt;
  };
  const Path cwd = "/srv/jeux/alpha";
  struct Case {
    std::string shown;
    std::optional<Path> expected;
  };
  const std::vector<Case> cases = {
      {"/srv/jeux/alpha/game.exe", Path("/srv/jeux/alpha/game.exe")},  // a POSIX path stays
      {"Z:\\srv\\jeux\\alpha\\game.exe", Path("/srv/jeux/alpha/game.exe")},
      {"z:/srv/jeux/alpha/game.exe", Path("/srv/jeux/alpha/game.exe")},  // either case, either separator
      {"Z:\\srv\\\\jeux\\.\\alpha\\game.exe", Path("/srv/jeux/alpha/game.exe")},
      {"Z:\\srv\\jeux\\beta\\..\\alpha\\game.exe", Path("/srv/jeux/alpha/game.exe")},
      {"Z:\\..\\..\\srv\\game.exe", Path("/srv/game.exe")},  // never above the drive's root
      {"Z:\\", Path("/")},
      {"Z:\\Jeux été\\g 1\\game.exe", Path("/Jeux été/g 1/game.exe")},
      {"\\\\?\\Z:\\srv\\game.exe", Path("/srv/game.exe")},  // verbatim prefixes
      {"\\??\\Z:\\srv\\game.exe", Path("/srv/game.exe")},
      {"C:\\Games\\x.exe", Path("/home/u/.wine/drive_c/Games/x.exe")},  // through dosdevices
      {"c:\\Games\\..\\..\\x.exe", Path("/home/u/.wine/drive_c/x.exe")},
      {"D:\\setup.exe", Path("/media/disc/setup.exe")},
      {"E:\\x.exe", std::nullopt},                     // a drive the prefix does not have
      {"game.exe", Path("/srv/jeux/alpha/game.exe")},  // relative: against the working folder
      {"bin\\game.exe", Path("/srv/jeux/alpha/bin/game.exe")},
      {"./bin/game.exe", Path("/srv/jeux/alpha/bin/game.exe")},
      {"..\\beta\\game.exe", Path("/srv/jeux/beta/game.exe")},
      {"C:game.exe", std::nullopt},  // drive-relative
      {"\\game.exe", std::nullopt},  // rooted on the current drive
      {"\\\\server\\share\\game.exe", std::nullopt},
      {"\\\\?\\UNC\\server\\share\\game.exe", std::nullopt},
      {"\\\\?\\unix\\srv\\game.exe", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wine_path_to_posix(c.shown, cwd, drives), c.expected) << c.shown;
  }
  // Without a working folder a relative path means nothing; without drives only Z: maps.
  EXPECT_EQ(wine_path_to_posix("game.exe", Path(), drives), std::nullopt);
  EXPECT_EQ(wine_path_to_posix("game.exe", Path("relative"), drives), std::nullopt);
  EXPECT_EQ(wine_path_to_posix("C:\\x.exe", cwd, nullptr), std::nullopt);
  EXPECT_EQ(wine_path_to_posix("Z:\\x.exe", cwd, nullptr), Path("/x.exe"));
}

TEST(WinePaths, ProgramArgumentOfAWineCommandLine) {
  using namespace std::string_literals;
  const Path loader = "/usr/lib/wine/wine64";
  struct Case {
    std::string cmdline;
    Path program_file;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      // Once the .exe is loaded Wine writes its path over argv[0] and pads with NULs.
      {"Z:\\g\\game.exe\0-x\0\0\0\0"s, loader, "Z:\\g\\game.exe"},
      {"/g/game.exe\0"s, loader, "/g/game.exe"},
      // Before that, argv[0] is the loader, whichever name it runs under.
      {"/usr/lib/wine/wine64\0/g/game.exe\0"s, loader, "/g/game.exe"},
      {"wine\0/g/game.exe\0"s, Path("/opt/wine/bin/wine-preloader"), "/g/game.exe"},
      {"/usr/lib/wine/wine64\0"s, loader, std::nullopt},  // nothing to run yet
      {"/usr/lib/wine/wine64\0\0"s, loader, std::nullopt},
      {""s, loader, std::nullopt},
      {"\0/g/game.exe\0"s, loader, std::nullopt},
      {"Z:\\g\\game.exe\0"s, Path("/usr/lib/wine/wine64 (deleted)"), "Z:\\g\\game.exe"},
      // Not Wine: the program file is the answer, whatever argv[0] claims.
      {"Z:\\g\\game.exe\0"s, Path("/usr/bin/sleep"), std::nullopt},
      {"/usr/lib/wine/wine64\0/g/game.exe\0"s, Path("/bin/dash"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wine_program_argument(c.cmdline, c.program_file), c.expected) << c.cmdline;
  }
}

// --- starting and polling, with a stand-in for Wine ---

// A "wine" that runs the .exe it is given as a shell script, so a test game is a script.
class FakeWine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(game_dir_);
    write_script(bin_ / "wine", "#!/bin/sh\nexec /bin/sh \"$1\"\n");
  }

  std::unique_ptr<ProcessLauncher> launcher() {
    return make_posix_process_launcher(WineLocation{bin_.native(), "/nonexistent/wine64"});
  }

  Path game(const std::string& name, const std::string& script) {
    Path exe = game_dir_ / name;
    write_file(exe, script);  // a game file need not be executable: Wine reads it
    return exe;
  }

  TempDir dir_;
  Path bin_ = dir_ / "bin";
  Path game_dir_ = dir_ / "Jeux été" / "alpha game";
};

TEST_F(FakeWine, StartsInTheGameFolderWithTheEnvironmentAndItsOwnDescriptorsOnly) {
  ScopedEnv env;
  env.set("QM_PROCESS_PROBE", "hérité");
  // A descriptor the launcher left inheritable by mistake must still not reach the game.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const Path exe = game("game.exe",
                        "pwd > game.out\n"
                        "echo \"$QM_PROCESS_PROBE\" >> game.out\n"
                        "if [ -e /proc/$$/fd/" +
                            std::to_string(leaked) +
                            " ]; then echo leaked >> game.out; fi\n"
                            "exit 7\n");
  auto child = launcher()->start_game(exe);
  ::close(leaked);
  ASSERT_TRUE(child.ok()) << io_error_kind_name(child.error().kind);
  EXPECT_GT(child.value()->pid(), 0u);
  EXPECT_EQ(wait_exit(*child.value()), ProcessExit{7});
  EXPECT_EQ(read_file(game_dir_ / "game.out"), game_dir_.native() + "\nhérité\n");
  // The exit stays known once collected.
  auto again = child.value()->poll_exit();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), ProcessExit{7});
}

TEST_F(FakeWine, PollingNeverBlocksAndADeathBySignalHasNoCode) {
  const Path exe = game("game.exe", "exec sleep 30\n");
  auto child = launcher()->start_game(exe);
  ASSERT_TRUE(child.ok());
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto polled = child.value()->poll_exit();
    ASSERT_TRUE(polled.ok());
    EXPECT_EQ(polled.value(), std::nullopt);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  ASSERT_EQ(::kill(static_cast<pid_t>(child.value()->pid()), SIGKILL), 0);
  EXPECT_EQ(wait_exit(*child.value()), ProcessExit{std::nullopt});
}

TEST_F(FakeWine, TheGameGetsDefaultSignalHandling) {
  // The launcher ignores one signal and blocks another on the starting thread; a game must
  // get neither (a game that ignores SIGPIPE or never sees SIGTERM misbehaves).
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);
  sigset_t blocked;
  sigset_t previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);

  auto ignored = launcher()->start_game(game("ignored.exe", "kill -USR1 $$\nexit 5\n"));
  auto masked = launcher()->start_game(game("masked.exe", "kill -USR2 $$\nexit 5\n"));

  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(ignored.ok() && masked.ok());
  EXPECT_EQ(wait_exit(*ignored.value()), ProcessExit{std::nullopt});  // killed by it
  EXPECT_EQ(wait_exit(*masked.value()), ProcessExit{std::nullopt});
}

TEST_F(FakeWine, TheFallbackLoaderRunsWhenNoFolderOfThePathHasWine) {
  std::filesystem::create_directories(dir_ / "empty");
  // "wine" in an empty or relative entry would depend on the working folder: never used.
  write_script(dir_ / "wine", "#!/bin/sh\nexit 99\n");
  write_script(dir_ / "relative" / "wine", "#!/bin/sh\nexit 99\n");
  auto launcher = make_posix_process_launcher(WineLocation{":relative:" + (dir_ / "empty").native(), bin_ / "wine"});
  ::chdir(dir_.path().c_str());
  auto child = launcher->start_game(game("game.exe", "exit 3\n"));
  ::chdir("/");
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(wait_exit(*child.value()), ProcessExit{3});
}

TEST_F(FakeWine, StartFailuresReadAsTheRightLaunchErrors) {
  std::filesystem::create_directories(dir_ / "empty");
  const Path exe = game("game.exe", "exit 0\n");
  write_script(dir_ / "broken" / "wine", "#!/nonexistent/interpreter\n");
  const auto no_wine = make_posix_process_launcher(WineLocation{(dir_ / "empty").native(), "/nonexistent/wine64"});
  // A "wine" that cannot start (its interpreter is gone) is a missing Wine as well.
  const auto broken_wine = make_posix_process_launcher(WineLocation{(dir_ / "broken").native(), "/nonexistent/wine64"});
  const auto fake_wine = launcher();

  struct Case {
    const char* what;
    ProcessLauncher& launcher;
    Path exe;
    ErrorCode code;
    std::string message;
  };
  const std::string no_wine_message =
      "lancement du jeu : Wine introuvable (ni « wine » dans le PATH, ni « /nonexistent/wine64 »)";
  const std::vector<Case> cases = {
      {"no wine anywhere", *no_wine, exe, ErrorCode::Io, no_wine_message},
      {"a wine that cannot run", *broken_wine, exe, ErrorCode::Io, no_wine_message},
      {"missing game", *fake_wine, game_dir_ / "absent.exe", ErrorCode::ExeMissing, "exécutable introuvable"},
      {"missing game folder", *fake_wine, dir_ / "nowhere" / "game.exe", ErrorCode::ExeMissing,
       "exécutable introuvable"},
      {"relative path", *fake_wine, "game.exe", ErrorCode::Io, "lancement du jeu : chemin d'exécutable non absolu"},
      {"a folder", *fake_wine, game_dir_, ErrorCode::Io, "lancement du jeu : pas un fichier ordinaire"},
      {"NUL inside", *fake_wine, Path(std::string("/tmp/a\0b.exe", 12)), ErrorCode::Io,
       "lancement du jeu : chemin invalide"},
  };
  for (const Case& c : cases) {
    auto started = c.launcher.start_game(c.exe);
    ASSERT_FALSE(started.ok()) << c.what;
    EXPECT_EQ(map_launch_error(started.error()), core_error_new(c.code, c.message)) << c.what;
  }
}

// --- the machine-wide scan ---

// Runs `file` with `argv` in `cwd` and `env`, standard output and error on /dev/null and
// standard input from `stdin_fd` (or /dev/null); gives its pid, or -1.
pid_t spawn_quiet(const std::string& file, const std::vector<std::string>& argv, const Path& cwd,
                  const std::vector<std::string>& env, int stdin_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (std::string& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  std::vector<std::string> vars = env;
  std::vector<char*> env_ptrs;
  for (std::string& v : vars) env_ptrs.push_back(v.data());
  env_ptrs.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, file.c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << file;
  return rc == 0 ? pid : -1;
}

// This process's environment without the variables named in `drop`, plus `add`.
std::vector<std::string> environment_with(const std::vector<std::string>& drop, const std::vector<std::string>& add) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (std::find(drop.begin(), drop.end(), name) == drop.end()) out.push_back(entry);
  }
  out.insert(out.end(), add.begin(), add.end());
  return out;
}

// A process that looks like a Wine game to the scan: a copy of the shell named "wine64" (the
// program file the scan sees) whose command line is what Wine would show: `shown`, then the
// script the shell runs. The script waits on its standard input, so the process stays until
// the test lets it go.
class LookAlike {
 public:
  LookAlike(const Path& loader, const std::string& shown, const Path& script, const Path& cwd,
            const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2";
      return;
    }
    pid_ = spawn_quiet(loader.native(), {shown, script.native()}, cwd, env, fds[0]);
    ::close(fds[0]);
    hold_ = fds[1];
  }
  ~LookAlike() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LookAlike(const LookAlike&) = delete;
  LookAlike& operator=(const LookAlike&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

std::optional<Path> scanned_path(const std::vector<ProcessImage>& images, std::uint32_t pid) {
  for (const ProcessImage& image : images) {
    if (image.pid == pid) return image.path;
  }
  return std::nullopt;
}

std::string windows_form(const Path& posix) {
  std::string out = "Z:" + posix.native();
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

TEST(ProcessScan, ReadsEveryFormWineShowsBackToTheProgramFile) {
  TempDir dir;
  const Path loader = dir / "wine" / "wine64";
  std::filesystem::create_directories(loader.parent_path());
  std::filesystem::copy_file("/bin/sh", loader);
  std::filesystem::permissions(loader, std::filesystem::perms::owner_all);
  const Path script = dir / "wait.sh";
  write_file(script, "read line\n");
  const Path games = dir / "Jeux été";
  std::filesystem::create_directories(games / "eps");
  // One prefix named by WINEPREFIX, one found as ~/.wine; C: in each leads elsewhere.
  std::filesystem::create_directories(dir / "prefix" / "dosdevices");
  std::filesystem::create_directory_symlink("../drive_c", dir / "prefix" / "dosdevices" / "c:");
  std::filesystem::create_directories(dir / "home" / ".wine" / "dosdevices");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "home" / ".wine" / "dosdevices" / "c:");
  const auto with_prefix = environment_with({"WINEPREFIX"}, {"WINEPREFIX=" + (dir / "prefix").native()});
  const auto with_home = environment_with({"WINEPREFIX", "HOME"}, {"HOME=" + (dir / "home").native()});

  struct Case {
    const char* what;
    std::string shown;
    Path cwd;
    std::vector<std::string> env;
    Path expected;
  };
  const std::vector<Case> cases = {
      {"still the loader", "", dir.path(), with_prefix, script},  // argv[0] the loader: argv[1]
      {"Z: form", windows_form(games / "beta" / "beta.exe"), dir.path(), with_prefix, games / "beta" / "beta.exe"},
      {"C: of $WINEPREFIX", "C:\\Jeux\\gamma.exe", dir.path(), with_prefix,
       dir / "prefix" / "drive_c" / "Jeux" / "gamma.exe"},
      {"C: of ~/.wine", "C:\\delta.exe", dir.path(), with_home, dir / "elsewhere" / "delta.exe"},
      {"relative", "bin\\epsilon.exe", games / "eps", with_prefix, games / "eps" / "bin" / "epsilon.exe"},
  };
  std::vector<std::unique_ptr<LookAlike>> processes;
  for (const Case& c : cases) {
    processes.push_back(
        std::make_unique<LookAlike>(loader, c.shown.empty() ? loader.native() : c.shown, script, c.cwd, c.env));
  }

  auto launcher = make_posix_process_launcher();
  // A child shows the loader and its command line only once it has been executed, which a
  // loaded machine may delay: scan again until every one has, within a generous bound.
  std::vector<ProcessImage> images;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    images = launcher->list_process_images();
    bool all_seen = true;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      all_seen = all_seen && scanned_path(images, processes[i]->pid()) == cases[i].expected;
    }
    if (all_seen || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(scanned_path(images, processes[i]->pid()), cases[i].expected) << cases[i].what;
  }
  // Any other program is seen at its program file: this test itself.
  EXPECT_EQ(scanned_path(images, static_cast<std::uint32_t>(::getpid())),
            std::filesystem::read_symlink("/proc/self/exe"));

  const std::uint32_t gone = processes[1]->pid();
  processes[1].reset();
  images = launcher->list_process_images();
  EXPECT_EQ(scanned_path(images, gone), std::nullopt);
  EXPECT_EQ(scanned_path(images, processes[0]->pid()), script);
}

// --- the seam engine tests use ---

TEST(ProcessSeam, AFakeStandsInForTheLauncherUntilItsScopeEnds) {
  ProcessLauncher& posix_launcher = current_process_launcher();
  qm::testing::FakeProcessLauncher fake;
  {
    qm::testing::ScopedProcessLauncher installed(fake);
    ProcessLauncher& launcher = current_process_launcher();
    ASSERT_EQ(&launcher, &fake);
    fake.fail_next_start(IoError::from_kind(IoErrorKind::PermissionDenied));
    fake.set_other_processes({{4242, "/lib/Games/beta/beta.exe"}});
    EXPECT_FALSE(launcher.start_game("/lib/Games/alpha/alpha.exe").ok());
    auto child = launcher.start_game("/lib/Games/alpha/alpha.exe");
    ASSERT_TRUE(child.ok());
    const std::uint32_t pid = child.value()->pid();
    EXPECT_EQ(launcher.list_process_images(),
              (std::vector<ProcessImage>{{4242, "/lib/Games/beta/beta.exe"}, {pid, "/lib/Games/alpha/alpha.exe"}}));

    fake.fail_polls(pid, IoError::from_kind(IoErrorKind::Interrupted));
    EXPECT_FALSE(child.value()->poll_exit().ok());
    EXPECT_EQ(child.value()->poll_exit().value(), std::nullopt);
    fake.exit(pid, 0);
    EXPECT_EQ(child.value()->poll_exit().value(), ProcessExit{0});
    EXPECT_EQ(launcher.list_process_images().size(), 1u);  // an ended game leaves the scan

    ASSERT_EQ(fake.starts().size(), 2u);
    EXPECT_EQ(fake.starts()[0].pid, std::nullopt);
    EXPECT_EQ(fake.polls(pid), 3);
    EXPECT_EQ(fake.scans(), 2);
  }
  EXPECT_EQ(&current_process_launcher(), &posix_launcher);
}

// --- real Windows programs under real Wine ---

std::optional<std::uint32_t> parent_pid(std::uint32_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');  // the name between parentheses may hold anything
  if (close == std::string::npos) return std::nullopt;
  unsigned ppid = 0;
  char state = 0;
  // NOLINTNEXTLINE(cert-err34-c): a pid from /proc, always in range; the count is checked
  if (std::sscanf(stat.c_str() + close + 1, " %c %u", &state, &ppid) != 2) return std::nullopt;
  return ppid;
}

Path copy_fixture(const Path& fixtures, const std::string& name, const Path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(fixtures / name, to);
  return to;
}

// One test for all of it: making the prefix is most of the cost, and the test runner starts
// every test in a process of its own.
TEST(RealWine, StartsWindowsProgramsSeesTheirExitAndFindsThoseItDidNotStart) {
#ifndef QM_PE_FIXTURE_DIR
  GTEST_SKIP() << "no PE fixtures: x86_64-w64-mingw32-gcc was not found when the build was configured";
#else
  if (auto missing = wine_missing()) GTEST_SKIP() << *missing;
  const Path fixtures = QM_PE_FIXTURE_DIR;

  TempDir dir;
  WinePrefix prefix(dir / "prefix");
  ASSERT_TRUE(prefix.ready()) << "wineboot -i failed in " << (dir / "prefix");

  const Path games = dir / "Jeux été";
  // alpha writes a file beside itself and exits with 42; beta is a stub that starts
  // bin/lingering.exe and exits at once; gamma runs until it is killed.
  const Path alpha = copy_fixture(fixtures, "writes_beside.exe", games / "alpha" / "writes_beside.exe");
  const Path beta = copy_fixture(fixtures, "start_other.exe", games / "beta" / "start_other.exe");
  const Path beta_game = copy_fixture(fixtures, "lingering.exe", games / "beta" / "bin" / "lingering.exe");
  const Path gamma = copy_fixture(fixtures, "lingering.exe", games / "gamma game" / "lingering.exe");

  auto launcher = make_posix_process_launcher();
  auto alpha_child = launcher->start_game(alpha);
  auto beta_child = launcher->start_game(beta);
  auto gamma_child = launcher->start_game(gamma);
  ASSERT_TRUE(alpha_child.ok() && beta_child.ok() && gamma_child.ok());

  EXPECT_EQ(wait_exit(*alpha_child.value(), 60s), ProcessExit{42});
  const std::string written = read_file(games / "alpha" / "writes_beside.exe.txt");
  ASSERT_TRUE(written.starts_with("cwd=") && written.ends_with("\n")) << written;
  // The program saw its own folder as working folder, in Wine's Z: form.
  EXPECT_EQ(wine_path_to_posix(written.substr(4, written.size() - 5), "/", nullptr), games / "alpha");

  EXPECT_EQ(wait_exit(*beta_child.value(), 60s), ProcessExit{0});

  // The scan finds gamma (started here) and beta's game (started by the stub, not here).
  std::optional<std::uint32_t> gamma_pid;
  std::optional<std::uint32_t> beta_game_pid;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((!gamma_pid || !beta_game_pid) && std::chrono::steady_clock::now() < deadline) {
    for (const ProcessImage& image : launcher->list_process_images()) {
      if (image.path == gamma) gamma_pid = image.pid;
      if (image.path == beta_game) beta_game_pid = image.pid;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(gamma_pid && beta_game_pid) << "not found running: " << (gamma_pid ? beta_game : gamma);
  EXPECT_EQ(*gamma_pid, gamma_child.value()->pid());
  EXPECT_NE(*beta_game_pid, beta_child.value()->pid());
  EXPECT_NE(parent_pid(*beta_game_pid), static_cast<std::uint32_t>(::getpid()));  // an orphan
  EXPECT_TRUE(read_file("/proc/" + std::to_string(*beta_game_pid) + "/cmdline").starts_with("Z:\\"));
  // The game writes its file once Wine has it running, which a loaded machine may delay.
  const auto written_by = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(games / "beta" / "bin" / "lingering.exe.txt") &&
         std::chrono::steady_clock::now() < written_by) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(std::filesystem::exists(games / "beta" / "bin" / "lingering.exe.txt"));

  // gamma is still running; once killed it ends without an exit code.
  auto polled = gamma_child.value()->poll_exit();
  ASSERT_TRUE(polled.ok());
  EXPECT_EQ(polled.value(), std::nullopt);
  ASSERT_EQ(::kill(static_cast<pid_t>(*gamma_pid), SIGKILL), 0);
  EXPECT_EQ(wait_exit(*gamma_child.value()), ProcessExit{std::nullopt});
  ::kill(static_cast<pid_t>(*beta_game_pid), SIGKILL);
#endif
}

}  // namespace
}  // namespace qm::platform
