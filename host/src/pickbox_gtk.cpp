// Dialogs in a desktop session: GTK 3's file chooser and message dialog.
#include <norvo/host/dialogs.hpp>
#include <norvo/programs.hpp>

#include <cstdlib>
#include <cstring>
#include <gtk/gtk.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <norvo/logger.hpp>

#include "pickbox_backends.hpp"

extern char** environ;

namespace norvo::host {
namespace {

std::function<void(void*)> gtkDialogHook;

// The "NAME=VALUE" entries that the dialogs put in the environment for themselves.
std::vector<std::string> dialogsOwnVariables;

constexpr guint CANCEL_CHECK_MILLISECONDS = 100;

} // namespace

void setGtkDialogHook(std::function<void(void* gtkDialog)> hook) {
    gtkDialogHook = std::move(hook);
}

std::vector<std::string> environmentForPrograms() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        bool own = false;
        for (const std::string& variable : dialogsOwnVariables)
            own = own || text == variable;
        if (!own) entries.push_back(text);
    }
    return entries;
}

namespace dialogs {
namespace {

bool hasDisplayVariable() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

// The dialog that the cancel check watches, and whether the check has answered it.
struct CancelWatch {
    GtkDialog* dialog = nullptr;
    bool answered = false;
};

gboolean cancelWhenAsked(gpointer data) {
    auto* watch = static_cast<CancelWatch*>(data);
    if (!dialogShouldCancel()) return G_SOURCE_CONTINUE;
    watch->answered = true;
    gtk_dialog_response(watch->dialog, GTK_RESPONSE_CANCEL);
    return G_SOURCE_REMOVE;
}

// Runs the dialog until it is answered or the cancel check says so; the tests' hook sees it
// first.
gint runDialog(GtkWidget* dialog) {
    if (dialogShouldCancel()) return GTK_RESPONSE_CANCEL;
    if (gtkDialogHook) gtkDialogHook(dialog);
    CancelWatch watch{GTK_DIALOG(dialog)};
    guint check = g_timeout_add(CANCEL_CHECK_MILLISECONDS, cancelWhenAsked, &watch);
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    if (!watch.answered) g_source_remove(check);
    return response;
}

// Takes the dialog off the screen before the caller goes on.
void closeDialog(GtkWidget* dialog) {
    gtk_widget_destroy(dialog);
    while (gtk_events_pending())
        gtk_main_iteration();
}

void addFilters(GtkFileChooser* chooser, const pickbox_filters* filters) {
    for (const pickbox_filters* f = filters; f; f = f->next) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f->name ? f->name : "");
        for (const pickbox_filter_patterns* p = f->patterns; p; p = p->next) {
            std::string pattern = std::string("*.") + (p->pattern ? p->pattern : "");
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        // The chooser takes over the floating reference.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// Whether a desktop session's message bus is there to be reached.
bool hasSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat info;
    return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// GLib's and GTK's own messages go to the host's log file, not the terminal: a dialog is no
// reason to fill the user's terminal with a toolkit's complaints.
GLogWriterOutput writeToHostLog(GLogLevelFlags level, const GLogField* fields, gsize count,
                                gpointer) {
    if (level & G_LOG_LEVEL_DEBUG) return G_LOG_WRITER_HANDLED;
    std::string domain = "GLib", message;
    for (gsize i = 0; i < count; ++i) {
        const char* value = static_cast<const char*>(fields[i].value);
        if (!value) continue;
        std::string text = fields[i].length < 0 ? std::string(value)
                                                : std::string(value, size_t(fields[i].length));
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = text;
        if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = text;
    }
    norvo::logger::log(norvo::logger::DEBUG_LEVEL, "GTK", 0, "%s: %s", domain.c_str(),
                       message.c_str());
    return G_LOG_WRITER_HANDLED;
}

void setUnlessChosen(const char* name, const char* value) {
    const char* chosen = std::getenv(name);
    if (chosen && *chosen) return;
    ::setenv(name, value, 1);
    dialogsOwnVariables.push_back(std::string(name) + "=" + value);
}

// Where GLib looks for a session bus when there is none: a socket that is not there, so that
// asking fails at once.
const char* const NO_SESSION_BUS = "unix:path=/nonexistent/norvo-no-session-bus";

// Before GTK starts, on the user-interface thread. Without a session bus the settings store and
// the accessibility bridge would try to reach it on every dialog, and warn each time they fail:
// settings are then kept in memory and the bridge stays off. And GLib would start dbus-launch
// to find one, several times a dialog, by fork: the copy-on-write that a fork sets up makes
// the audio thread fault on its own pages, for most of a period. A user's own choice of each
// is kept.
void prepareQuietToolkit() {
    if (!hasSessionBus()) {
        setUnlessChosen("GSETTINGS_BACKEND", "memory");
        setUnlessChosen("NO_AT_BRIDGE", "1");
        setUnlessChosen("DBUS_SESSION_BUS_ADDRESS", NO_SESSION_BUS);
    }
    g_log_set_writer_func(writeToHostLog, nullptr, nullptr);
}

} // namespace

bool gtkAvailable() {
    static bool tried = false;
    static bool initialised = false;
    if (!hasDisplayVariable()) return false;
    if (!tried) {
        tried = true;
        prepareQuietToolkit();
        initialised = gtk_init_check(nullptr, nullptr);
    }
    return initialised;
}

char* gtkFile(int action, const char* title, const char* dir, const char* filename,
              const pickbox_filters* filters) {
    GtkFileChooserAction chooserAction = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* actionTitle = "Open File";
    const char* acceptLabel = "_Open";
    if (action == PICKBOX_SAVE) {
        chooserAction = GTK_FILE_CHOOSER_ACTION_SAVE;
        actionTitle = "Save File";
        acceptLabel = "_Save";
    } else if (action == PICKBOX_OPEN_DIR) {
        chooserAction = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        actionTitle = "Choose Folder";
    }
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title && *title ? title : actionTitle, nullptr,
                                                    chooserAction, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    acceptLabel, GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    addFilters(chooser, filters);
    if (dir && *dir) gtk_file_chooser_set_current_folder(chooser, dir);
    if (action == PICKBOX_SAVE) {
        // The caller asks its own question about an existing file, with Cancel first.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
        if (filename && *filename) gtk_file_chooser_set_current_name(chooser, filename);
    }
    char* result = nullptr;
    if (runDialog(dialog) == GTK_RESPONSE_ACCEPT) {
        gchar* chosen = gtk_file_chooser_get_filename(chooser);
        if (chosen) result = strdup(chosen);
        g_free(chosen);
    }
    closeDialog(dialog);
    return result;
}

int gtkMessage(int level, int buttons, const char* message) {
    GtkMessageType type = level == PICKBOX_ERROR     ? GTK_MESSAGE_ERROR
                          : level == PICKBOX_WARNING ? GTK_MESSAGE_WARNING
                                                     : GTK_MESSAGE_INFO;
    GtkButtonsType buttonsType = buttons == PICKBOX_OK_CANCEL ? GTK_BUTTONS_OK_CANCEL
                                 : buttons == PICKBOX_YES_NO  ? GTK_BUTTONS_YES_NO
                                                              : GTK_BUTTONS_OK;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttonsType, "%s",
                                               message ? message : "");
    // A question defaults to its safe answer.
    if (buttons == PICKBOX_OK_CANCEL)
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    else if (buttons == PICKBOX_YES_NO)
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    gint response = runDialog(dialog);
    closeDialog(dialog);
    return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ? 1 : 0;
}

} // namespace dialogs
} // namespace norvo::host
