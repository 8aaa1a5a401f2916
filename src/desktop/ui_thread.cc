/*
 * Moves a callable to the heap and queues it as a one-shot source on GLib's default main context,
 * which frees it afterwards.
 */
#include "desktop/ui_thread.h"

#include <glib.h>

namespace qm::desktop {

void post_to_ui_thread(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  GSource* source = g_idle_source_new();
  // Idle sources otherwise get a lower priority and would wait behind default-priority events.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          // Nothing may unwind through GLib's C frames.
        }
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace qm::desktop
