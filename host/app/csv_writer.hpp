#pragma once
// Writes rendered frames as CSV, numbers the same in every locale.
#include <cstdio>
#include <string>

#include "offline_render.hpp"

namespace norvo::host {

class CsvWriter {
public:
    ~CsvWriter();
    // Main thread. Creates the file and writes the header; false with error when it cannot.
    bool open(const std::string& path, std::string& error);
    // Main thread. Appends a row per frame; the chunk must carry the lights. False once a
    // write has failed (close then says why).
    bool write(const FrameChunk& chunk);
    // Main thread. False with error when a write failed.
    bool close(std::string& error);

private:
    FILE* file = nullptr;
    std::string path;
    // Why the first failed write failed; empty while none has.
    std::string failure;
};

// The CSV header: frame, out1..out6, the row lights l1r..l6b, the switch lights sl1r..sl6b.
std::string csvHeader();

} // namespace norvo::host
