#include "desktop/instance_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <variant>

#include "desktop/private_folder.h"
#include "digest/digest.h"
#include "json/json.h"

namespace qm::desktop {

// Builds the server and lets acquire_single_instance fill it in: the server owns each
// descriptor from the moment it is opened, so every early return closes what was opened.
struct InstanceGuardAccess {
  static std::unique_ptr<InstanceServer> make(const InstanceGuardOptions& options) {
    std::unique_ptr<InstanceServer> server(new InstanceServer());
    server->options_ = options;
    return server;
  }
  static std::vector<int>& dir_fds(InstanceServer& server) { return server.dir_fds_; }
  static std::vector<int>& lock_fds(InstanceServer& server) { return server.lock_fds_; }
  static int& poll_fd(InstanceServer& server) { return server.poll_fd_; }
  static std::string& display(InstanceServer& server) { return server.display_; }
  static void add_listener(InstanceServer& server, int fd, int dir_fd, std::string name) {
    server.listeners_.push_back({fd, dir_fd, std::move(name)});
  }
};

namespace {

constexpr std::string_view kAck = "ok\n";
constexpr std::size_t kMaxRequestBytes = 64 * 1024;

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// The address of `name` inside the folder open as `dir_fd`. Through /proc the address stays
// short whatever the folder's path (a socket path holds at most 107 bytes), and it names the
// folder we checked, not whatever its path leads to by now.
socklen_t address_in(int dir_fd, std::string_view name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string path = "/proc/self/fd/" + std::to_string(dir_fd) + "/";
  path += name;
  std::size_t len = std::min(path.size(), sizeof addr.sun_path - 1);  // names are short: never cut
  std::memcpy(addr.sun_path, path.data(), len);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
}

bool peer_uid_is(int fd, uid_t expected) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == expected;
}

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Reads until end of stream, at most `limit` bytes, before `deadline`. Non-blocking fd.
std::optional<std::string> read_until_eof(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      if (out.size() > limit) return std::nullopt;
      continue;
    }
    if (n == 0) return out;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
  }
}

bool send_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

std::string encode_request(const SecondStart& request) {
  JsonValue args = JsonValue::array();
  for (const std::string& a : request.args) args.push_element(JsonValue::string(a));
  return json_to_string(json_object({{"args", std::move(args)},
                                     {"cwd", JsonValue::string(request.cwd)},
                                     {"display", JsonValue::string(request.display)}}));
}

std::optional<SecondStart> decode_request(std::string_view text) {
  JsonParseResult parsed = parse_json(text);
  if (!std::holds_alternative<JsonValue>(parsed)) return std::nullopt;
  const JsonValue& root = std::get<JsonValue>(parsed);
  const JsonValue* args = json_get(root, "args");
  std::optional<std::string_view> cwd = json_get_str(root, "cwd");
  if (args == nullptr || !args->is_array() || !cwd) return std::nullopt;
  SecondStart request;
  request.cwd.assign(*cwd);
  // Absent in the requests of earlier versions: the display is then unknown.
  if (std::optional<std::string_view> display = json_get_str(root, "display")) request.display.assign(*display);
  for (const JsonValue& a : args->as_array()) {
    if (!a.is_string()) return std::nullopt;
    request.args.emplace_back(a.as_string());
  }
  return request;
}

// The acknowledgement: "ok\n" when the window is on the request's display (the only answer
// earlier versions know), else "ok other-display <name>\n".
constexpr std::string_view kOtherDisplay = "ok other-display ";

std::string acknowledgement(const SecondStart& request, const std::string& display) {
  if (same_display(request.display, display) || display.find('\n') != std::string::npos) return std::string(kAck);
  return std::string(kOtherDisplay) + display + "\n";
}

enum class HandOver { Done, NobodyListening, Failed };

