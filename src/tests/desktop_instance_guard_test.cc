#include "desktop/instance_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "desktop/private_data_folder.h"
#include "support/private_mounts.h"
#include "support/test_support.h"

namespace qm::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// Serves the running instance's socket on a thread, as the event loop would. The requests
// land in shared storage: a reader thread may outlive this object.
class Serving {
 public:
  explicit Serving(InstanceServer& server)
      : thread_([this, &server, shared = shared_] {
          while (!stop_) {
            pollfd p{server.fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
              server.serve_pending([shared](SecondStart start) {
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->starts.push_back(std::move(start));
              });
            }
          }
        }) {}
  ~Serving() {
    stop_ = true;
    thread_.join();
  }
  std::vector<SecondStart> starts() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->starts;
  }
  std::vector<SecondStart> wait_for(std::size_t count) {
    for (int tries = 0; starts().size() < count && tries < 200; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return starts();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<SecondStart> starts;
  };
  std::atomic<bool> stop_{false};
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread thread_;
};

// A stand-in for /tmp (sticky, writable by all) and the name our own folder takes in it.
struct SharedTmp {
  explicit SharedTmp(const testing::TempDir& dir) : path(dir / "tmp") {
    std::filesystem::create_directory(path);
    ::chmod(path.c_str(), 01777);
  }
  platform::Path ours() const { return path / (std::string(kSharedTmpPrefix) + std::to_string(::getuid())); }
  platform::Path path;
};

