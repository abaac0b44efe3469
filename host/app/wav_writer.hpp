#pragma once
// Writes the six outputs of rendered frames as one six-channel 32-bit float WAV file, or an
// RF64 file where a WAV file's 32-bit sizes cannot hold them.
#include <cstdint>
#include <string>

#include <sndfile.h>

#include "offline_render.hpp"

namespace norvo::host {

// Any thread. The container for a file of frames frames: SF_FORMAT_WAV while its sizes fit in
// 32 bits, else SF_FORMAT_RF64 (a WAV file's sizes would wrap and the file would read back as
// a fraction of what was written).
int wavContainerFor(int64_t frames);

class WavWriter {
public:
    ~WavWriter();
    // Main thread. Creates the file for at most frames frames; false with error when it
    // cannot. made then tells a file that could not be made (a name that cannot be written,
    // its folder missing or read-only) from one made that could not take its header (a full
    // disk), which is removed again.
    bool open(const std::string& path, int sampleRate, int64_t frames, std::string& error);
    // Main thread, after open. Whether open made the file.
    bool made() const { return madeFile; }
    // Main thread. Appends the chunk's outputs, in volts over full scale (5 V is 1.0); false
    // once a write has failed (close then says why).
    bool write(const FrameChunk& chunk);
    // Main thread. False with error when a write failed; a regular file that could not be
    // written whole is then removed, and error says so.
    bool close(std::string& error);
    // Main thread. Closes and removes the file that open made, when it is a regular file: the
    // run it was opened for will not write it.
    void discard();

private:
    SNDFILE* file = nullptr;
    // The descriptor that file writes to, closed here after file.
    int fd = -1;
    std::string path;
    // Why the first failed write failed; empty while none has.
    std::string failure;
    bool madeFile = false;
    // Whether what open made is a regular file, which a failure removes (never a device).
    bool removable = false;
};

} // namespace norvo::host
