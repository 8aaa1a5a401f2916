// The shell's state for its commands: set once by the set-up, read-only afterwards, shared by
// every thread of the shell. The engine behind `engine` guards its own state with its lock.
#pragma once

#include <memory>
#include <string>

#include "engine/engine.h"
#include "platform/platform.h"

namespace qm::shell {

struct AppState {
  std::string base_url;  // the service base URL without trailing "/"
  std::string origin;    // "https://" + host[":" port], lower case
  platform::Path data_dir;
  EngineHandle engine;
};

}  // namespace qm::shell
