#include "wav_writer.hpp"

#include "input_source.hpp"

namespace norvo::host {

WavWriter::~WavWriter() {
    if (file) sf_close(file);
}

bool WavWriter::open(const std::string& p, int sampleRate, std::string& error) {
    path = p;
    SF_INFO info = {};
    info.samplerate = sampleRate;
    info.channels = 6;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        error = "cannot write " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    return true;
}

void WavWriter::write(const FrameChunk& chunk) {
    float frames[CHUNK_FRAMES * 6];
    for (int i = 0; i < chunk.frameCount; ++i)
        for (int o = 0; o < 6; ++o)
            frames[i * 6 + o] = chunk.values[size_t(i) * FRAME_VALUES + o] / VOLTS_PER_FULL_SCALE;
    if (sf_writef_float(file, frames, chunk.frameCount) != chunk.frameCount) failed = true;
}

bool WavWriter::close(std::string& error) {
    if (!file) return true;
    bool ok = sf_close(file) == 0 && !failed;
    file = nullptr;
    if (!ok) error = "writing " + path + " failed";
    return ok;
}

} // namespace norvo::host