HandOver hand_over(int dir_fd, std::string_view socket_name, const SecondStart& request, uid_t expected_uid,
                   std::chrono::steady_clock::time_point deadline, std::string& failure, HandedOver& done) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    failure = system_failure("socket", errno);
    return HandOver::Failed;
  }
  sockaddr_un addr;
  socklen_t len = address_in(dir_fd, socket_name, addr);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  // Unix sockets report a full backlog as EAGAIN: the holder is alive but slow.
  while (rc != 0 && errno == EAGAIN && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  }
  if (rc != 0) {
    int err = errno;
    close_fd(fd);
    // No socket (the holder is setting up, or could not bind one here), or a stale one (the
    // holder is ending, or the drive keeps a file it cannot serve).
    if (err == ECONNREFUSED || err == ENOENT) return HandOver::NobodyListening;
    failure = system_failure("connect", err);
    return HandOver::Failed;
  }
  if (!peer_uid_is(fd, expected_uid)) {
    close_fd(fd);
    failure = "the instance socket is held by another user's process";
    return HandOver::Failed;
  }
  bool sent = send_all(fd, encode_request(request), deadline) && ::shutdown(fd, SHUT_WR) == 0;
  std::optional<std::string> answer = sent ? read_until_eof(fd, 1024, deadline) : std::nullopt;
  close_fd(fd);
  if (answer && *answer == kAck) {
    done = HandedOver{};
    return HandOver::Done;
  }
  if (answer && answer->starts_with(kOtherDisplay) && answer->ends_with('\n')) {
    done = HandedOver{answer->substr(kOtherDisplay.size(), answer->size() - kOtherDisplay.size() - 1)};
    return HandOver::Done;
  }
  failure = "the running instance did not acknowledge the start";
  return HandOver::Failed;
}

// One lock of the guard and the socket beside it. `dir_fd` belongs to the server.
struct Key {
  int dir_fd = -1;
  std::string lock_name;
  std::string socket_name;
  bool in_data_folder = false;
};

Key fixed_key(int dir_fd, bool in_data_folder) {
  return Key{dir_fd, std::string(kInstanceLockName), std::string(kInstanceSocketName), in_data_folder};
}

Key stem_key(int dir_fd, const std::string& stem) {
  return Key{dir_fd, stem + std::string(kInstanceLockName), stem + std::string(kInstanceSocketName), false};
}

// The runtime folder when it is a folder of ours closed to everyone else; -1 otherwise.
int open_runtime_dir(const std::optional<platform::Path>& runtime_dir) {
  if (!runtime_dir || !runtime_dir->is_absolute()) return -1;
  int fd = ::open(runtime_dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && is_owned_and_closed_to_writers(st) && (st.st_mode & 077) == 0) return fd;
  close_fd(fd);
  return -1;
}

// Our own folder "quelmoria-<uid>" in the shared temporary folder; the reason when another
// user holds that name (or the folder cannot be had).
std::variant<int, std::string> open_shared_tmp_folder(const platform::Path& shared_tmp_dir) {
  const int tmp_fd = ::open(shared_tmp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tmp_fd < 0) return system_failure("open " + shared_tmp_dir.string(), errno);
  auto opened = open_private_subfolder(tmp_fd, std::string(kSharedTmpPrefix) + std::to_string(::getuid()));
  close_fd(tmp_fd);
  return opened;
}

// Every key the guard may use for `data_dir`, in the order they are taken; the folders they
// live in are handed to `server`, which closes them.
std::variant<std::vector<Key>, GuardFailure> find_keys(const platform::Path& data_dir,
                                                       const InstanceGuardOptions& options, InstanceServer& server) {
  std::vector<int>& dirs = InstanceGuardAccess::dir_fds(server);
  // Made 0700 whatever the umask. A failure shows at the open.
  const std::string not_made = create_private_folders(data_dir);
  int data_fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (data_fd < 0) {
    return GuardFailure{not_made.empty() ? system_failure("open " + data_dir.string(), errno) : not_made};
  }
  dirs.push_back(data_fd);
  struct stat data {};
  if (::fstat(data_fd, &data) != 0) return GuardFailure{system_failure("fstat", errno)};
  std::vector<Key> keys;
  if (is_owned_and_closed_to_writers(data)) keys.push_back(fixed_key(data_fd, true));

  // The private runtime place: the runtime folder, else our own folder in /tmp (su, sudo -u,
  // startx without a session manager leave the runtime folder unset, or set to /tmp itself).
  int run_fd = open_runtime_dir(options.runtime_dir);
  std::string tmp_refused;
  if (run_fd < 0) {
    auto shared = open_shared_tmp_folder(options.shared_tmp_dir);
    if (const int* tmp_fd = std::get_if<int>(&shared)) {
      run_fd = *tmp_fd;
    } else {
      tmp_refused = std::get<std::string>(shared);
    }
  }
  if (run_fd >= 0) {
    dirs.push_back(run_fd);
    keys.push_back(stem_key(run_fd, runtime_guard_stem(data.st_dev, data.st_ino)));
    std::error_code error;
    const platform::Path real = std::filesystem::canonical(data_dir, error);
    if (!error) keys.push_back(stem_key(run_fd, path_guard_stem(real)));
  } else if (data.st_uid == ::getuid()) {
    // Another user took our name in /tmp first. Names in our own data folder are ours to make:
    // a private folder there, which nobody else can enter, holds the guard.
    auto inside = open_private_subfolder(data_fd, std::string(kGuardFolderName));
    if (const int* guard_fd = std::get_if<int>(&inside)) {
      dirs.push_back(*guard_fd);
      keys.push_back(fixed_key(*guard_fd, false));
    }
  }
  if (keys.empty()) {
    return GuardFailure{"no private folder for the instance lock: " + data_dir.string() +
                        " is writable by other users, XDG_RUNTIME_DIR is not a private folder and " + tmp_refused};
  }
  return keys;
}

