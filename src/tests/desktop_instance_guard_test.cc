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

unsigned mode_of(const platform::Path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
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
      SecondStart start{{"--x", std::to_string(i), "é \n"}, "/tmp"};
      ASSERT_TRUE(std::holds_alternative<HandedOver>(acquire_single_instance(data, start))) << i;
    }
    // A separate process, as a real second start is: it ends with status 0.
    pid_t child = ::fork();
    if (child == 0)
      ::_exit(std::holds_alternative<HandedOver>(acquire_single_instance(data, {{"enfant"}, "/"})) ? 0 : 3);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<SecondStart> starts = serving.wait_for(21);
    ASSERT_EQ(starts.size(), 21u);
    EXPECT_EQ(starts[7], (SecondStart{{"--x", "7", "é \n"}, "/tmp"}));
    EXPECT_EQ(starts[20], (SecondStart{{"enfant"}, "/"}));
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
    EXPECT_TRUE(std::holds_alternative<HandedOver>(acquire_single_instance(other, {{other.string()}, "/"}))) << other;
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
        acquire_single_instance(dir / "lien" / "org.quelmoria.test", {{"--encore"}, "/"}, options)));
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
    EXPECT_TRUE(std::holds_alternative<HandedOver>(acquire_single_instance(data, {{"--encore"}, "/"}, options)));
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
    EXPECT_TRUE(std::holds_alternative<HandedOver>(acquire_single_instance(data, {{"--encore"}, "/"}, options)));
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
    GuardOutcome later = acquire_single_instance(dir.path(), {{"x"}, "/"});
    ASSERT_TRUE(std::holds_alternative<GuardFailure>(later));
    EXPECT_TRUE(serving.starts().empty());
  }
  {  // A second start refuses to hand its request to a stranger's socket.
    auto server = take(acquire_single_instance(dir.path(), {}));
    ASSERT_TRUE(server);
    Serving serving(*server);
    GuardOutcome later = acquire_single_instance(dir.path(), {{"secret"}, "/"}, strict);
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
    EXPECT_TRUE(std::holds_alternative<HandedOver>(acquire_single_instance(dir.path(), {{"--vite"}, "/"})));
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

}  // namespace
}  // namespace qm::desktop
