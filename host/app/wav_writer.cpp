#include "wav_writer.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <norvo/string.hpp>

#include "input_source.hpp"

namespace norvo::host {

WavWriter::~WavWriter() {
    if (file) sf_close(file);
    if (fd >= 0) ::close(fd);
}

int wavContainerFor(int64_t frames) {
    // The RIFF size counts everything after its first 8 bytes; the headers before the samples
    // take about 100 bytes, and the margin leaves room for more.
    const int64_t largestData = int64_t(UINT32_MAX) - 8 - 1024;
    return frames <= largestData / int64_t(6 * sizeof(float)) ? SF_FORMAT_WAV : SF_FORMAT_RF64;
}

bool WavWriter::open(const std::string& p, int sampleRate, int64_t frames, std::string& error) {
    path = p;
    madeFile = false;
    // Opened here rather than by libsndfile, so that a file that cannot be made is told apart
    // from one that cannot be written, and a device is known as one.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = "cannot write " + norvo::string::printable(path) + ": " + std::strerror(errno);
        return false;
    }
    madeFile = true;
    struct stat status;
    removable = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    SF_INFO info = {};
    info.samplerate = sampleRate;
    info.channels = 6;
    info.format = wavContainerFor(frames) | SF_FORMAT_FLOAT;
    file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (!file) {
        error = "writing " + norvo::string::printable(path) + " failed: " + sf_strerror(nullptr);
        ::close(fd);
        fd = -1;
        error += removeUnfinished(path, removable);
        return false;
    }
    return true;
}

// Where the processor has AVX2 the division gets a version that takes eight samples an
// instruction; the loader picks the version once. Either gives the same quotients.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
static void
toFullScale(float* __restrict to, const float* __restrict volts, int count) {
    int i = 0;
    for (; i + 8 <= count; i += 8) {
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k)
            to[i + k] = volts[i + k] / VOLTS_PER_FULL_SCALE;
    }
    for (; i < count; ++i)
        to[i] = volts[i] / VOLTS_PER_FULL_SCALE;
}

bool WavWriter::write(const FrameChunk& chunk) {
    if (!failure.empty()) return false;
    float frames[CHUNK_FRAMES * OUTPUT_COUNT];
    toFullScale(frames, chunk.outputs.data(), chunk.frameCount * OUTPUT_COUNT);
    if (sf_writef_float(file, frames, chunk.frameCount) == chunk.frameCount) return true;
    // libsndfile keeps the system's reason ("No space left on device") in its own words.
    failure = sf_strerror(file);
    return false;
}

bool WavWriter::close(std::string& error) {
    if (!file) return true;
    // The header's sizes are written now.
    bool closed = sf_close(file) == 0;
    file = nullptr;
    if (failure.empty() && !closed) failure = "the file could not be closed";
    if (::close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
    fd = -1;
    if (failure.empty()) return true;
    error = "writing " + norvo::string::printable(path) + " failed: " + failure +
            removeUnfinished(path, removable);
    return false;
}

void WavWriter::discard() {
    if (!file) return;
    // Nothing of it is kept, so how the close went does not matter.
    sf_close(file);
    file = nullptr;
    ::close(fd);
    fd = -1;
    removeUnfinished(path, removable);
}

} // namespace norvo::host
