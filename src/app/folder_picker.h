// The library folder picker: the desktop's own folder chooser (GtkFileChooserNative, which
// goes through the desktop portal when there is one).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"

// GTK's own forward declaration, word for word, so that includers need no GTK header.
typedef struct _GtkWindow GtkWindow;  // NOLINT(bugprone-reserved-identifier): GTK's own tag

namespace qm::shell {

// UI thread. Shows the chooser for folders only, over `parent` (may be null); `done` runs
// once, on the UI thread, with the chosen folder, or none when the user cancelled or the
// chooser could not be shown. Several choosers may be open at once.
void show_folder_picker(GtkWindow* parent, const std::string& title,
                        std::function<void(std::optional<platform::Path>)> done);

}  // namespace qm::shell
