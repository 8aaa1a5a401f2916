#include "desktop/instance_guard.h"

#include <fcntl.h>
#include <poll.h>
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
  static int& dir_fd(InstanceServer& server) { return server.dir_fd_; }
  static int& lock_fd(InstanceServer& server) { return server.lock_fd_; }
  static int& listen_fd(InstanceServer& server) { return server.listen_fd_; }
  static std::string& socket_name(InstanceServer& server) { return server.socket_name_; }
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
  return json_to_string(json_object({{"args", std::move(args)}, {"cwd", JsonValue::string(request.cwd)}}));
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
  for (const JsonValue& a : args->as_array()) {
    if (!a.is_string()) return std::nullopt;
    request.args.emplace_back(a.as_string());
  }
  return request;
}

enum class HandOver { Done, NobodyListening, Failed };

HandOver hand_over(int dir_fd, std::string_view socket_name, const SecondStart& request, uid_t expected_uid,
                   std::chrono::steady_clock::time_point deadline, std::string& failure) {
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
    // No socket yet (the holder is setting up), or a stale one (the holder is ending).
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
  std::optional<std::string> answer = sent ? read_until_eof(fd, 64, deadline) : std::nullopt;
  close_fd(fd);
  if (!answer || *answer != kAck) {
    failure = "the running instance did not acknowledge the start";
    return HandOver::Failed;
  }
  return HandOver::Done;
}

// Where the guard's two files live: an open folder and the names inside it.
struct Place {
  int dir_fd = -1;
  std::string lock_name;
  std::string socket_name;
};

Place named_by_identity(int dir_fd, const struct stat& data) {
  const std::string stem = runtime_guard_stem(data.st_dev, data.st_ino);
  return Place{dir_fd, stem + std::string(kInstanceLockName), stem + std::string(kInstanceSocketName)};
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

std::variant<Place, GuardFailure> find_place(const platform::Path& data_dir, const InstanceGuardOptions& options) {
  // Made 0700 whatever the umask: the usual place of the guard. A failure shows at the open.
  const std::string not_made = create_private_folders(data_dir);
  int data_fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (data_fd < 0) {
    return GuardFailure{not_made.empty() ? system_failure("open " + data_dir.string(), errno) : not_made};
  }
  struct stat data {};
  if (::fstat(data_fd, &data) != 0) {
    int err = errno;
    close_fd(data_fd);
    return GuardFailure{system_failure("fstat", err)};
  }
  if (is_owned_and_closed_to_writers(data)) {
    return Place{data_fd, std::string(kInstanceLockName), std::string(kInstanceSocketName)};
  }
  // The data folder is shared for writing (made so by an earlier version under a umask of
  // 002, say): a private folder elsewhere, where the names follow the data folder's identity.
  if (int run_fd = open_runtime_dir(options.runtime_dir); run_fd >= 0) {
    close_fd(data_fd);
    return named_by_identity(run_fd, data);
  }
  // No private runtime folder (unset, or /tmp itself: su, sudo -u, startx without a session
  // manager): a folder of our own in /tmp, found again by every start from the user id.
  auto shared = open_shared_tmp_folder(options.shared_tmp_dir);
  if (const int* tmp_fd = std::get_if<int>(&shared)) {
    close_fd(data_fd);
    return named_by_identity(*tmp_fd, data);
  }
  // Another user took that name first. Names in our own data folder are ours to make: a
  // private folder there, which nobody else can enter, holds the guard.
  if (data.st_uid == ::getuid()) {
    auto inside = open_private_subfolder(data_fd, std::string(kGuardFolderName));
    if (const int* guard_fd = std::get_if<int>(&inside)) {
      close_fd(data_fd);
      return Place{*guard_fd, std::string(kInstanceLockName), std::string(kInstanceSocketName)};
    }
  }
  close_fd(data_fd);
  return GuardFailure{"no private folder for the instance lock: " + data_dir.string() +
                      " is writable by other users, XDG_RUNTIME_DIR is not a private folder and " +
                      std::get<std::string>(shared)};
}

}  // namespace

