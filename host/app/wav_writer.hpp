#pragma once
// Writes the six outputs of rendered frames as one six-channel 32-bit float WAV file.
#include <string>

#include <sndfile.h>

#include "offline_render.hpp"

namespace norvo::host {

class WavWriter {
public:
    ~WavWriter();
    // Main thread. Creates the file; false with error when it cannot.
    bool open(const std::string& path, int sampleRate, std::string& error);
    // Main thread. Appends the chunk's outputs, in volts over full scale (5 V is 1.0).
    void write(const FrameChunk& chunk);
    // Main thread. False with error when a write failed.
    bool close(std::string& error);

private:
    SNDFILE* file = nullptr;
    std::string path;
    bool failed = false;
};

} // namespace norvo::host
