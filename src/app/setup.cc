/*
 * Small start-up helpers that share no state among themselves: some turn environment values or the
 * file system into settings, others read the engine under its lock. The process tuning first looks
 * for a render node and then changes the environment. The two engine readers hold the lock just
 * for their own look, so an answer can be out of date once they return.
 */
#include "app/setup.h"

#include <malloc.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

namespace qm::shell {

std::optional<platform::Path> resolve_data_dir(std::string_view app_id, const char* xdg_data_home, const char* home) {
  // A relative XDG_DATA_HOME is invalid by the XDG rules and would depend on the working folder.
  if (xdg_data_home != nullptr && xdg_data_home[0] == '/') return platform::Path(xdg_data_home) / app_id;
  // An empty HOME fails this test too, its first character being the terminator.
  if (home != nullptr && home[0] == '/') return platform::Path(home) / ".local" / "share" / app_id;
  return std::nullopt;
}

HttpClientOptions http_client_options(std::string_view version, std::string_view extra_ca_file) {
  HttpClientOptions options;
  options.user_agent = user_agent_for_version(version);
  options.connect_timeout = std::chrono::seconds(15);
  if (!extra_ca_file.empty()) options.ca_file = std::string(extra_ca_file);
  return options;
}

bool has_gpu_render_node(const platform::Path& dri_dir) {
  std::error_code error;
  // A missing or unreadable folder sets error instead of throwing; the loop then ends and the
  // answer is false.
  for (std::filesystem::directory_iterator it(dri_dir, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// Runs before any other thread exists (setup.h), the only time these calls are safe.
void tune_process_for_desktop() {
  if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") == nullptr &&  // NOLINT(concurrency-mt-unsafe): no thread yet
      !has_gpu_render_node())
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);  // NOLINT(concurrency-mt-unsafe): no thread yet
  ::mallopt(M_ARENA_MAX, 2);                              // NOLINT(concurrency-mt-unsafe): no thread yet
}

std::optional<platform::Path> executable_path() {
  std::array<char, 4096> buffer{};
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  // readlink neither adds a terminator nor reports a cut path, so a length that fills all 4095
  // bytes offered counts as cut.
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size() - 1) return std::nullopt;
  return platform::Path(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

updater::InstallBlock install_block(Engine& engine) {
  EngineLock lock = engine.lock();
  if (lock->moving) return updater::InstallBlock::TasksActive;
  for (const Task& task : lock->tasks) {
    if (task.phase == "queued" || task.phase == "downloading" || task.phase == "verifying" ||
        task.phase == "installing") {
      return updater::InstallBlock::TasksActive;
    }
  }
  if (!lock->running.empty()) return updater::InstallBlock::GameRunning;
  return updater::InstallBlock::None;
}

images::ImageSourceLookup image_source_lookup(EngineHandle engine) {
  // The lock is taken on each call, not when the look-up is made, so a catalog loaded later is
  // seen.
  return [engine = std::move(engine)](std::string_view id) -> std::optional<std::string> {
    EngineLock lock = engine->lock();
    if (!lock->catalog) return std::nullopt;
    auto found = lock->catalog->images.find(id);
    if (found == lock->catalog->images.end()) return std::nullopt;
    // The string is copied into the result before the lock is released.
    return found->second;
  };
}

}  // namespace qm::shell
