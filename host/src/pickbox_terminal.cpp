// Dialogs asked on the terminal, for a host started from a shell without a display.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

#include <norvo/string.hpp>

#include "pickbox_backends.hpp"

namespace norvo::host::dialogs {
namespace {

constexpr int CANCEL_CHECK_MILLISECONDS = 100;

// One line without its line end; false at the end of input or when the dialog is cancelled
// while it waits. Read a byte at a time from the descriptor, so that no line waits in a
// buffer that the next wait would not see.
bool readLine(FILE* in, std::string& line) {
    int fd = ::fileno(in);
    line.clear();
    if (fd < 0) return false;
    while (true) {
        if (dialogShouldCancel()) return false;
        struct pollfd ready = {fd, POLLIN, 0};
        int polled = ::poll(&ready, 1, CANCEL_CHECK_MILLISECONDS);
        if (polled < 0 && errno != EINTR) return false;
        if (polled <= 0) continue;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !line.empty();
        if (c == '\n') break;
        line += c;
    }
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

// Yes only for an explicit "y" or "yes"; anything else, and the end of input, is no.
bool askYesNo(FILE* in, FILE* out, const std::string& question) {
    std::fprintf(out, "%s [y/N] ", question.c_str());
    std::fflush(out);
    std::string answer;
    if (!readLine(in, answer)) return false;
    for (char& c : answer)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return answer == "y" || answer == "yes";
}

const char* actionTitle(int action) {
    switch (action) {
    case PICKBOX_SAVE:
        return "Save file";
    case PICKBOX_OPEN_DIR:
        return "Choose folder";
    default:
        return "Open file";
    }
}

// A relative answer is taken in the dialog's folder, as a file chooser would.
std::string resolve(const std::string& answer, const char* dir) {
    if (answer[0] == '/' || !dir || !*dir) return answer;
    std::string base(dir);
    if (base.back() != '/') base += '/';
    return base + answer;
}

} // namespace

char* terminalFile(FILE* in, FILE* out, int action, const char* title, const char* dir,
                   const char* filename, const pickbox_filters* filters) {
    std::fprintf(out, "%s\n", title && *title ? title : actionTitle(action));
    // The folder and the name may come from a patch: shown as text, escapes and all.
    if (dir && *dir) std::fprintf(out, "  folder: %s\n", norvo::string::printable(dir).c_str());
    if (filename && *filename)
        std::fprintf(out, "  proposed name: %s\n", norvo::string::printable(filename).c_str());
    std::string filterText = filtersText(filters);
    if (!filterText.empty()) std::fprintf(out, "  filters: %s\n", filterText.c_str());
    std::fprintf(out, "Path (empty to cancel): ");
    std::fflush(out);
    std::string answer;
    if (!readLine(in, answer) || answer.empty()) return nullptr;
    // An existing file is the caller's to ask about, as with every backend.
    return strdup(resolve(answer, dir).c_str());
}

int terminalMessage(FILE* in, FILE* out, int level, int buttons, const char* message) {
    const char* prefix = level == PICKBOX_ERROR     ? "Error: "
                         : level == PICKBOX_WARNING ? "Warning: "
                                                    : "";
    std::string text = std::string(prefix) + (message ? message : "");
    if (buttons == PICKBOX_OK) {
        std::fprintf(out, "%s\nPress Return to continue. ", text.c_str());
        std::fflush(out);
        std::string ignored;
        readLine(in, ignored);
        return 1;
    }
    return askYesNo(in, out, text) ? 1 : 0;
}

} // namespace norvo::host::dialogs
