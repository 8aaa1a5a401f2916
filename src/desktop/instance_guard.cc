#include "desktop/instance_guard.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include "digest/digest.h"
#include "ids/ids.h"
#include "json/json.h"

namespace qm::desktop {

struct InstanceGuardAccess {
  static std::unique_ptr<InstanceServer> make(int fd, const InstanceGuardOptions& options) {
    return std::unique_ptr<InstanceServer>(new InstanceServer(fd, options));
  }
};

namespace {

constexpr std::string_view kAck = "ok\n";
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
constexpr int kAttempts = 5;

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// The two forms of strerror_r: the GNU one returns the text (in `buffer` or static), the
// POSIX one fills `buffer` and returns 0.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_text(int status, const char* buffer) {
  return status == 0 ? buffer : "unknown error";
}

// "<call>: <the system's text for err>". strerror_r, not strerror: strerror may write its text
// into one buffer shared by every thread of the program.
std::string system_failure(std::string_view call, int err) {
  char buffer[256] = {};
  std::string text(call);
  text += ": ";
  text += strerror_text(::strerror_r(err, buffer, sizeof buffer), buffer);
  return text;
}

socklen_t abstract_address(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Leading NUL: the abstract namespace. Names are short (about 40 bytes); cut, never overflow.
  std::size_t len = std::min(name.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, name.data(), len);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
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

HandOver hand_over(const std::string& name, const SecondStart& request, const InstanceGuardOptions& options,
                   std::string& failure) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    failure = system_failure("socket", errno);
    return HandOver::Failed;
  }
  auto deadline = std::chrono::steady_clock::now() + options.ack_timeout;
  sockaddr_un addr;
  socklen_t len = abstract_address(name, addr);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  if (rc != 0 && errno == EAGAIN) {
    // Unix sockets report a full backlog as EAGAIN: the holder is alive but slow.
    while (rc != 0 && errno == EAGAIN && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    }
  }
  if (rc != 0) {
    int err = errno;
    close_fd(fd);
    if (err == ECONNREFUSED || err == ENOENT) return HandOver::NobodyListening;
    failure = system_failure("connect", err);
    return HandOver::Failed;
  }
  if (!peer_uid_is(fd, options.expected_uid)) {
    close_fd(fd);
    failure = "the instance lock is held by another user's process";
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

}  // namespace

std::string instance_socket_name(uid_t uid, std::string_view app_id, const platform::Path& data_dir) {
  std::string key(app_id);
  key += '\0';
  key += data_dir.string();
  std::string digest = hex_lower(sha256(key));
  return "quelmoria-" + std::to_string(uid) + "-" + digest.substr(0, 16);
}

InstanceServer::~InstanceServer() { close_fd(fd_); }

std::optional<SecondStart> InstanceServer::accept_one() {
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<SecondStart> request;
  if (peer_uid_is(fd, options_.expected_uid)) {
    auto deadline = std::chrono::steady_clock::now() + options_.request_timeout;
    std::optional<std::string> text = read_until_eof(fd, kMaxRequestBytes, deadline);
    if (text) request = decode_request(*text);
    if (request && !send_all(fd, kAck, deadline)) request.reset();
  }
  close_fd(fd);
  return request;
}

GuardOutcome acquire_single_instance(const std::string& socket_name, const SecondStart& request,
                                     const InstanceGuardOptions& options) {
  std::string failure = "the instance lock could not be taken";
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return GuardFailure{system_failure("socket", errno)};
    sockaddr_un addr;
    socklen_t len = abstract_address(socket_name, addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (::listen(fd, 16) != 0) {
        int err = errno;
        close_fd(fd);
        return GuardFailure{system_failure("listen", err)};
      }
      return InstanceGuardAccess::make(fd, options);
    }
    int err = errno;
    close_fd(fd);
    if (err != EADDRINUSE) return GuardFailure{system_failure("bind", err)};
    switch (hand_over(socket_name, request, options, failure)) {
      case HandOver::Done: return HandedOver{};
      case HandOver::Failed: return GuardFailure{failure};
      case HandOver::NobodyListening:
        // The holder ended between our bind and our connect: the name is free again.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * (attempt + 1)));
        break;
    }
  }
  return GuardFailure{failure};
}

}  // namespace qm::desktop