std::string runtime_guard_stem(dev_t device, ino_t inode) {
  char text[64];
  std::snprintf(text, sizeof text, "quelmoria-%llx-%llx", static_cast<unsigned long long>(device),
                static_cast<unsigned long long>(inode));
  return text;
}

InstanceServer::~InstanceServer() {
  // The socket goes first, while the lock still says it is ours to remove.
  if (listen_fd_ >= 0) ::unlinkat(dir_fd_, socket_name_.c_str(), 0);
  close_fd(listen_fd_);
  close_fd(lock_fd_);
  close_fd(dir_fd_);
}

namespace {

// One connection's exchange, on its own thread.
void serve_client(int fd, const InstanceGuardOptions& options, const std::function<void(SecondStart)>& deliver) {
  std::optional<SecondStart> request;
  if (peer_uid_is(fd, options.expected_uid)) {
    auto deadline = std::chrono::steady_clock::now() + options.request_timeout;
    std::optional<std::string> text = read_until_eof(fd, kMaxRequestBytes, deadline);
    if (text) request = decode_request(*text);
    if (request && !send_all(fd, kAck, deadline)) request.reset();
  }
  close_fd(fd);
  if (request) deliver(std::move(*request));
}

}  // namespace

void InstanceServer::serve_pending(const std::function<void(SecondStart)>& deliver) {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // none left (or none can be taken now: the next readiness retries)
    if (readers_->fetch_add(1) >= options_.max_readers) {
      readers_->fetch_sub(1);
      close_fd(fd);
      continue;
    }
    try {
      std::thread([fd, options = options_, deliver, readers = readers_] {
        serve_client(fd, options, deliver);
        readers->fetch_sub(1);
      }).detach();
    } catch (...) {
      // No thread to read it: the peer is closed unanswered and may start again.
      readers_->fetch_sub(1);
      close_fd(fd);
    }
  }
}

GuardOutcome acquire_single_instance(const platform::Path& data_dir, const SecondStart& request,
                                     const InstanceGuardOptions& options) {
  std::variant<Place, GuardFailure> found = find_place(data_dir, options);
  if (auto* failure = std::get_if<GuardFailure>(&found)) return std::move(*failure);
  auto server = InstanceGuardAccess::make(options);
  Place& place = std::get<Place>(found);
  InstanceGuardAccess::dir_fd(*server) = place.dir_fd;  // closed with the server from here on
  InstanceGuardAccess::socket_name(*server) = place.socket_name;
  int& lock_fd = InstanceGuardAccess::lock_fd(*server);
  lock_fd =
      ::openat(place.dir_fd, place.lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (lock_fd < 0) return GuardFailure{system_failure("open " + place.lock_name, errno)};
  const auto deadline = std::chrono::steady_clock::now() + options.ack_timeout;
  std::string failure = "the running instance did not answer";
  for (int attempt = 1;; ++attempt) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return GuardFailure{system_failure("flock", errno)};
    switch (hand_over(place.dir_fd, place.socket_name, request, options.expected_uid, deadline, failure)) {
      case HandOver::Done: return HandedOver{};
      case HandOver::Failed: return GuardFailure{failure};
      case HandOver::NobodyListening:
        if (std::chrono::steady_clock::now() >= deadline) return GuardFailure{failure};
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10 * attempt, 100)));
        break;
    }
  }

  // The lock is ours: a socket file left by a holder that crashed is stale.
  if (::unlinkat(place.dir_fd, place.socket_name.c_str(), 0) != 0 && errno != ENOENT) {
    return GuardFailure{system_failure("unlink " + place.socket_name, errno)};
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return GuardFailure{system_failure("socket", errno)};
  sockaddr_un addr;
  socklen_t len = address_in(place.dir_fd, place.socket_name, addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    close_fd(fd);
    return GuardFailure{system_failure("bind", err)};
  }
  InstanceGuardAccess::listen_fd(*server) = fd;
  return server;
}

}  // namespace qm::desktop
