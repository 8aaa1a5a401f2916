#include "desktop/instance_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "support/test_support.h"

namespace qm::desktop {
namespace {

// Serves the running instance's socket on a thread, as the event loop would.
class Serving {
 public:
  explicit Serving(InstanceServer& server)
      : thread_([this, &server] {
          while (!stop_) {
            pollfd p{server.fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
              if (auto start = server.accept_one()) {
                std::lock_guard<std::mutex> lock(mutex_);
                starts_.push_back(*start);
              }
          }
        }) {}
  ~Serving() {
    stop_ = true;
    thread_.join();
  }
  std::vector<SecondStart> starts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<SecondStart> starts_;
  std::thread thread_;
};

std::string unique_name() {
  testing::TempDir dir;  // only for a path no other run uses
  return instance_socket_name(::getuid(), "org.quelmoria.test", dir.path());
}

TEST(InstanceGuard, NameDependsOnUserAndDataFolder) {
  std::string a = instance_socket_name(1000, "org.quelmoria.launcher", "/home/a/.local/share/x");
  EXPECT_EQ(a.rfind("quelmoria-1000-", 0), 0u);
  EXPECT_EQ(a.size(), std::string("quelmoria-1000-").size() + 16);
  EXPECT_EQ(a, instance_socket_name(1000, "org.quelmoria.launcher", "/home/a/.local/share/x"));
  EXPECT_NE(a, instance_socket_name(1001, "org.quelmoria.launcher", "/home/a/.local/share/x"));
  EXPECT_NE(a, instance_socket_name(1000, "org.quelmoria.launcher", "/home/a/.local/share/y"));
}

TEST(InstanceGuard, FirstBindsAndTwentyLaterStartsAreHandedOver) {
  const std::string name = unique_name();
  GuardOutcome first = acquire_single_instance(name, {});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(first));
  auto& server = *std::get<std::unique_ptr<InstanceServer>>(first);
  EXPECT_NE(::fcntl(server.fd(), F_GETFD) & FD_CLOEXEC, 0);
  {
    Serving serving(server);
    for (int i = 0; i < 20; ++i) {
      SecondStart start{{"--x", std::to_string(i), "é \n"}, "/tmp"};
      GuardOutcome later = acquire_single_instance(name, start);
      ASSERT_TRUE(std::holds_alternative<HandedOver>(later)) << i;
    }
    // A separate process, as a real second start is: it ends with status 0.
    pid_t child = ::fork();
    if (child == 0)
      ::_exit(std::holds_alternative<HandedOver>(acquire_single_instance(name, {{"enfant"}, "/"})) ? 0 : 3);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int tries = 0; serving.starts().size() < 21 && tries < 100; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<SecondStart> starts = serving.starts();
    ASSERT_EQ(starts.size(), 21u);
    EXPECT_EQ(starts[7], (SecondStart{{"--x", "7", "é \n"}, "/tmp"}));
    EXPECT_EQ(starts[20], (SecondStart{{"enfant"}, "/"}));
  }
  // The holder goes: the name is free for the next start.
  std::get<std::unique_ptr<InstanceServer>>(first).reset();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(acquire_single_instance(name, {})));
}

TEST(InstanceGuard, PeersOfAnotherUserAreRefusedBothWays) {
  const std::string name = unique_name();
  InstanceGuardOptions strict;
  strict.expected_uid = ::getuid() + 1;  // as if every peer belonged to someone else
  strict.ack_timeout = std::chrono::milliseconds(2000);

  {  // The running instance refuses a stranger: no acknowledgement, no request taken.
    GuardOutcome first = acquire_single_instance(name, {}, strict);
    auto& server = *std::get<std::unique_ptr<InstanceServer>>(first);
    Serving serving(server);
    GuardOutcome later = acquire_single_instance(name, {{"x"}, "/"});
    ASSERT_TRUE(std::holds_alternative<GuardFailure>(later));
    EXPECT_TRUE(serving.starts().empty());
  }
  {  // A second start refuses to hand its request to a stranger's socket.
    GuardOutcome first = acquire_single_instance(name, {});
    auto& server = *std::get<std::unique_ptr<InstanceServer>>(first);
    Serving serving(server);
    GuardOutcome later = acquire_single_instance(name, {{"secret"}, "/"}, strict);
    ASSERT_TRUE(std::holds_alternative<GuardFailure>(later));
    EXPECT_NE(std::get<GuardFailure>(later).message.find("another user"), std::string::npos);
    EXPECT_TRUE(serving.starts().empty());
  }
}

TEST(InstanceGuard, AHolderThatNeverAnswersFailsTheSecondStartInTime) {
  const std::string name = unique_name();
  GuardOutcome first = acquire_single_instance(name, {});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(first));
  InstanceGuardOptions quick;
  quick.ack_timeout = std::chrono::milliseconds(300);
  auto started = std::chrono::steady_clock::now();
  GuardOutcome later = acquire_single_instance(name, {}, quick);  // nobody accepts
  EXPECT_TRUE(std::holds_alternative<GuardFailure>(later));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

}  // namespace
}  // namespace qm::desktop
