// A program that returns from main while statistics events are in flight, as the launcher
// does when it is closed right after a download starts. The telemetry tests run it: it must
// end with status 0, never with a crash in a library torn down under a sending thread.
//
//   telemetry_exit_probe <port>   (a loopback HTTPS origin that accepts and never answers)
//
// Whether a crash shows depends on timing, so the probe also checks the cause directly: an
// exit handler registered before anything starts OpenSSL runs after every handler OpenSSL
// might register, and finds the library still standing - as a thread still running at that
// moment would need it. Otherwise it ends with status 4.
#include <openssl/crypto.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "digest/digest.h"
#include "net/net.h"
#include "telemetry/telemetry.h"

namespace {

void openssl_must_still_stand() {
  if (OPENSSL_init_crypto(0, nullptr) != 1) {
    static const char kMessage[] = "OpenSSL was torn down at exit\n";
    (void)!::write(2, kMessage, sizeof kMessage - 1);
    ::_exit(4);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: telemetry_exit_probe <port>\n");
    return 2;
  }
  std::atexit(openssl_must_still_stand);  // first: it must run after OpenSSL's handlers
  const std::string origin = std::string("https://127.0.0.1:") + argv[1];
  qm::HttpClientOptions options;
  options.user_agent = qm::user_agent_for_version("0.0.0");
  auto transport = qm::make_http_transport(origin, options);
  if (!transport.ok()) {
    std::fprintf(stderr, "%s\n", transport.error().message.c_str());
    return 3;
  }
  (void)qm::sha256("both users of the library have started it");
  for (int i = 0; i < 40; ++i) {
    qm::send_telemetry(origin, transport.value(), qm::kTelemetryDownloadStarted, "jeu", "R1", std::nullopt,
                       std::nullopt);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return 0;
}
