/*
 * Hands a folder path or an address to the desktop's default handler through GIO. shell_open
 * rejects a target holding a NUL, then calls the installed opener, or the GIO one while the atomic
 * pointer is null. Failures come back as IoError values with French text.
 */
#include "platform/shell_open.h"

#include <gio/gio.h>

#include <atomic>
#include <memory>
#include <string>

namespace qm::platform {

namespace {

constexpr std::string_view kInvalidTarget = "cible invalide";

struct GFreeDeleter {
  void operator()(char* p) const { g_free(p); }
};
struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Takes ownership of `raw`, which may be null; its message is copied into the text before the
// GError is freed on return.
IoError launch_failure(GError* raw) {
  GErrorPtr error(raw);
  std::string text = "ouverture par le système a échoué : ";
  text += (error && error->message) ? error->message : "raison inconnue";
  return IoError::with_text(IoErrorKind::Other, std::move(text));
}

class GioShellOpener final : public ShellOpener {
 public:
  IoStatus open(std::string_view target) override {
    // Checked here too, since callers of gio_shell_opener() bypass shell_open; c_str() below would
    // otherwise cut the target at the NUL and open something else.
    if (target.find('\0') != std::string_view::npos) {
      return IoError::with_text(IoErrorKind::InvalidInput, std::string(kInvalidTarget));
    }
    const std::string text(target);
    GError* error = nullptr;
    // A folder becomes a file:// address (with its bytes escaped); an address goes as it is.
    GCharPtr uri(text.starts_with('/') ? g_filename_to_uri(text.c_str(), nullptr, &error) : g_strdup(text.c_str()));
    if (!uri) return launch_failure(error);
    // `error` is still null here, as GLib requires: a failed conversion has already returned.
    if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &error)) {
      return launch_failure(error);
    }
    return IoStatus::success();
  }
};

// Never destroyed: a detached thread may still open something while the program exits.
GioShellOpener& gio_opener() {
  static GioShellOpener* const instance = new GioShellOpener();
  return *instance;
}

// Not owned: an installed opener must outlive every call that may use it.
std::atomic<ShellOpener*> installed_opener{nullptr};

}  // namespace

ShellOpener& gio_shell_opener() { return gio_opener(); }

ShellOpener& current_shell_opener() {
  ShellOpener* opener = installed_opener.load(std::memory_order_acquire);
  return opener != nullptr ? *opener : gio_opener();
}

// The result is never null, so a test can pass it back to restore the earlier opener.
ShellOpener* set_shell_opener_for_testing(ShellOpener* opener) {
  ShellOpener* previous = installed_opener.exchange(opener, std::memory_order_acq_rel);
  return previous != nullptr ? previous : &gio_opener();
}

IoStatus shell_open(std::string_view target) {
  if (target.find('\0') != std::string_view::npos) {
    return IoError::with_text(IoErrorKind::InvalidInput, std::string(kInvalidTarget));
  }
  return current_shell_opener().open(target);
}

}  // namespace qm::platform
