// Hands work to the UI thread.
//
// Always queued on the default main context as an idle source, never run in place: GLib's
// own "invoke" runs the function on the calling thread whenever that thread can acquire the
// context, which before the loop starts would mean GTK called from a worker. Sources of one
// priority run in the order they were added, so work posted from one thread keeps its order.
#pragma once

#include <functional>

namespace qm::desktop {

void post_to_ui_thread(std::function<void()> work);

}  // namespace qm::desktop
