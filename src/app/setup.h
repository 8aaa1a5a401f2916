// The pieces of the program's set-up that do not need a window: where the data folder is,
// the HTTP client's settings, the engine's configuration and the self-update's busy test.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "images/image_scheme.h"
#include "net/net.h"
#include "platform/platform.h"
#include "update/updater.h"

namespace qm::shell {

// The per-user data folder: $XDG_DATA_HOME (when absolute) or $HOME/.local/share, joined with
// the application id. None when neither gives an absolute folder.
std::optional<platform::Path> resolve_data_dir(std::string_view app_id, const char* xdg_data_home, const char* home);

// The settings of the launcher's HTTP client: its user agent, a 15 s connection time-out,
// TCP keep-alive, and the extra CA of a demo or test build (empty: the system's only).
HttpClientOptions http_client_options(std::string_view version, std::string_view extra_ca_file);

// Whether the machine has a GPU WebKit could composite with: a DRM render node
// ("renderD*") in `dri_dir`.
bool has_gpu_render_node(const platform::Path& dri_dir = "/dev/dri");

// Settings of the process made before any thread or library starts:
// - without a GPU render node, and unless the environment already decides it, WebKit's
//   compositing mode is turned off (WEBKIT_DISABLE_COMPOSITING_MODE=1): composited in software
//   it only costs memory (some 90 MB across the web process) and start time;
// - the C library keeps at most two malloc arenas: the engine, the job pool, GTK and WebKit
//   make dozens of threads, each of which would otherwise keep an arena of its own.
void tune_process_for_desktop();

// The running program's file, from /proc/self/exe; none when it cannot be read.
std::optional<platform::Path> executable_path();

// Why a self-update must wait, read under the engine lock: "tasks_active" while a task is
// queued, downloading, verifying or installing (a paused one does not count) or the library
// is moving; else "game_running" while a game runs.
updater::InstallBlock install_block(Engine& engine);

// The image scheme's look-up of an image id in the loaded catalog, under the engine lock.
images::ImageSourceLookup image_source_lookup(EngineHandle engine);

}  // namespace qm::shell
