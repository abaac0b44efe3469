#pragma once
// The host's side of the native dialogs: which backend answers them, and scripted answers
// with a record of every call, so that tests drive the dialogs without a person. Not part of
// the interface that plug-ins use. User-interface thread unless said otherwise.
#include <functional>
#include <string>
#include <vector>

namespace norvo::host {

enum class DialogBackend {
    // Answers come from the queues below; an empty queue answers cancel / no.
    SCRIPTED,
    // GTK 3's file chooser and message dialog, when a display is available.
    GTK,
    // Questions on the terminal, when standard input and output or error are terminals.
    TERMINAL,
    // No display and no terminal: every dialog answers cancel / no.
    NONE,
};

// The backend that the next dialog uses. Asks GTK once whether a display can be opened.
DialogBackend dialogBackend();

// One call of pickbox_file as the dialog received it. Null texts are recorded as empty.
struct FileDialogCall {
    int action = 0;
    // Empty for the action's own title.
    std::string title;
    std::string dir;
    std::string filename;
    bool hasFilename = false;
    // The filters written back as "Name:ext1,ext2;Other:ext3"; empty for none.
    std::string filters;
};

// One call of pickbox_message.
struct MessageDialogCall {
    int level = 0;
    int buttons = 0;
    std::string message;
};

// Turns scripted answers on (clearing queues and records) or off. While on, no real dialog
// opens.
void setScriptedDialogs(bool scripted);
// The next file dialog returns this path.
void pushFileAnswer(const std::string& path);
// The next file dialog is cancelled.
void pushFileCancel();
// The next message dialog answers yes (accept) or no.
void pushMessageAnswer(bool accept);
// Copies of the calls made since scripting was turned on, oldest first.
std::vector<FileDialogCall> fileDialogCalls();
std::vector<MessageDialogCall> messageDialogCalls();
// Scripted answers not yet used.
size_t pendingDialogAnswers();

// Test hook for the GTK backend: called with the GtkDialog* of every dialog just before it
// runs (empty to remove it). The hook may answer the dialog with gtk_dialog_response.
void setGtkDialogHook(std::function<void(void* gtkDialog)> hook);

// Asked before a GTK dialog opens and about ten times a second while it or a terminal prompt
// is open, on the user-interface thread; true answers the dialog with cancel (a program asked
// to stop does not wait for someone to answer). Empty to remove it.
void setDialogCancelCheck(std::function<bool()> shouldCancel);

} // namespace norvo::host
