// Opening a folder or an address with the desktop's default handler (the file manager for a
// folder, the browser for an address).
//
// The work goes through a process-wide `ShellOpener` so that tests can put a fake in its place;
// the default one asks GIO (g_app_info_launch_default_for_uri) and returns once the handler has
// been started, not when it has shown anything.
#pragma once

#include <string_view>

#include "error/error.h"

namespace qm::platform {

class ShellOpener {
 public:
  virtual ~ShellOpener() = default;
  // Opens `target`: an absolute folder path ("/...") or an address ("https://..."). Failure:
  // an IoError whose text says why. May be called from any thread.
  virtual IoStatus open(std::string_view target) = 0;
};

// The GIO opener, whatever is installed. A failure is IoError kind Other with the text
// "ouverture par le système a échoué : <GIO's message>".
ShellOpener& gio_shell_opener();
// The opener shell_open uses; the GIO one unless a test installed another.
ShellOpener& current_shell_opener();
// Installs `opener` (tests only); nullptr restores the GIO opener. Returns the previous one.
// Not meant to race with shell_open.
ShellOpener* set_shell_opener_for_testing(ShellOpener* opener);

// Opens `target` with the current opener. A target holding a NUL byte fails with IoError
// InvalidInput "cible invalide" before any opener is called: the handler would see only the
// text before it.
IoStatus shell_open(std::string_view target);

}  // namespace qm::platform
