#pragma once
// The dialog backends behind pickbox_file and pickbox_message. User-interface thread.
#include <cstdio>
#include <string>

#include <norvo/ui/pickbox.h>

namespace norvo::host::dialogs {

// Whether the cancel check that setDialogCancelCheck set says to give up the open dialog.
bool dialogShouldCancel();

// Whether GTK can open a display; GTK is initialised by the first call.
bool gtkAvailable();
// Each returns what the pickbox function of the same kind returns.
// title may be null for the action's own.
char* gtkFile(int action, const char* title, const char* dir, const char* filename,
              const pickbox_filters* filters);
int gtkMessage(int level, int buttons, const char* message);

// Whether standard input, and standard error or output, are terminals.
bool terminalAvailable();
// The prompt goes to out and the answer is read from in, one line each; a cancel check that
// answers true while the line is awaited cancels the dialog.
char* terminalFile(FILE* in, FILE* out, int action, const char* title, const char* dir,
                   const char* filename, const pickbox_filters* filters);
int terminalMessage(FILE* in, FILE* out, int level, int buttons, const char* message);

// The filters written back as "Name:ext1,ext2;Other:ext3"; empty for none.
std::string filtersText(const pickbox_filters* filters);

} // namespace norvo::host::dialogs