// Sets the process's umask for a test's length.
class UmaskFor {
 public:
  explicit UmaskFor(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskFor() { ::umask(previous_); }
  UmaskFor(const UmaskFor&) = delete;
  UmaskFor& operator=(const UmaskFor&) = delete;

 private:
  mode_t previous_;
};

using testing::mode_of;

// A start's request: its arguments, its working folder, no display.
SecondStart request(std::vector<std::string> args, std::string cwd) {
  return SecondStart{std::move(args), std::move(cwd), ""};
}

std::unique_ptr<InstanceServer> take(GuardOutcome outcome) {
  if (auto* failure = std::get_if<GuardFailure>(&outcome)) ADD_FAILURE() << failure->message;
  if (!std::holds_alternative<std::unique_ptr<InstanceServer>>(outcome)) return nullptr;
  return std::move(std::get<std::unique_ptr<InstanceServer>>(outcome));
}

// A client that connects to the running instance's socket and then says nothing.
int silent_client(const platform::Path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}

TEST(InstanceGuard, FirstTakesTheLockAndLaterStartsAreHandedOver) {
  testing::TempDir dir;
  const platform::Path data = dir / "données";  // made by the guard
  auto server = take(acquire_single_instance(data, {}));
  ASSERT_TRUE(server);
  EXPECT_NE(::fcntl(server->fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(std::filesystem::is_socket(data / kInstanceSocketName));
  {
    Serving serving(*server);
    for (int i = 0; i < 20; ++i) {
      const SecondStart start = request({"--x", std::to_string(i), "é \n"}, "/tmp");
      ASSERT_TRUE(std::holds_alternative<HandedOver>(acquire_single_instance(data, start))) << i;
    }
    // A separate process, as a real second start is: it ends with status 0.
    pid_t child = ::fork();
    if (child == 0)
      ::_exit(std::holds_alternative<HandedOver>(acquire_single_instance(data, request({"enfant"}, "/"))) ? 0 : 3);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<SecondStart> starts = serving.wait_for(21);
    ASSERT_EQ(starts.size(), 21u);
    EXPECT_EQ(starts[7], request({"--x", "7", "é \n"}, "/tmp"));
    EXPECT_EQ(starts[20], request({"enfant"}, "/"));
  }
  // The holder goes: its socket goes with it and the next start takes the lock.
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(data / kInstanceSocketName));
  EXPECT_TRUE(take(acquire_single_instance(data, {})));
}

TEST(InstanceGuard, AHolderThatCrashedLeavesNothingThatBlocks) {
  testing::TempDir dir;
  // The first instance dies without cleaning up: its socket file stays, its lock goes with it.
  pid_t child = ::fork();
  if (child == 0) {
    GuardOutcome outcome = acquire_single_instance(dir.path(), {});
    ::_exit(std::holds_alternative<std::unique_ptr<InstanceServer>>(outcome) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(std::filesystem::is_socket(dir / kInstanceSocketName));
  auto started = Clock::now();
  EXPECT_TRUE(take(acquire_single_instance(dir.path(), {})));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
}

// Another user cannot create names where the guard lives, so whatever that user holds (the
// abstract socket names, files anywhere it may write) never stops our start.
TEST(InstanceGuard, AnotherUserCannotBlockTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir dir;
  const platform::Path data = dir / "org.quelmoria.test";
  std::filesystem::create_directory(data);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(data.c_str(), 0700);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t stranger = ::fork();
  if (stranger == 0) {
    // As "nobody": try every place this user could squat, then stay alive holding them.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int squatted = 0;
    for (const platform::Path& path : {data / kInstanceLockName, data / kInstanceSocketName}) {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
      if (fd >= 0) ++squatted;
    }
    int abstract = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "quelmoria-%u", static_cast<unsigned>(::getuid()));
    if (::bind(abstract, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ::listen(abstract, 4);
    char byte = static_cast<char>('0' + squatted);
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char squatted = 0;
  ASSERT_EQ(::read(ready[0], &squatted, 1), 1);
  EXPECT_EQ(squatted, '0') << "another user created a name in the data folder";
  auto started = Clock::now();
  EXPECT_TRUE(take(acquire_single_instance(data, {})));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(InstanceGuard, TheSameFolderUnderAnotherSpellingReachesTheSameInstance) {
  testing::TempDir dir;
  const platform::Path real = dir / "share" / "org.quelmoria.test";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(dir / "share", dir / "lien");
  auto server = take(acquire_single_instance(real, {}));
  ASSERT_TRUE(server);
  Serving serving(*server);
  for (const platform::Path& other :
       {dir / "lien" / "org.quelmoria.test", dir / "share" / ".." / "share" / "org.quelmoria.test"}) {
    EXPECT_TRUE(std::holds_alternative<HandedOver>(acquire_single_instance(other, request({other.string()}, "/"))))
        << other;
  }
  EXPECT_EQ(serving.wait_for(2).size(), 2u);
}

TEST(InstanceGuard, AFolderOthersMayWriteInUsesThePrivateRuntimeFolderByIdentity) {
  testing::TempDir dir;
  const platform::Path real = dir / "share" / "org.quelmoria.test";
  std::filesystem::create_directories(real);
  ::chmod(real.c_str(), 0775);  // a group-writable data folder (user private groups)
  std::filesystem::create_directory_symlink(dir / "share", dir / "lien");
  const platform::Path runtime = dir / "run";
  std::filesystem::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  InstanceGuardOptions options;
  options.runtime_dir = runtime;

  auto server = take(acquire_single_instance(real, {}, options));
  ASSERT_TRUE(server);
  EXPECT_FALSE(std::filesystem::exists(real / kInstanceLockName));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  const std::string stem = runtime_guard_stem(st.st_dev, st.st_ino);
  EXPECT_TRUE(std::filesystem::is_socket(runtime / (stem + std::string(kInstanceSocketName))));
  {
    Serving serving(*server);
    EXPECT_TRUE(std::holds_alternative<HandedOver>(
        acquire_single_instance(dir / "lien" / "org.quelmoria.test", request({"--encore"}, "/"), options)));
    EXPECT_EQ(serving.wait_for(1).size(), 1u);
  }
  server.reset();

  // A runtime folder others may enter is not used: the guard goes to our own folder in the
  // shared temporary folder, under the same names.
  ::chmod(runtime.c_str(), 0755);
  const SharedTmp tmp(dir);
  options.shared_tmp_dir = tmp.path;
  auto fallback = take(acquire_single_instance(real, {}, options));
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp.ours() / (stem + std::string(kInstanceLockName))));
  EXPECT_TRUE(std::filesystem::is_socket(tmp.ours() / (stem + std::string(kInstanceSocketName))));
  EXPECT_FALSE(std::filesystem::exists(runtime / (stem + std::string(kInstanceSocketName))));
}

// Under a umask of 002 (user private groups) with no private runtime folder (unset, or /tmp
// itself), the launcher still starts, and a second start still reaches it: the data folder it
// makes is 0700, and a data folder others may write in (made so by an earlier version) sends
// the guard to a private folder of ours in /tmp, made 0700 under that umask as well.
TEST(InstanceGuard, AnyUmaskWithoutAPrivateRuntimeFolderStillStartsOnce) {
  testing::TempDir dir;
  const SharedTmp tmp(dir);
  const UmaskFor umask(002);
  struct Case {
    const char* name;
    std::optional<platform::Path> runtime_dir;
    bool data_exists_group_writable;
  };
  const Case cases[] = {
      {"runtime unset, new data folder", std::nullopt, false},
      {"runtime is /tmp, new data folder", tmp.path, false},
      {"runtime unset, data folder of an earlier version", std::nullopt, true},
      {"runtime is /tmp, data folder of an earlier version", tmp.path, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Path home = dir / ("home" + std::to_string(++n));
    const platform::Path data = home / ".local" / "share" / "org.quelmoria.test";
    if (c.data_exists_group_writable) {
      std::filesystem::create_directories(data);
      ::chmod(data.c_str(), 0775);
    }
    InstanceGuardOptions options;
    options.runtime_dir = c.runtime_dir;
    options.shared_tmp_dir = tmp.path;
    auto server = take(acquire_single_instance(data, {}, options));
    ASSERT_TRUE(server);
    if (c.data_exists_group_writable) {
      EXPECT_EQ(mode_of(data), 0775u) << "an existing folder keeps its mode";
      EXPECT_EQ(mode_of(tmp.ours()), 0700u);
      EXPECT_FALSE(std::filesystem::exists(data / kInstanceLockName));
    } else {
      for (const platform::Path& made : {home / ".local", home / ".local" / "share", data}) {
        EXPECT_EQ(mode_of(made), 0700u) << made;
      }
      EXPECT_TRUE(std::filesystem::is_socket(data / kInstanceSocketName));
    }
    Serving serving(*server);
    EXPECT_TRUE(std::holds_alternative<HandedOver>(acquire_single_instance(data, request({"--encore"}, "/"), options)));
    EXPECT_EQ(serving.wait_for(1).size(), 1u);
  }
}

// Whatever another user leaves under our name in /tmp (a folder, a link to a folder of ours, a
// file) is neither used nor changed, and blocks nothing: the guard goes to a private folder
// inside our own data folder, which later starts find too.
TEST(InstanceGuard, AnotherUsersSquatInTmpNeitherBlocksNorHijacksTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    std::function<void(const platform::Path& squat, const platform::Path& elsewhere)> make;
  };
  const Case cases[] = {
      {"folder", [](const platform::Path& squat, const platform::Path&) { ::mkdir(squat.c_str(), 0777); }},
      {"link to a private folder",
       [](const platform::Path& squat, const platform::Path& elsewhere) {
         std::filesystem::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         std::filesystem::create_directory_symlink(elsewhere, squat);
       }},
      {"file", [](const platform::Path& squat, const platform::Path&) { testing::write_file(squat, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const SharedTmp tmp(dir);
    const platform::Path data = dir / "org.quelmoria.test";
    std::filesystem::create_directory(data);
    ::chmod(data.c_str(), 0775);  // not private: the guard must go elsewhere
    c.make(tmp.ours(), dir / "elsewhere");
    ASSERT_EQ(::lchown(tmp.ours().c_str(), kNobody, kNobody), 0);
    InstanceGuardOptions options;
    options.shared_tmp_dir = tmp.path;

    const auto started = Clock::now();
    auto server = take(acquire_single_instance(data, {}, options));
    ASSERT_TRUE(server);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
    EXPECT_TRUE(std::filesystem::is_socket(data / kGuardFolderName / kInstanceSocketName));
    EXPECT_EQ(mode_of(data / kGuardFolderName), 0700u);
    struct stat squat {};
    ASSERT_EQ(::lstat(tmp.ours().c_str(), &squat), 0);
    EXPECT_EQ(squat.st_uid, kNobody) << "the squat is left as it is";
    if (S_ISDIR(squat.st_mode)) {
      EXPECT_TRUE(std::filesystem::is_empty(tmp.ours()));
    }
    if (std::filesystem::exists(dir / "elsewhere")) {
      EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
    }
    Serving serving(*server);
    EXPECT_TRUE(std::holds_alternative<HandedOver>(acquire_single_instance(data, request({"--encore"}, "/"), options)));
    EXPECT_EQ(serving.wait_for(1).size(), 1u);
  }
}

TEST(InstanceGuard, PeersOfAnotherUserAreRefusedBothWays) {
  testing::TempDir dir;
  InstanceGuardOptions strict;
  strict.expected_uid = ::getuid() + 1;  // as if every peer belonged to someone else
  strict.ack_timeout = std::chrono::milliseconds(2000);

  {  // The running instance refuses a stranger: no acknowledgement, no request taken.
    auto server = take(acquire_single_instance(dir.path(), {}, strict));
    ASSERT_TRUE(server);
    Serving serving(*server);
    GuardOutcome later = acquire_single_instance(dir.path(), request({"x"}, "/"));
    ASSERT_TRUE(std::holds_alternative<GuardFailure>(later));
    EXPECT_TRUE(serving.starts().empty());
  }
  {  // A second start refuses to hand its request to a stranger's socket.
    auto server = take(acquire_single_instance(dir.path(), {}));
    ASSERT_TRUE(server);
    Serving serving(*server);
    GuardOutcome later = acquire_single_instance(dir.path(), request({"secret"}, "/"), strict);
    ASSERT_TRUE(std::holds_alternative<GuardFailure>(later));
    EXPECT_NE(std::get<GuardFailure>(later).message.find("another user"), std::string::npos);
    EXPECT_TRUE(serving.starts().empty());
  }
}

TEST(InstanceGuard, SilentClientsNeitherHoldTheServerNorDelaySecondStarts) {
  testing::TempDir dir;
  auto server = take(acquire_single_instance(dir.path(), {}));
  ASSERT_TRUE(server);
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(silent_client(dir / kInstanceSocketName));
  struct Delivered {
    std::mutex mutex;
    std::vector<SecondStart> starts;
  };
  auto shared = std::make_shared<Delivered>();
  auto deliver = [shared](SecondStart start) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->starts.push_back(std::move(start));
  };
  // The loop's call returns at once: nothing is read on its thread.
  auto started = Clock::now();
  server->serve_pending(deliver);
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(200));

  // A real second start meanwhile is answered without waiting for the silent ones.
  std::thread second([&] {
    started = Clock::now();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(acquire_single_instance(dir.path(), request({"--vite"}, "/"))));
  });
  Clock::time_point served{};
  for (int tries = 0; tries < 300; ++tries) {
    pollfd p{server->fd(), POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) server->serve_pending(deliver);
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (!shared->starts.empty()) {
      served = Clock::now();
      break;
    }
  }
  second.join();
  std::lock_guard<std::mutex> lock(shared->mutex);
  ASSERT_EQ(shared->starts.size(), 1u);
  EXPECT_EQ(shared->starts[0].args, std::vector<std::string>{"--vite"});
  EXPECT_LT(served - started, std::chrono::milliseconds(500));
  for (int fd : silent) ::close(fd);
}

TEST(InstanceGuard, AHolderThatNeverAnswersFailsTheSecondStartInTime) {
  testing::TempDir dir;
  auto server = take(acquire_single_instance(dir.path(), {}));
  ASSERT_TRUE(server);
  InstanceGuardOptions quick;
  quick.ack_timeout = std::chrono::milliseconds(300);
  auto started = Clock::now();
  GuardOutcome later = acquire_single_instance(dir.path(), {}, quick);  // nobody accepts
  EXPECT_TRUE(std::holds_alternative<GuardFailure>(later));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
}

// A private runtime folder of the test's own.
platform::Path private_runtime(const testing::TempDir& dir) {
  platform::Path runtime = dir / "run";
  std::filesystem::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  return runtime;
}

// Whatever the data folder refuses (a lock, a socket), the start goes on in the private
// runtime place; and two starts of one data folder find each other whichever of them met the
// failure (one where the data folder works and one where it fails for a moment).
TEST(InstanceGuard, AFailureInTheDataFolderTakesTheNextPrivatePlace) {
  struct Case {
    const char* name;
    GuardStep step;
    int error;
  };
  const Case cases[] = {
      {"bind EIO (FUSE exFAT)", GuardStep::Bind, EIO},
      {"bind EPERM", GuardStep::Bind, EPERM},
      {"bind EOPNOTSUPP", GuardStep::Bind, EOPNOTSUPP},
      {"lock ENOLCK (network drive)", GuardStep::Lock, ENOLCK},
      {"lock EIO", GuardStep::Lock, EIO},
  };
  for (const Case& c : cases) {
    for (const char* failing : {"holder", "second start", "both"}) {
      SCOPED_TRACE(std::string(c.name) + ", failing in: " + failing);
      testing::TempDir dir;
      const platform::Path data = dir / "org.quelmoria.test";
      InstanceGuardOptions working;
      working.runtime_dir = private_runtime(dir);
      InstanceGuardOptions broken = working;
      broken.data_folder_fault = [c](GuardStep step) { return step == c.step ? c.error : 0; };
      const std::string who(failing);
      auto server = take(acquire_single_instance(data, {}, who == "second start" ? working : broken));
      ASSERT_TRUE(server);
      Serving serving(*server);
      GuardOutcome second =
          acquire_single_instance(data, request({"--encore"}, "/"), who == "holder" ? working : broken);
      EXPECT_TRUE(std::holds_alternative<HandedOver>(second));
      EXPECT_EQ(serving.wait_for(1).size(), 1u);
    }
  }
}

// A data folder on a drive that holds no sockets (exFAT through FUSE, as a desktop mounts it):
// the start goes on, and a second start reaches it. The same drive mounted open to every
// account cannot hold a private data folder: that start stops, saying so.
TEST(InstanceGuard, ADataFolderOnAnExfatDriveStartsOnce) {
  testing::TempDir dir;
  struct Case {
    const char* options;
    bool usable;
  };
  for (const Case& c : {Case{"umask=077", true}, Case{"umask=022", true}, Case{"umask=000", false}}) {
    SCOPED_TRACE(c.options);
    const platform::Path work = dir / c.options;
    std::filesystem::create_directory(work);
    auto mounted = testing::FuseDriveMount::make(testing::WindowsDrive::Exfat, work, c.options);
    if (auto* reason = std::get_if<std::string>(&mounted)) GTEST_SKIP() << "skipped: " << *reason;
    const auto mount = std::move(std::get<0>(mounted));
    const platform::Path data = mount->mount_point() / "org.quelmoria.test";
    std::optional<std::string> refused = make_data_folder_private(data);
    if (!c.usable) {
      ASSERT_TRUE(refused.has_value());
      EXPECT_NE(refused->find("reste modifiable par d'autres comptes"), std::string::npos) << *refused;
      continue;
    }
    ASSERT_EQ(refused, std::nullopt);
    InstanceGuardOptions options;
    options.runtime_dir = private_runtime(dir);
    auto server = take(acquire_single_instance(data, {}, options));
    ASSERT_TRUE(server);
    {
      Serving serving(*server);
      EXPECT_TRUE(
          std::holds_alternative<HandedOver>(acquire_single_instance(data, request({"--encore"}, "/"), options)));
      EXPECT_EQ(serving.wait_for(1).size(), 1u);
    }
    server.reset();
  }
}

// The data folder deleted while the launcher runs, and made again by the next start: that
// start still reaches the running launcher (whose next save would otherwise overwrite the new
// launcher's settings), with a private runtime folder and with our own folder in /tmp.
TEST(InstanceGuard, ADataFolderDeletedAndMadeAgainStillReachesTheRunningLauncher) {
  for (bool runtime_set : {true, false}) {
    SCOPED_TRACE(runtime_set ? "runtime folder" : "no runtime folder");
    testing::TempDir dir;
    const SharedTmp tmp(dir);
    const platform::Path data = dir / "share" / "org.quelmoria.test";
    InstanceGuardOptions options;
    if (runtime_set) options.runtime_dir = private_runtime(dir);
    options.shared_tmp_dir = tmp.path;
    auto server = take(acquire_single_instance(data, {}, options));
    ASSERT_TRUE(server);
    Serving serving(*server);
    std::filesystem::remove_all(data);
    ASSERT_EQ(make_data_folder_private(data), std::nullopt);
    GuardOutcome second = acquire_single_instance(data, request({"--encore"}, "/"), options);
    EXPECT_TRUE(std::holds_alternative<HandedOver>(second));
    EXPECT_EQ(serving.wait_for(1).size(), 1u);
    // Through a link to its parent: the same real path, the same launcher.
    std::filesystem::create_directory_symlink(dir / "share", dir / "lien");
    std::filesystem::remove_all(data);
    EXPECT_TRUE(std::holds_alternative<HandedOver>(
        acquire_single_instance(dir / "lien" / "org.quelmoria.test", request({"--lien"}, "/"), options)));
  }
}

// A start from another display hands over and learns where the window is; a start from the
// same display (another screen of it, or a display it cannot name) learns nothing more.
TEST(InstanceGuard, AStartFromAnotherDisplayLearnsWhereTheWindowIs) {
  testing::TempDir dir;
  InstanceGuardOptions options;
  options.runtime_dir = private_runtime(dir);
  auto server = take(acquire_single_instance(dir / "data", {{}, "/", ":0"}, options));
  ASSERT_TRUE(server);
  Serving serving(*server);
  struct Case {
    const char* display;
    std::optional<std::string> told;
  };
  for (const Case& c : {Case{":1", ":0"}, Case{"remote:0", ":0"}, Case{":0", std::nullopt}, Case{":0.1", std::nullopt},
                        Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.display);
    GuardOutcome second = acquire_single_instance(dir / "data", {{}, "/", c.display}, options);
    ASSERT_TRUE(std::holds_alternative<HandedOver>(second));
    EXPECT_EQ(std::get<HandedOver>(second).other_display, c.told);
  }
  std::vector<SecondStart> starts = serving.wait_for(5);
  ASSERT_EQ(starts.size(), 5u);
  EXPECT_EQ(starts[0].display, ":1");

  // An earlier version's request names no display: it gets the answer it knows.
  int fd = silent_client(dir / "data" / kInstanceSocketName);
  const std::string earlier = R"({"args":[],"cwd":"/"})";
  ASSERT_EQ(::write(fd, earlier.data(), earlier.size()), static_cast<ssize_t>(earlier.size()));
  ::shutdown(fd, SHUT_WR);
  char answer[16] = {};
  EXPECT_EQ(::read(fd, answer, sizeof answer), 3);
  EXPECT_STREQ(answer, "ok\n");
  ::close(fd);
}

TEST(InstanceGuard, DisplayNames) {
  EXPECT_EQ(display_from_environment(":1", "wayland-0"), ":1");
  EXPECT_EQ(display_from_environment("", "wayland-0"), "wayland-0");
  EXPECT_EQ(display_from_environment(nullptr, nullptr), "");
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const Case& c : {Case{":0", ":0.0", true}, Case{":0", ":1", false}, Case{"host:10.0", "host:10.1", true},
                        Case{"host:10", ":10", false}, Case{"wayland-0", "wayland-1", false}, Case{"", ":3", true}}) {
    EXPECT_EQ(same_display(c.a, c.b), c.same) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace qm::desktop
