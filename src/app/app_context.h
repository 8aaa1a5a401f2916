// The application's configuration, fixed at build time: the package, the one window "main",
// the page's content security policy, the packed page and the self-update settings.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "desktop/app.h"

namespace qm::shell {

inline constexpr std::string_view kProductName = "QUELMORIA";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kUpdateEndpointPath =
    "/api/v1/launcher/update?target={{target}}&arch={{arch}}&current_version={{current_version}}";

struct AppContext {
  std::string app_id;
  std::string version;
  // The window, the policy and the packed page; the data
  // folder is filled in by the start-up.
  desktop::AppConfig desktop;
  std::string update_endpoint;    // the service base URL + kUpdateEndpointPath
  std::string update_public_key;  // the update-signing key setting
};

AppContext build_app_context();

// Runs `work` on a thread of its own with a stack of `stack_bytes` and waits for it. False
// when the thread cannot be created (`work` did not run).
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace qm::shell
