// Writes the window state off the UI thread, so that a slow or stuck disk never freezes the
// window (a drag saves many times).
//
// `save` only hands the state over and returns. One writer thread of the saver's own writes
// the newest state handed over: states handed over while a write runs replace each other,
// and only the last one is written after it, so an older state never lands after a newer
// one. A failed write is logged ("enregistrement de l'état de la fenêtre : ..."), and the next
// state is tried as usual. The file itself is replaced atomically (save_window_state), so a
// crash or a power loss mid-write leaves the previous state or the new one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "desktop/window_state.h"

namespace qm::desktop {

class WindowStateSaver {
 public:
  using Writer = std::function<IoStatus(const WindowState&)>;
  // `writer` runs on the saver's thread, one call at a time (started on the first `save`).
  explicit WindowStateSaver(Writer writer);
  // Waits for the state handed over last, at most kFlushOnDestroy; a write still stuck then
  // is left to finish on its own, and nothing is written after it.
  ~WindowStateSaver();
  WindowStateSaver(const WindowStateSaver&) = delete;
  WindowStateSaver& operator=(const WindowStateSaver&) = delete;

  static constexpr std::chrono::milliseconds kFlushOnDestroy{2000};

  // Any thread; returns at once.
  void save(const WindowState& state);
  // Waits until the last state handed over has been written (or has failed), at most
  // `limit`; false when the time ran out first.
  bool flush(std::chrono::milliseconds limit);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace qm::desktop
