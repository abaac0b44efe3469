#pragma once
// Native dialogs. Every call is made on the user-interface thread and returns only when the
// user has answered.

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { PICKBOX_OPEN = 0, PICKBOX_OPEN_DIR = 1, PICKBOX_SAVE = 2 } pickbox_file_action;
typedef enum { PICKBOX_INFO = 0, PICKBOX_WARNING = 1, PICKBOX_ERROR = 2 } pickbox_message_level;
typedef enum { PICKBOX_OK = 0, PICKBOX_OK_CANCEL = 1, PICKBOX_YES_NO = 2 } pickbox_message_buttons;

typedef struct pickbox_filter_patterns {
    char* pattern;
    struct pickbox_filter_patterns* next;
} pickbox_filter_patterns;

typedef struct pickbox_filters {
    char* name;
    pickbox_filter_patterns* patterns;
    struct pickbox_filters* next;
} pickbox_filters;

// Asks for a file. dir and filename may be null; filters may be null. Returns a new path that
// the caller frees with free(), or null when cancelled. A save dialog does not ask before it
// names an existing file: the caller asks its own question.
char* pickbox_file(int action, const char* dir, const char* filename,
                   const pickbox_filters* filters);
// As pickbox_file, with a title that says what is chosen (null for the action's own title).
char* pickbox_file_titled(int action, const char* title, const char* dir, const char* filename,
                          const pickbox_filters* filters);

// Parses "Name:ext1,ext2;Other:ext3" into a filter list that the caller frees with
// pickbox_filters_free. Null for an empty text.
pickbox_filters* pickbox_filters_parse(const char* text);
void pickbox_filters_free(pickbox_filters* filters);

// Shows a message. Returns non-zero when the user accepts (OK or Yes).
int pickbox_message(int level, int buttons, const char* message);
// Asks whether a script that a patch brought may run: a warning with OK and Cancel, which the
// host may answer yes itself without showing it (norvo's --trust). Returns non-zero for yes.
int pickbox_consent(const char* message);

#ifdef __cplusplus
}
#endif