int injected(const InstanceGuardOptions& options, const Key& key, GuardStep step) {
  return key.in_data_folder && options.data_folder_fault ? options.data_folder_fault(step) : 0;
}

// What one try at a key's lock gave: the locked file (ours), another process holding it, or
// the error that kept the lock from being had here.
struct LockTry {
  int fd = -1;
  int error = 0;
  bool ours() const { return fd >= 0; }
  bool refused() const { return error != 0; }
};

LockTry take_lock(const Key& key, const InstanceGuardOptions& options) {
  if (int err = injected(options, key, GuardStep::Lock); err != 0) return {-1, err};
  const int fd =
      ::openat(key.dir_fd, key.lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return {-1, errno};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {fd, 0};
  const int err = errno;
  close_fd(fd);
  if (err == EWOULDBLOCK || err == EINTR) return {};
  return {-1, err};
}

// Listens beside a lock of ours; the error when no socket can be bound there.
std::variant<int, std::string> listen_at(const Key& key, const InstanceGuardOptions& options) {
  // The lock is ours: a socket file left by a holder that crashed is stale.
  if (::unlinkat(key.dir_fd, key.socket_name.c_str(), 0) != 0 && errno != ENOENT) {
    return system_failure("unlink " + key.socket_name, errno);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return system_failure("socket", errno);
  sockaddr_un addr;
  socklen_t len = address_in(key.dir_fd, key.socket_name, addr);
  int err = injected(options, key, GuardStep::Bind);
  if (err == 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0)) err = errno;
  if (err != 0) {
    close_fd(fd);
    return system_failure("bind", err);
  }
  return fd;
}

}  // namespace

std::string display_from_environment(const char* x11_display, const char* wayland_display) {
  if (x11_display != nullptr && *x11_display != '\0') return x11_display;
  if (wayland_display != nullptr && *wayland_display != '\0') return wayland_display;
  return {};
}

bool same_display(std::string_view a, std::string_view b) {
  // "host:N.S" names screen S of display "host:N"; a Wayland name has no screen part.
  auto display_of = [](std::string_view name) {
    const std::size_t colon = name.rfind(':');
    if (colon == std::string_view::npos) return name;
    const std::size_t dot = name.find('.', colon);
    return dot == std::string_view::npos ? name : name.substr(0, dot);
  };
  return a.empty() || b.empty() || display_of(a) == display_of(b);
}

std::string runtime_guard_stem(dev_t device, ino_t inode) {
  char text[64];
  std::snprintf(text, sizeof text, "quelmoria-%llx-%llx", static_cast<unsigned long long>(device),
                static_cast<unsigned long long>(inode));
  return text;
}

std::string path_guard_stem(const platform::Path& real_path) {
  const Sha256Digest digest = sha256(real_path.native());
  std::string stem = "quelmoria-path-";
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    stem += kHex[digest[i] >> 4];
    stem += kHex[digest[i] & 0xf];
  }
  return stem;
}

InstanceServer::~InstanceServer() {
  // The sockets go first, while the locks still say they are ours to remove.
  for (const Listener& listener : listeners_) {
    ::unlinkat(listener.dir_fd, listener.name.c_str(), 0);
    close_fd(listener.fd);
  }
  close_fd(poll_fd_);
  for (int fd : lock_fds_) close_fd(fd);
  for (int fd : dir_fds_) close_fd(fd);
}

