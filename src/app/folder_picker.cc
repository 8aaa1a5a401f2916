/*
 * Opens GTK's native folder chooser and returns without waiting; the answer comes through its
 * response signal. The callback waits on the heap meanwhile, and the response handler takes it
 * over, runs it and frees it.
 */
#include "app/folder_picker.h"

#include <cstdlib>
#include <memory>

#include <gtk/gtk.h>

namespace qm::shell {
namespace {

using Done = std::function<void(std::optional<platform::Path>)>;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  std::optional<platform::Path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // GTK returns null when the choice has no local file name, so even an accepted dialog can
    // report no folder; otherwise the string is ours to free.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = platform::Path(name);
      g_free(name);
    }
  }
  // Drops the reference we got when the dialog was created.
  g_object_unref(dialog);
  (*done)(std::move(chosen));
}

}  // namespace

void show_folder_picker(GtkWindow* parent, const std::string& title,
                        std::function<void(std::optional<platform::Path>)> done) {
#ifdef QM_TEST_BUILD
  // Test builds: the end-to-end tests cannot click in the desktop's chooser, so they name the
  // folder it would return.
  if (const char* folder = std::getenv("QM_TEST_CHOSEN_FOLDER"); folder != nullptr && folder[0] != '\0') {
    done(platform::Path(folder));
    return;
  }
#endif
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  if (dialog == nullptr) {
    done(std::nullopt);
    return;
  }
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Done(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace qm::shell
