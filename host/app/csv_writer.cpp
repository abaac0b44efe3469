#include "csv_writer.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sys/stat.h>

#include <norvo/string.hpp>

namespace norvo::host {

std::string csvHeader() {
    std::string header = "frame";
    for (int i = 1; i <= 6; ++i)
        header += ",out" + std::to_string(i);
    for (const char* prefix : {"l", "sl"})
        for (int row = 1; row <= 6; ++row)
            for (char colour : {'r', 'g', 'b'})
                header += std::string(",") + prefix + std::to_string(row) + colour;
    return header;
}

CsvWriter::~CsvWriter() {
    // Closes a file that close has not handled, without reporting errors; close clears the
    // pointer, so it is not closed twice.
    if (file) std::fclose(file);
}

bool CsvWriter::open(const std::string& p, std::string& error) {
    path = p;
    file = std::fopen(path.c_str(), "w");
    if (!file) {
        error = "cannot write " + norvo::string::printable(path) + ": " + std::strerror(errno);
        return false;
    }
    struct stat status;
    removable = ::fstat(::fileno(file), &status) == 0 && S_ISREG(status.st_mode);
    // A full disk may refuse even the header; the first rows then say so.
    if (std::fprintf(file, "%s\n", csvHeader().c_str()) < 0) failure = std::strerror(errno);
    return true;
}

// to_chars writes the shortest text that reads back as the same float, always with a point.
static char* appendNumber(char* out, char* end, float value) {
    *out++ = ',';
    return std::to_chars(out, end, value).ptr;
}

bool CsvWriter::write(const FrameChunk& chunk) {
    if (!failure.empty()) return false;
    // Allows 64 characters for each number, far more than the shortest text of a float takes.
    char line[64 * (1 + OUTPUT_COUNT + LIGHT_COUNT)];
    char* end = line + sizeof line;
    for (int i = 0; i < chunk.frameCount; ++i) {
        char* out = std::to_chars(line, end, chunk.firstFrame + i).ptr;
        const float* outputs = &chunk.outputs[size_t(i) * OUTPUT_COUNT];
        for (int v = 0; v < OUTPUT_COUNT; ++v)
            out = appendNumber(out, end, outputs[v]);
        const float* lights = &chunk.lights[size_t(i) * LIGHT_COUNT];
        for (int v = 0; v < LIGHT_COUNT; ++v)
            out = appendNumber(out, end, lights[v]);
        *out++ = '\n';
        // A short count means that the row was not fully accepted, so it counts as a failure.
        if (std::fwrite(line, 1, size_t(out - line), file) != size_t(out - line)) {
            failure = std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool CsvWriter::close(std::string& error) {
    if (!file) return true;
    bool closed = std::fclose(file) == 0;
    int closeErrno = errno;
    file = nullptr;
    // The last buffered rows reach the disk only now.
    if (failure.empty() && !closed) failure = std::strerror(closeErrno);
    if (failure.empty()) return true;
    error = "writing " + norvo::string::printable(path) + " failed: " + failure +
            removeUnfinished(path, removable);
    return false;
}

void CsvWriter::discard() {
    if (!file) return;
    // Nothing of it is kept, so how the close went does not matter.
    std::fclose(file);
    file = nullptr;
    removeUnfinished(path, removable);
}

} // namespace norvo::host