namespace {

// One connection's exchange, on its own thread.
void serve_client(int fd, const InstanceGuardOptions& options, const std::string& display,
                  const std::function<void(SecondStart)>& deliver) {
  std::optional<SecondStart> request;
  if (peer_uid_is(fd, options.expected_uid)) {
    auto deadline = std::chrono::steady_clock::now() + options.request_timeout;
    std::optional<std::string> text = read_until_eof(fd, kMaxRequestBytes, deadline);
    if (text) request = decode_request(*text);
    if (request && !send_all(fd, acknowledgement(*request, display), deadline)) request.reset();
  }
  close_fd(fd);
  if (request) deliver(std::move(*request));
}

}  // namespace

void InstanceServer::serve_pending(const std::function<void(SecondStart)>& deliver) {
  for (const Listener& listener : listeners_) {
    for (;;) {
      int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;  // none left (or none can be taken now: the next readiness retries)
      if (readers_->fetch_add(1) >= options_.max_readers) {
        readers_->fetch_sub(1);
        close_fd(fd);
        continue;
      }
      try {
        std::thread([fd, options = options_, display = display_, deliver, readers = readers_] {
          serve_client(fd, options, display, deliver);
          readers->fetch_sub(1);
        }).detach();
      } catch (...) {
        // No thread to read it: the peer is closed unanswered and may start again.
        readers_->fetch_sub(1);
        close_fd(fd);
      }
    }
  }
}

GuardOutcome acquire_single_instance(const platform::Path& data_dir, const SecondStart& request,
                                     const InstanceGuardOptions& options) {
  auto server = InstanceGuardAccess::make(options);
  auto found = find_keys(data_dir, options, *server);
  if (auto* failure = std::get_if<GuardFailure>(&found)) return std::move(*failure);
  const std::vector<Key>& keys = std::get<std::vector<Key>>(found);
  std::vector<int>& locks = InstanceGuardAccess::lock_fds(*server);
  std::vector<const Key*> held;

  const auto deadline = std::chrono::steady_clock::now() + options.ack_timeout;
  std::string failure = "the running instance did not answer";
  std::string refused;  // why a place could not be used, for the failure message
  for (int attempt = 1;; ++attempt) {
    bool taken_elsewhere = false;
    for (const Key& key : keys) {
      const LockTry lock = take_lock(key, options);
      if (lock.refused()) {
        refused = system_failure("lock " + key.lock_name, lock.error);
        continue;  // this place refuses locks: the next one serves
      }
      if (!lock.ours()) {
        taken_elsewhere = true;
        break;
      }
      locks.push_back(lock.fd);
      held.push_back(&key);
    }
    if (!taken_elsewhere) break;
    // Another launcher holds this data folder: ours go, so that it never waits on us.
    for (int fd : locks) close_fd(fd);
    locks.clear();
    held.clear();
    HandOver result = HandOver::NobodyListening;
    HandedOver done;
    for (const Key& key : keys) {
      std::string reason;
      const HandOver at_key =
          hand_over(key.dir_fd, key.socket_name, request, options.expected_uid, deadline, reason, done);
      if (at_key == HandOver::Done) return done;
      if (at_key == HandOver::Failed && result != HandOver::Failed) {
        result = HandOver::Failed;
        failure = reason;
      }
    }
    if (result == HandOver::Failed || std::chrono::steady_clock::now() >= deadline) return GuardFailure{failure};
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10 * attempt, 100)));
  }
  if (held.empty()) return GuardFailure{"no place for the instance lock: " + refused};

  InstanceGuardAccess::display(*server) = request.display;
  int& poll_fd = InstanceGuardAccess::poll_fd(*server);
  poll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (poll_fd < 0) return GuardFailure{system_failure("epoll_create1", errno)};
  bool listening = false;
  for (const Key* key : held) {
    auto listened = listen_at(*key, options);
    if (auto* reason = std::get_if<std::string>(&listened)) {
      refused = *reason;
      continue;  // this place holds no sockets (FUSE, CIFS, sshfs): the next one serves
    }
    const int fd = std::get<int>(listened);
    InstanceGuardAccess::add_listener(*server, fd, key->dir_fd, key->socket_name);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(poll_fd, EPOLL_CTL_ADD, fd, &event) != 0) return GuardFailure{system_failure("epoll_ctl", errno)};
    listening = true;
  }
  if (!listening) return GuardFailure{refused};
  return server;
}

}  // namespace qm::desktop
