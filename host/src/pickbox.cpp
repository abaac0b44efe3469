// The native dialogs: the backend chosen at run time, scripted answers for tests, and the
// filter lists.
#include <norvo/host/dialogs.hpp>
#include <norvo/host/trust.hpp>
#include <norvo/ui/pickbox.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unistd.h>

#include "pickbox_backends.hpp"

namespace norvo::host {
namespace {

// Guards the scripted state; dialogs themselves run on the user-interface thread.
std::mutex scriptMutex;
// While this is true, dialogBackend picks the scripted backend before it probes for a display or a
// terminal.
bool scripted = false;
// A file answer: a path, or nothing for cancel.
std::deque<std::optional<std::string>> fileAnswers;
// Kept apart from the file answers, so a test's file and message answers are each taken in order
// within their own kind, whatever the order between kinds.
std::deque<bool> messageAnswers;
std::vector<FileDialogCall> fileCalls;
std::vector<MessageDialogCall> messageCalls;
// Set and asked on the user-interface thread only.
std::function<bool()> dialogCancelCheck;

// The call is recorded before an answer is looked for, so a dialog that finds the queue empty
// still shows up in fileDialogCalls; it then ends as a cancel.
char* scriptedFile(int action, const char* title, const char* dir, const char* filename,
                   const pickbox_filters* filters) {
    std::lock_guard<std::mutex> lock(scriptMutex);
    FileDialogCall call;
    call.action = action;
    call.title = title ? title : "";
    call.dir = dir ? dir : "";
    // Keeps a null filename apart from an empty one, which the copied string alone cannot do.
    call.hasFilename = filename != nullptr;
    call.filename = filename ? filename : "";
    call.filters = dialogs::filtersText(filters);
    fileCalls.push_back(call);
    if (fileAnswers.empty()) return nullptr;
    std::optional<std::string> answer = fileAnswers.front();
    fileAnswers.pop_front();
    // A malloc'd copy, as the GTK and terminal backends return, so the caller frees the path the
    // same way whichever backend answered.
    return answer ? strdup(answer->c_str()) : nullptr;
}

int scriptedMessage(int level, int buttons, const char* message) {
    std::lock_guard<std::mutex> lock(scriptMutex);
    messageCalls.push_back(MessageDialogCall{level, buttons, message ? message : ""});
    if (messageAnswers.empty()) return 0;
    bool answer = messageAnswers.front();
    messageAnswers.pop_front();
    return answer ? 1 : 0;
}

} // namespace

// Chosen afresh for each dialog: scripted first, then GTK, then the terminal. The lock covers only
// the flag and is released before GTK may be initialised; the scripted functions take the same
// non-recursive mutex themselves afterwards.
DialogBackend dialogBackend() {
    {
        std::lock_guard<std::mutex> lock(scriptMutex);
        if (scripted) return DialogBackend::SCRIPTED;
    }
    if (dialogs::gtkAvailable()) return DialogBackend::GTK;
    if (dialogs::terminalAvailable()) return DialogBackend::TERMINAL;
    return DialogBackend::NONE;
}

// Switching either way empties the queues and the records, so push answers after turning scripting
// on and read the recorded calls before turning it off.
void setScriptedDialogs(bool on) {
    std::lock_guard<std::mutex> lock(scriptMutex);
    scripted = on;
    fileAnswers.clear();
    messageAnswers.clear();
    fileCalls.clear();
    messageCalls.clear();
}

void pushFileAnswer(const std::string& path) {
    std::lock_guard<std::mutex> lock(scriptMutex);
    fileAnswers.push_back(path);
}

void pushFileCancel() {
    std::lock_guard<std::mutex> lock(scriptMutex);
    fileAnswers.push_back(std::nullopt);
}

void pushMessageAnswer(bool accept) {
    std::lock_guard<std::mutex> lock(scriptMutex);
    messageAnswers.push_back(accept);
}

// Returns a copy made under the lock, which later dialogs do not change.
std::vector<FileDialogCall> fileDialogCalls() {
    std::lock_guard<std::mutex> lock(scriptMutex);
    return fileCalls;
}

std::vector<MessageDialogCall> messageDialogCalls() {
    std::lock_guard<std::mutex> lock(scriptMutex);
    return messageCalls;
}

// Counts both kinds, a queued cancel included; zero after a test means that its dialogs used up
// every scripted answer.
size_t pendingDialogAnswers() {
    std::lock_guard<std::mutex> lock(scriptMutex);
    return fileAnswers.size() + messageAnswers.size();
}

std::string dialogs::filtersText(const pickbox_filters* filters) {
    std::string text;
    for (const pickbox_filters* f = filters; f; f = f->next) {
        // Each entry adds at least its colon, so the text is empty only before the first one, even
        // when names are null. Two filters, Audio with wav and aif and All with none, give
        // "Audio:wav,aif;All:".
        if (!text.empty()) text += ";";
        text += f->name ? f->name : "";
        text += ":";
        for (const pickbox_filter_patterns* p = f->patterns; p; p = p->next) {
            if (p != f->patterns) text += ",";
            text += p->pattern ? p->pattern : "";
        }
    }
    return text;
}

void setDialogCancelCheck(std::function<bool()> shouldCancel) {
    dialogCancelCheck = std::move(shouldCancel);
}

bool dialogs::dialogShouldCancel() {
    // Calling an empty std::function throws, so an unset check has to be ruled out first; it then
    // means "do not cancel".
    return dialogCancelCheck && dialogCancelCheck();
}

bool dialogs::terminalAvailable() {
    // One terminal output is enough, so the prompt still works when the other is redirected.
    return ::isatty(STDIN_FILENO) && (::isatty(STDERR_FILENO) || ::isatty(STDOUT_FILENO));
}

} // namespace norvo::host

