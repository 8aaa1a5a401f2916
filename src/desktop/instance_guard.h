// One running program per data folder.
//
// The guard is a set of locks, each a `flock` on a lock file in a place where only this user
// can create names, with a listening socket beside it. The running program holds every lock
// it can take, in this order, and listens beside each one where a socket can be bound:
//   1. in the data folder itself (made private at start: private_data_folder.h), under fixed
//      names: through a symbolic link, "..", or another XDG_DATA_HOME naming the same folder,
//      every start reaches the same file;
//   2. in the private runtime place, named from the data folder's identity (device and inode):
//      the same, for a data folder where a lock or a socket cannot be had (FUSE, CIFS and sshfs
//      drives hold no sockets; some network file systems refuse locks);
//   3. in the private runtime place, named from the data folder's real path: a data folder
//      deleted and made again while the launcher runs has a new identity and new files, but the
//      same path, so a start there still finds the running launcher rather than starting a
//      second one beside it (whose settings the first would then overwrite).
// The private runtime place: `$XDG_RUNTIME_DIR` when that is a folder of ours with mode 0700;
// else our own folder "quelmoria-<uid>" in /tmp, made 0700 and checked through its open
// descriptor; when another user took that name first, a private folder ".instance-guard"
// inside our own data folder (where 3 is pointless and left out). Any other user could take a
// name in a shared namespace (the abstract socket names, /tmp itself) before us; a name taken
// so is refused, never used, and the start goes on in the next place.
//
// Whatever a place refuses (open, lock or bind: EIO, EPERM, EOPNOTSUPP, ENOLCK ...), the start
// goes on with the others; it fails only when no lock at all, or no socket at all, can be had.
// A start that finds any of the locks taken lets go of those it took and hands its request to
// the holder through the first socket that answers, in the same order. Locks are always taken
// in that order, so two starts never wait on each other; and since the holder keeps every lock
// it could take, two launchers of one data folder find each other whichever places each could
// use (one start where the data folder works and one where it fails for a moment).
//
// The kernel releases a `flock` when its holder ends, even after a crash, so a stale file
// never blocks a start. The holder (re)creates each socket once the lock beside it is its own.
// A later start connects, sends its arguments, working folder and display, waits for the
// running instance's acknowledgement and ends; the running instance brings its window back
// and says in its answer when that window is on another display (another session of the
// player's), so that the later start can tell the player so on its own display.
//
// Both sides check the other's user id (SO_PEERCRED). Every descriptor is close-on-exec, so a
// program that replaces itself with execv hands the locks over by ending the old image.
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
  std::string display;  // the display it would have shown its window on ($DISPLAY, else $WAYLAND_DISPLAY)
  friend bool operator==(const SecondStart&, const SecondStart&) = default;
};

// The display a start shows its window on, from its environment: $DISPLAY (X11, Xwayland
// included), else $WAYLAND_DISPLAY; empty when neither is set.
std::string display_from_environment(const char* x11_display, const char* wayland_display);

// Whether two display names (X11 "host:N.S" or a Wayland socket name) are one display: the
// screen number does not count. An empty name (unknown) is taken as the same display.
bool same_display(std::string_view a, std::string_view b);

// The steps of the guard in the data folder that a test can make fail.
enum class GuardStep { Lock, Bind };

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
  // Tests: an errno for a step in the data folder to fail with (0: none), as a drive that holds
  // no sockets or refuses locks would.
  std::function<int(GuardStep)> data_folder_fault;
};

// The file names of the guard. In the data folder: the fixed names; in the runtime folder:
// "quelmoria-<device>-<inode>" (hexadecimal) and "quelmoria-path-<32 hexadecimal digits of the
// SHA-256 of the real path>", each followed by the same suffixes.
inline constexpr std::string_view kInstanceLockName = ".instance.lock";
inline constexpr std::string_view kInstanceSocketName = ".instance.sock";
// Our folder in the shared temporary folder: this prefix and the user id.
inline constexpr std::string_view kSharedTmpPrefix = "quelmoria-";
// The private folder inside the data folder, when the one in /tmp is another user's.
inline constexpr std::string_view kGuardFolderName = ".instance-guard";
std::string runtime_guard_stem(dev_t device, ino_t inode);
std::string path_guard_stem(const platform::Path& real_path);

// The running instance's side: holds the locks and the listening sockets.
class InstanceServer {
 public:
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // One descriptor for the owner's event loop to watch for readability: it is readable while
  // any of the listening sockets has a connection waiting.
  int fd() const { return poll_fd_; }
  // Takes every waiting connection without blocking and reads each one's request on a thread
  // of its own, within the request deadline: a client that connects and sends nothing costs
  // its thread a second, never the caller. For each peer of our user whose request decodes
  // and is acknowledged, `deliver` is called with it on that thread (the caller posts it to
  // where it belongs). Other peers are closed without an acknowledgement.
  void serve_pending(const std::function<void(SecondStart)>& deliver);

 private:
  friend struct InstanceGuardAccess;
  struct Listener {
    int fd = -1;
    int dir_fd = -1;  // one of dir_fds_
    std::string name;
  };
  InstanceServer() = default;
  std::vector<int> dir_fds_;   // the folders holding the files
  std::vector<int> lock_fds_;  // the locked files
  std::vector<Listener> listeners_;
  int poll_fd_ = -1;     // an epoll set of the listeners
  std::string display_;  // the display of its own start's request: where its window is
  InstanceGuardOptions options_;
  std::shared_ptr<std::atomic<int>> readers_ = std::make_shared<std::atomic<int>>(0);
};

// The second start's side after a successful hand-over: the caller should end with status 0.
// `other_display`: the running instance's window is on that display, not the request's.
struct HandedOver {
  std::optional<std::string> other_display;
};
// Neither side could be taken: the text says why (for the standard error output).
struct GuardFailure {
  std::string message;
};

using GuardOutcome = std::variant<std::unique_ptr<InstanceServer>, HandedOver, GuardFailure>;

// Creates the data folder (mode 0700) when it is missing, then takes the locks (this process
// becomes the running instance) or hands `request` to the instance that holds them. A holder
// that is still setting up its sockets, or going away, is waited for until `ack_timeout`.
GuardOutcome acquire_single_instance(const platform::Path& data_dir, const SecondStart& request,
                                     const InstanceGuardOptions& options = {});

}  // namespace qm::desktop
