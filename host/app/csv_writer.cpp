#include "csv_writer.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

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
    if (file) std::fclose(file);
}

bool CsvWriter::open(const std::string& p, std::string& error) {
    path = p;
    file = std::fopen(path.c_str(), "w");
    if (!file) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fprintf(file, "%s\n", csvHeader().c_str());
    return true;
}

// to_chars writes the shortest text that reads back as the same float, always with a point.
static char* appendNumber(char* out, char* end, float value) {
    *out++ = ',';
    return std::to_chars(out, end, value).ptr;
}

void CsvWriter::write(const FrameChunk& chunk) {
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
        std::fwrite(line, 1, size_t(out - line), file);
    }
}

bool CsvWriter::close(std::string& error) {
    if (!file) return true;
    bool ok = !std::ferror(file);
    ok = std::fclose(file) == 0 && ok;
    file = nullptr;
    if (!ok) error = "writing " + path + " failed";
    return ok;
}

} // namespace norvo::host
