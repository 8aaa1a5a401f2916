// qm_desktop_smoke: opens the window on the packed page and echoes every command, for trying
// the desktop layer by hand. "placeholder_hello" also sends the page three events.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/app.h"
#include "desktop/page_policy.h"
#include "qm_page_assets.h"  // generated

int main(int argc, char** argv) {
  using namespace qm::desktop;
  AppConfig config;
  config.app_id = "org.quelmoria.desktop-smoke";
  const char* data_home = std::getenv("XDG_DATA_HOME");  // NOLINT(concurrency-mt-unsafe): no thread yet
  const char* home = std::getenv("HOME");                // NOLINT(concurrency-mt-unsafe): no thread yet
  qm::platform::Path base = data_home != nullptr && data_home[0] == '/' ? qm::platform::Path(data_home)
                            : home != nullptr                           ? qm::platform::Path(home) / ".local" / "share"
                                                                        : qm::platform::Path("/tmp");
  config.data_dir = base / config.app_id;
  config.page = page_assets();
  config.content_security_policy = std::string(kPagePolicy);
  config.console_to_stderr = true;
  config.developer_tools = true;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--automation") config.automation = true;

  DesktopApp::Created created = DesktopApp::create(config, argc, argv);
  if (std::holds_alternative<DesktopApp::SecondInstance>(created)) return 0;
  if (auto* failure = std::get_if<DesktopApp::Failure>(&created)) {
    std::fprintf(stderr, "qm_desktop_smoke: %s\n", failure->message.c_str());
    return 1;
  }
  DesktopApp& app = *std::get<std::unique_ptr<DesktopApp>>(created);
  app.set_command_handler([&app](std::string command, nlohmann::json args, const CommandResponder& responder) {
    std::fprintf(stderr, "command %s %s\n", command.c_str(), args.dump().c_str());
    if (command == "placeholder_hello")
      for (int i = 1; i <= 3; ++i) app.emit("placeholder-ping", {{"n", i}});
    // Answered from a job thread, as the program's commands are.
    app.jobs().submit([responder, command = std::move(command), args = std::move(args)] {
      responder.resolve({{"cmd", command}, {"args", args}});
    });
  });
  int status = app.run();
  exit_process(status, nullptr);
}
