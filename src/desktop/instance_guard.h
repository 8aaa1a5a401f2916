// One running program per data folder.
//
// The guard lives where only this user can create names. The data folder is made with mode
// 0700 whatever the umask (private_folder.h), and holds the guard when it belongs to us and
// no one else may write in it. Else, in this order: `$XDG_RUNTIME_DIR` when that is a folder
// of ours with mode 0700; our own folder "quelmoria-<uid>" in /tmp, made 0700 and checked
// through its open descriptor (in those two the names carry the data folder's device and
// inode); when another user took that name first, a private folder ".instance-guard" inside
// our own data folder. Any other user could take a name in a shared namespace (the abstract
// socket names, /tmp itself) before us; a name taken so is refused, never used, and the start
// goes on in the next place.
//
// The lock is a `flock` on a lock file: the kernel releases it when its holder ends, even
// after a crash, so a stale file never blocks a start. The holder listens on a socket file
// beside it, which it (re)creates once the lock is its own. A later start finds the lock
// taken, connects, sends its arguments and working folder, waits for the running instance's
// acknowledgement and ends; the running instance brings its window back.
//
// The data folder is found by its identity, not by its spelling: through a symbolic link,
// "..", or another XDG_DATA_HOME naming the same folder, a second start reaches the same lock
// (in the data folder it is the same file; in the runtime folder the names follow the device
// and inode), so two programs never run on one data folder.
//
// Both sides check the other's user id (SO_PEERCRED). Every descriptor is close-on-exec, so a
// program that replaces itself with execv hands the lock over by ending the old image.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // `$XDG_RUNTIME_DIR`, used only when the data folder is not private (the caller reads the
  // environment, so that tests can choose).
  std::optional<platform::Path> runtime_dir;
  // The shared temporary folder (sticky, writable by all) used when neither of the above is
  // private. A seam for tests.
  platform::Path shared_tmp_dir = "/tmp";
  // How long a second start waits for the running instance's answer (it may be busy
  // starting up: its loop serves the socket only once it runs).
  std::chrono::milliseconds ack_timeout{10000};
  // How long the running instance waits for a connected peer's request.
  std::chrono::milliseconds request_timeout{1000};
  // Connections read at once; more are closed unread (a flood of clients costs no threads).
  int max_readers = 8;
};

// The file names of the guard. In the data folder: the fixed names; in the runtime folder:
// "quelmoria-<device>-<inode>" (hexadecimal) followed by the same suffixes.
inline constexpr std::string_view kInstanceLockName = ".instance.lock";
inline constexpr std::string_view kInstanceSocketName = ".instance.sock";
// Our folder in the shared temporary folder: this prefix and the user id.
inline constexpr std::string_view kSharedTmpPrefix = "quelmoria-";
// The private folder inside the data folder, when the one in /tmp is another user's.
inline constexpr std::string_view kGuardFolderName = ".instance-guard";
std::string runtime_guard_stem(dev_t device, ino_t inode);

// The running instance's side: holds the lock and the listening socket.
class InstanceServer {
 public:
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Non-blocking listening socket, for the owner's event loop to watch for readability.
  int fd() const { return listen_fd_; }
  // Takes every waiting connection without blocking and reads each one's request on a thread
  // of its own, within the request deadline: a client that connects and sends nothing costs
  // its thread a second, never the caller. For each peer of our user whose request decodes
  // and is acknowledged, `deliver` is called with it on that thread (the caller posts it to
  // where it belongs). Other peers are closed without an acknowledgement.
  void serve_pending(const std::function<void(SecondStart)>& deliver);

 private:
  friend struct InstanceGuardAccess;
  InstanceServer() = default;
  int dir_fd_ = -1;     // the folder holding the two files
  int lock_fd_ = -1;    // the locked file
  int listen_fd_ = -1;  // the socket bound to `socket_name_` in that folder
  std::string socket_name_;
  InstanceGuardOptions options_;
  std::shared_ptr<std::atomic<int>> readers_ = std::make_shared<std::atomic<int>>(0);
};

// The second start's side after a successful hand-over: the caller should end with status 0.
struct HandedOver {};
// Neither side could be taken: the text says why (for the standard error output).
struct GuardFailure {
  std::string message;
};

using GuardOutcome = std::variant<std::unique_ptr<InstanceServer>, HandedOver, GuardFailure>;

// Creates the data folder (mode 0700) when it is missing, then takes the lock (this process becomes the
// running instance) or hands `request` to the instance that holds it. A holder that is still
// setting up its socket, or going away, is waited for until `ack_timeout`.
GuardOutcome acquire_single_instance(const platform::Path& data_dir, const SecondStart& request,
                                     const InstanceGuardOptions& options = {});

}  // namespace qm::desktop
