// A program that returns from main while statistics events are in flight, as the launcher
// does when it is closed right after a download starts. The telemetry tests run it many
// times: it must end with status 0, never with a crash in a library torn down under a
// sending thread.
//
//   telemetry_exit_probe <port>   (a loopback HTTPS origin that accepts and never answers)
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "net/net.h"
#include "telemetry/telemetry.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: telemetry_exit_probe <port>\n");
    return 2;
  }
  const std::string origin = std::string("https://127.0.0.1:") + argv[1];
  qm::HttpClientOptions options;
  options.user_agent = qm::user_agent_for_version("0.0.0");
  auto transport = qm::make_http_transport(origin, options);
  if (!transport.ok()) {
    std::fprintf(stderr, "%s\n", transport.error().message.c_str());
    return 3;
  }
  for (int i = 0; i < 40; ++i) {
    qm::send_telemetry(origin, transport.value(), qm::kTelemetryDownloadStarted, "jeu", "R1", std::nullopt,
                       std::nullopt);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return 0;
}
