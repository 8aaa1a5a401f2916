#include "desktop/window_state_saver.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "log/log.h"

namespace qm::desktop {

// Shared by the saver and its thread: a thread left behind by a stuck write keeps it alive.
struct WindowStateSaver::Shared {
  Writer writer;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<WindowState> pending;
  bool writing = false;
  bool stopping = false;
  bool started = false;
};

namespace {

void write_loop(const std::shared_ptr<WindowStateSaver::Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->changed.wait(lock, [&] { return shared->pending.has_value() || shared->stopping; });
    if (shared->stopping) return;
    WindowState state = *shared->pending;
    shared->pending.reset();
    shared->writing = true;
    lock.unlock();
    IoStatus written = IoError::with_text(IoErrorKind::Other, "exception");
    try {
      written = shared->writer(state);
    } catch (...) {
      // Nothing may end this thread (the process would end with it); the failure is logged.
    }
    if (!written.ok()) {
      // The next start opens the window where it was before this change: worth a line only.
      log::warn(kWindowLogTarget,
                core_error_from_io("enregistrement de l'état de la fenêtre", written.error()).message);
    }
    lock.lock();
    shared->writing = false;
    shared->changed.notify_all();
  }
}

}  // namespace

WindowStateSaver::WindowStateSaver(Writer writer) : shared_(std::make_shared<Shared>()) {
  shared_->writer = std::move(writer);
}

WindowStateSaver::~WindowStateSaver() {
  (void)flush(kFlushOnDestroy);  // a stuck disk costs the last state, never the exit
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  shared_->changed.notify_all();
}

void WindowStateSaver::save(const WindowState& state) {
  std::lock_guard lock(shared_->mutex);
  shared_->pending = state;
  if (!shared_->started) {
    shared_->started = true;
    // Detached: the thread owns its share of the state, and a write stuck on a dead disk
    // must not hold the program's exit.
    std::thread([shared = shared_] { write_loop(shared); }).detach();
  }
  shared_->changed.notify_all();
}

bool WindowStateSaver::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] { return !shared_->pending && !shared_->writing; });
}

}  // namespace qm::desktop
