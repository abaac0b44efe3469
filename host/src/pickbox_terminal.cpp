// Dialogs asked on the terminal, for a host started from a shell without a display.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "pickbox_backends.hpp"

namespace norvo::host::dialogs {
namespace {

// One line without its line end; false at the end of input.
bool readLine(FILE* in, std::string& line) {
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t length = ::getline(&buffer, &capacity, in);
    if (length < 0) {
        std::free(buffer);
        return false;
    }
    line.assign(buffer, length);
    std::free(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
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

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

char* terminalFile(FILE* in, FILE* out, int action, const char* dir, const char* filename,
                   const pickbox_filters* filters) {
    std::fprintf(out, "%s\n", actionTitle(action));
    if (dir && *dir) std::fprintf(out, "  folder: %s\n", dir);
    if (filename && *filename) std::fprintf(out, "  proposed name: %s\n", filename);
    std::string filterText = filtersText(filters);
    if (!filterText.empty()) std::fprintf(out, "  filters: %s\n", filterText.c_str());
    std::fprintf(out, "Path (empty to cancel): ");
    std::fflush(out);
    std::string answer;
    if (!readLine(in, answer) || answer.empty()) return nullptr;
    std::string path = resolve(answer, dir);
    if (action == PICKBOX_SAVE && exists(path) &&
        !askYesNo(in, out, "\"" + path + "\" already exists. Replace it?"))
        return nullptr;
    return strdup(path.c_str());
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
