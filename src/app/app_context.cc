#include "app/app_context.h"

#include <pthread.h>

#include "app/app_icon.h"
#include "build_config.h"
#include "commands/job_lanes.h"
#include "desktop/page_policy.h"
#include "qm_page_assets.h"  // generated from the built page

namespace qm::shell {

AppContext build_app_context() {
  AppContext context;
  context.app_id = std::string(build::kAppId);
  context.version = std::string(build::kVersion);
  desktop::AppConfig& app = context.desktop;
  app.app_id = context.app_id;
  app.window.label = std::string(kMainWindow);
  app.window.title = std::string(kProductName);
  app.window.start_path = "/index.html";
  // The loader takes any format it knows (the SVG loader draws the mark); the theme's icon by
  // the application's id is the fallback.
  app.window.icon_png = std::string(kAppIconSvg);
  app.window.icon_name = context.app_id;
  app.page = desktop::page_assets();
  // The layer adds the packed scripts' digests to "script-src" when it serves the document.
  app.content_security_policy = std::string(desktop::kPagePolicy);
  // Commands and image requests run on the pool, each in its lane (commands/job_lanes.h).
  app.job_threads = shell::kJobThreads;
  app.job_lane_limits = shell::job_lane_limits();
  context.update_endpoint = std::string(build::kServiceBase);
  while (!context.update_endpoint.empty() && context.update_endpoint.back() == '/') context.update_endpoint.pop_back();
  context.update_endpoint += kUpdateEndpointPath;
  context.update_public_key = std::string(build::kUpdatePublicKey);
  return context;
}

namespace {

void* thread_body(void* data) {
  (*static_cast<const std::function<void()>*>(data))();
  return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_t thread;
  const bool started =
      pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
      pthread_create(&thread, &attributes, &thread_body, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attributes);
  if (started) pthread_join(thread, nullptr);
  return started;
}

}  // namespace qm::shell
