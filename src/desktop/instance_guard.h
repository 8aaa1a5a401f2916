// One running program per user and data folder.
//
// The lock is an abstract Unix socket whose name comes from the user id and a hash of the
// data folder: whoever binds it is the running instance, and the kernel frees the name when
// that process ends, even after a crash (no stale lock file). A later start finds the name
// taken, connects, sends its arguments and working folder, waits for the running instance's
// acknowledgement and ends; the running instance brings its window back.
//
// Both sides check the other's user id (SO_PEERCRED): abstract names are shared by every
// user of the machine, so another user's process could otherwise take our name and receive
// our requests, or poke our window. Every descriptor is close-on-exec, so a program that
// replaces itself with execv hands the name over by ending the old image.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform.h"

namespace qm::desktop {

// What a second start hands to the running instance.
struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const SecondStart&, const SecondStart&) = default;
};

struct InstanceGuardOptions {
  // The user id a peer must have: ours. A seam for tests, which cannot run as another user.
  uid_t expected_uid = ::getuid();
  // How long a second start waits for the running instance's answer (it may be busy
  // starting up: its loop serves the socket only once it runs).
  std::chrono::milliseconds ack_timeout{10000};
  // How long the running instance waits for a connected peer's request.
  std::chrono::milliseconds request_timeout{1000};
};

// "quelmoria-<uid>-<16 hex digits of SHA-256 of the application id and the data folder>".
std::string instance_socket_name(uid_t uid, std::string_view app_id, const platform::Path& data_dir);

// The running instance's side: owns the bound, listening socket.
class InstanceServer {
 public:
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Non-blocking listening socket, for the owner's event loop to watch for readability.
  int fd() const { return fd_; }
  // Takes one waiting connection: checks the peer's user id, reads its request (bounded in
  // size and time), answers with the acknowledgement and closes it. Nothing when no
  // connection was waiting, or when the peer was refused or broke the exchange (it then gets
  // no acknowledgement).
  std::optional<SecondStart> accept_one();

 private:
  friend struct InstanceGuardAccess;
  InstanceServer(int fd, InstanceGuardOptions options) : fd_(fd), options_(options) {}
  int fd_;
  InstanceGuardOptions options_;
};

// The second start's side after a successful hand-over: the caller should end with status 0.
struct HandedOver {};
// Neither side could be taken: the text says why (for the standard error output).
struct GuardFailure {
  std::string message;
};

using GuardOutcome = std::variant<std::unique_ptr<InstanceServer>, HandedOver, GuardFailure>;

// Binds the name (this process becomes the running instance), or hands `request` to the
// instance that holds it. A holder that goes away between our bind and our connect is
// retried a few times.
GuardOutcome acquire_single_instance(const std::string& socket_name, const SecondStart& request,
                                     const InstanceGuardOptions& options = {});

}  // namespace qm::desktop
