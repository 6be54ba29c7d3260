#include "shell/save_dialog.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "shell/automation.hpp"
#include "shell/tasks.hpp"
#include "shell/window.hpp"

namespace shell {
namespace {

struct Pending {
    std::promise<std::optional<std::string>> answer;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            path = file;
            g_free(file);
        }
    }
    g_object_unref(dialog);
    pending->answer.set_value(std::move(path));
}

// GUI thread: builds and shows the dialog; on_response settles `pending`.
void show(const SaveDialogRequest& request, Pending* pending) {
    WindowRecord* main = find_window("main");
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        request.title.c_str(), main ? main->window : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Speichern", "_Abbrechen");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    // Replacing is never offered: an existing file is refused after the
    // choice, so a confirmation here would promise what does not happen.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // GTK would open a dialog without a folder in the working folder.
    gtk_file_chooser_set_current_folder(
        chooser, initial_save_folder(g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS), g_get_home_dir()).c_str());
    gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
    if (!request.filter_pattern.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, request.filter_name.c_str());
        gtk_file_filter_add_pattern(filter, request.filter_pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    g_signal_connect(native, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

std::string initial_save_folder(const char* documents, const std::string& home) {
    // A documents folder that is configured but not (yet) made is skipped;
    // one configured as the home folder itself (xdg-user-dirs' way of
    // switching it off) lands on the same place as the fallback.
    if (documents && *documents && g_file_test(documents, G_FILE_TEST_IS_DIR)) return documents;
    if (!home.empty() && g_file_test(home.c_str(), G_FILE_TEST_IS_DIR)) return home;
    return "/";
}

std::optional<std::string> ask_save_path(const SaveDialogRequest& request) {
    // The test build can answer in place of the user (see automation.hpp).
    if (auto answer = automation::save_dialog_answer()) return *answer;
    auto pending = std::make_unique<Pending>();
    auto result = pending->answer.get_future();
    to_gui([request, raw = pending.release()] { show(request, raw); });
    return result.get();
}

}  // namespace shell
