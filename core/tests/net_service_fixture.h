// Runs the loopback HTTPS test service (testing/service/server.py) for the transport's tests.
//
// One service per test process, started on first use and stopped (SIGTERM, then waited for)
// when the process exits; the service also stops by itself if this process dies. Each test
// resets the service's records and scripted faults through its control endpoints.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.h"
#include "net/net.h"
#include "support/test_support.h"

extern char** environ;

namespace qm::testing {

// The bytes the service's pattern endpoints send: position modulo 251, so that a shifted or
// repeated run never matches.
inline std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

inline std::filesystem::path source_dir() {
  if (const char* dir = std::getenv("QM_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// The value of a header of a request the service recorded (ASCII case ignored), or none.
inline std::optional<std::string> recorded_header(const JsonValue& request, std::string_view name) {
  const JsonValue* headers = json_get(request, "headers");
  if (headers == nullptr || !headers->is_array()) return std::nullopt;
  HttpHeaders list;
  for (const auto& pair : headers->as_array()) {
    list.push_back({std::string(pair.as_array().at(0).as_string()), std::string(pair.as_array().at(1).as_string())});
  }
  const HttpHeader* found = find_header(list, name);
  if (found == nullptr) return std::nullopt;
  return found->value;
}

class LoopbackService {
 public:
  // The running service, or nullptr (with the reason in `failure`) when it could not start.
  static LoopbackService* instance(std::string* failure) {
    static std::string start_failure;
    static std::unique_ptr<LoopbackService> service = launch(std::nullopt, &start_failure);
    if (!service && failure != nullptr) *failure = start_failure;
    return service.get();
  }

  // A service of its own that serves the files of `root` (see testing/service/README.md),
  // stopped when the object goes; nullptr with the reason in `failure` when it cannot start.
  static std::unique_ptr<LoopbackService> launch(std::optional<std::filesystem::path> root, std::string* failure) {
    auto s = std::unique_ptr<LoopbackService>(new LoopbackService());
    s->root_ = std::move(root);
    std::string why = s->start();
    if (why.empty()) return s;
    if (failure != nullptr) *failure = why;
    return nullptr;
  }

  ~LoopbackService() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
  }

  const std::string& origin() const { return origin_; }
  const std::string& ca_file() const { return ca_file_; }
  std::uint16_t port() const { return port_; }

 private:
  LoopbackService() = default;

  // Spawns the service and reads its "ready port=<n> ca=<path>" line; "" on success.
  std::string start() {
    const std::string script = (source_dir() / "testing" / "service" / "server.py").string();
    const std::string certs = (dir_.path() / "certs").string();
    std::vector<std::string> args = {"python3", script, "--cert-dir", certs, "--port", "0", "--max-lifetime", "300"};
    if (root_) {
      args.push_back("--root");
      args.push_back(root_->string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
    if (rc != 0) {
      pid_ = -1;
      return "cannot start python3";
    }

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "service did not start in time";
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(out_fd_, buffer, sizeof buffer);
      if (n <= 0) return "service exited before it was ready";
      line.append(buffer, static_cast<std::size_t>(n));
    }
    line.resize(line.find('\n'));
    const auto port_at = line.find("port=");
    const auto ca_at = line.find(" ca=");
    if (line.rfind("ready ", 0) != 0 || port_at == std::string::npos || ca_at == std::string::npos) {
      return "unexpected first line: " + line;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(port_at + 5, ca_at - port_at - 5)));
    ca_file_ = line.substr(ca_at + 4);
    origin_ = "https://127.0.0.1:" + std::to_string(port_);
    return "";
  }

  TempDir dir_;
  std::optional<std::filesystem::path> root_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string origin_;
  std::string ca_file_;
};

// Base of the tests that talk to the service: a transport trusting the test CA, a short idle
// limit, and helpers over the control endpoints.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    service_ = LoopbackService::instance(&failure);
    ASSERT_NE(service_, nullptr) << "loopback service: " << failure;
    transport_ = make_transport(options());
    ASSERT_NE(transport_, nullptr);
    auto reset = transport_->post_json(url("/__control/reset"), "");
    ASSERT_TRUE(reset.ok()) << reset.error().message;
    ASSERT_EQ(reset.value(), 204);
  }

  HttpClientOptions options() const {
    HttpClientOptions o;
    o.user_agent = user_agent_for_version("0.0.0-test");
    o.ca_file = service_->ca_file();
    o.idle_timeout = std::chrono::milliseconds(1000);
    return o;
  }

  HttpTransportHandle make_transport(HttpClientOptions o) const {
    auto made = make_http_transport(service_->origin(), std::move(o));
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
    return made.ok() ? made.value() : nullptr;
  }

  std::string url(std::string_view path) const { return service_->origin() + std::string(path); }

  // Scripts faults for a path: a JSON array of fault objects (see testing/service/faults.py).
  void script(std::string_view path, std::string_view faults_json, bool repeat = false) {
    std::string body = "{\"path\":\"" + std::string(path) + "\",\"faults\":" + std::string(faults_json) +
                       ",\"repeat\":" + (repeat ? "true" : "false") + "}";
    auto posted = transport_->post_json(url("/__control/script"), body);
    ASSERT_TRUE(posted.ok() && posted.value() == 204) << body;
  }

  // Every request the service received since the reset, in order.
  std::vector<JsonValue> recorded(std::string_view control = "/__control/requests") {
    auto response = transport_->get(url(control), std::nullopt, 64u << 20);
    EXPECT_TRUE(response.ok());
    if (!response.ok()) return {};
    auto parsed = parse_json(response.value().body);
    EXPECT_TRUE(std::holds_alternative<JsonValue>(parsed));
    if (!std::holds_alternative<JsonValue>(parsed)) return {};
    const JsonValue& value = std::get<JsonValue>(parsed);
    return value.is_array() ? value.as_array() : std::vector<JsonValue>{};
  }

  static std::string target_of(const JsonValue& request) {
    return std::string(json_get_str(request, "target").value_or(""));
  }

  static std::optional<std::string> header_of(const JsonValue& request, std::string_view name) {
    return recorded_header(request, name);
  }

  LoopbackService* service_ = nullptr;
  HttpTransportHandle transport_;
};

}  // namespace qm::testing
