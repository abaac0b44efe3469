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
    // Main thread. False with error when a write failed; a regular file that could not be
    // written whole is then removed, and error says so.
    bool close(std::string& error);
    // Main thread. Closes and removes the file that open made, when it is a regular file: the
    // run it was opened for will not write it.
    void discard();

private:
    FILE* file = nullptr;
    std::string path;
    // Why the first failed write failed; empty while none has.
    std::string failure;
    // Whether what open made is a regular file, which a failure removes (never a device).
    bool removable = false;
};

// The CSV header: frame, out1..out6, the row lights l1r..l6b, the switch lights sl1r..sl6b.
std::string csvHeader();

} // namespace norvo::host