using norvo::host::DialogBackend;
namespace dialogs = norvo::host::dialogs;

// The terminal prompt goes where the user sees it: standard error, else standard output.
static FILE* terminalOutput() {
    return ::isatty(STDERR_FILENO) ? stderr : stdout;
}

char* pickbox_file(int action, const char* dir, const char* filename,
                   const pickbox_filters* filters) {
    return pickbox_file_titled(action, nullptr, dir, filename, filters);
}

char* pickbox_file_titled(int action, const char* title, const char* dir, const char* filename,
                          const pickbox_filters* filters) {
    switch (norvo::host::dialogBackend()) {
    case DialogBackend::SCRIPTED:
        return norvo::host::scriptedFile(action, title, dir, filename, filters);
    case DialogBackend::GTK:
        return dialogs::gtkFile(action, title, dir, filename, filters);
    case DialogBackend::TERMINAL:
        return dialogs::terminalFile(stdin, terminalOutput(), action, title, dir, filename,
                                     filters);
    case DialogBackend::NONE:
        break;
    }
    // With no backend the caller sees the same null as for a cancelled dialog.
    return nullptr;
}

// Shared by pickbox_message and pickbox_consent, so that the trust shortcut and the noting of
// answers apply to consent alone.
static int askMessage(int level, int buttons, const char* message) {
    switch (norvo::host::dialogBackend()) {
    case DialogBackend::SCRIPTED:
        return norvo::host::scriptedMessage(level, buttons, message);
    case DialogBackend::GTK:
        return dialogs::gtkMessage(level, buttons, message);
    case DialogBackend::TERMINAL:
        return dialogs::terminalMessage(stdin, terminalOutput(), level, buttons, message);
    case DialogBackend::NONE:
        break;
    }
    // With nobody to ask, the answer is the refusing one, so consent is not given by default.
    return 0;
}

int pickbox_message(int level, int buttons, const char* message) {
    return askMessage(level, buttons, message);
}

int pickbox_consent(const char* message) {
    // norvo's --trust answers the prompt before a script from a patch runs, unseen.
    if (norvo::host::trustPatchScripts()) return 1;
    int answer = askMessage(PICKBOX_WARNING, PICKBOX_OK_CANCEL, message);
    // A command that renders reports a script that was not run.
    norvo::host::noteConsentAnswer(answer);
    return answer;
}

// "Name:ext1,ext2;Other:ext3". An entry without a colon is a name with no patterns; empty
// names and patterns are kept out.
pickbox_filters* pickbox_filters_parse(const char* text) {
    if (!text || !*text) return nullptr;
    pickbox_filters* head = nullptr;
    // Points at the link to fill next, so appending needs no special case for the first filter and
    // the text's order is kept.
    pickbox_filters** tail = &head;
    const char* entry = text;
    while (*entry) {
        const char* entryEnd = std::strchr(entry, ';');
        if (!entryEnd) entryEnd = entry + std::strlen(entry);
        // Bounded by the entry's end: in "All;Audio:wav" an unbounded search from "All" would find
        // the colon of "Audio".
        const char* colon = static_cast<const char*>(std::memchr(entry, ':', entryEnd - entry));
        const char* nameEnd = colon ? colon : entryEnd;
        // An entry with an empty name is dropped together with its patterns, so ":wav;Audio:aif"
        // yields only "Audio".
        if (nameEnd > entry) {
            // The zeroed memory leaves next and patterns null, which ends both lists without
            // further work.
            auto* filter = static_cast<pickbox_filters*>(std::calloc(1, sizeof(pickbox_filters)));
            filter->name = strndup(entry, nameEnd - entry);
            pickbox_filter_patterns** patternTail = &filter->patterns;
            const char* pattern = colon ? colon + 1 : entryEnd;
            while (pattern < entryEnd) {
                const char* patternEnd =
                    static_cast<const char*>(std::memchr(pattern, ',', entryEnd - pattern));
                if (!patternEnd) patternEnd = entryEnd;
                // Skips the gaps between commas: "wav,,aif" gives two patterns.
                if (patternEnd > pattern) {
                    auto* p = static_cast<pickbox_filter_patterns*>(
                        std::calloc(1, sizeof(pickbox_filter_patterns)));
                    p->pattern = strndup(pattern, patternEnd - pattern);
                    *patternTail = p;
                    patternTail = &p->next;
                }
                // After the last pattern this lies one past entryEnd, which is why the loop tests
                // with less-than rather than for equality.
                pattern = patternEnd + 1;
            }
            *tail = filter;
            tail = &filter->next;
        }
        // Steps over a semicolon but stays on the terminating null, so the outer loop ends there
        // instead of reading past the text.
        entry = *entryEnd ? entryEnd + 1 : entryEnd;
    }
    return head;
}

// Releases the nodes and strings that pickbox_filters_parse allocated; null, its result for empty
// text, is accepted and does nothing.
void pickbox_filters_free(pickbox_filters* filters) {
    while (filters) {
        // Read before the node is freed, as is nextPattern below.
        pickbox_filters* next = filters->next;
        for (pickbox_filter_patterns* p = filters->patterns; p;) {
            pickbox_filter_patterns* nextPattern = p->next;
            std::free(p->pattern);
            std::free(p);
            p = nextPattern;
        }
        std::free(filters->name);
        std::free(filters);
        filters = next;
    }
}
