/*
 * Turns the text of an input option into a source and then gives that source's voltage frame by
 * frame. Parsing tries a number, then a signal name, then a sound file, and does all the file
 * reading and allocation up front, so voltageAt has only arithmetic left to do. Noise carries
 * state from call to call; the other kinds depend on the frame number alone and may be asked for
 * frames in any order.
 */
#include "input_source.hpp"

#include <cmath>

#include <norvo/string.hpp>
#include <sndfile.h>

#include "cli.hpp"

namespace norvo::host {
namespace {

constexpr double DEFAULT_AMPLITUDE = 5.0;

// Gives at least one part, even for empty text, so callers may read parts[0]. "sine:440:2" gives
// three; for the last part the oversized length is cut at the end of the text.
std::vector<std::string> splitColons(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) return parts;
        start = colon + 1;
    }
}

bool readSoundFile(const std::string& path, InputSource& source, std::string& error) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        // The last reading tried, so the message also covers text meant as a number or signal.
        error = "\"" + norvo::string::printable(path) +
                "\" is not a number, a signal or a readable sound file (" + sf_strerror(nullptr) +
                ")";
        return false;
    }
    std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
    sf_count_t got = sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    source.kind = InputSource::SOUND_FILE;
    source.path = path;
    source.fileRate = info.samplerate;
    // Sized by the frames actually read, which may be fewer than the header announced.
    source.samples.resize(size_t(got));
    // Frames are interleaved, so the step of info.channels picks the first channel. A sample of
    // 0.5 becomes 2.5 V.
    for (sf_count_t i = 0; i < got; ++i)
        source.samples[size_t(i)] =
            frames[size_t(i) * size_t(info.channels)] * VOLTS_PER_FULL_SCALE;
    return true;
}

bool parseSignal(const std::vector<std::string>& parts, InputSource& source, std::string& error) {
    const std::string& name = parts[0];
    bool noise = name == "noise";
    size_t numbers = parts.size() - 1;
    if (noise ? numbers > 1 : numbers < 1 || numbers > 2) {
        error = noise ? "noise takes noise or noise:AMP"
                      : name + " takes " + name + ":FREQ or " + name + ":FREQ:AMP";
        return false;
    }
    double values[2] = {0.0, DEFAULT_AMPLITUDE};
    // Noise has no frequency, so its one number goes straight to the amplitude slot: "noise:2"
    // sets values[1], while "sine:440" sets values[0] and leaves 5 V.
    size_t first = noise ? 1 : 0;
    for (size_t i = 0; i < numbers; ++i) {
        if (!cli::parseDouble(parts[i + 1], values[first + i])) {
            error = name + ": \"" + parts[i + 1] + "\" is not a number";
            return false;
        }
    }
    if (!noise && values[0] <= 0) {
        error = name + ": the frequency must be above 0 Hz";
        return false;
    }
    source.kind = noise              ? InputSource::NOISE
                  : name == "sine"   ? InputSource::SINE
                  : name == "square" ? InputSource::SQUARE
                                     : InputSource::SAW;
    source.frequency = values[0];
    source.amplitude = values[1];
    return true;
}

} // namespace

bool parseInputSource(const std::string& text, InputSource& source, std::string& error) {
    double volts = 0;
    if (cli::parseDouble(text, volts)) {
        source.kind = InputSource::CONSTANT;
        source.amplitude = volts;
        return true;
    }
    std::vector<std::string> parts = splitColons(text);
    const std::string& name = parts[0];
    if (name == "sine" || name == "square" || name == "saw" || name == "noise")
        return parseSignal(parts, source, error);
    // Passes the whole text, not the parts, so a path may contain colons.
    return readSoundFile(text, source, error);
}

float InputSource::voltageAt(int64_t frame, double sampleRate) {
    switch (kind) {
    case CONSTANT:
        return float(amplitude);
    case NOISE: {
        // xorshift32: uniform in -amplitude .. amplitude.
        noiseState ^= noiseState << 13;
        // A nonzero state never becomes zero under these shifts. The divisor is half the largest
        // state, which maps 4294967295 to 2 - 1 = 1.
        noiseState ^= noiseState >> 17;
        noiseState ^= noiseState << 5;
        return float(amplitude * (double(noiseState) / 2147483647.5 - 1.0));
    }
    case SOUND_FILE: {
        // A 22050 Hz file rendered at 44100 Hz has frame 3 at position 1.5, halfway between
        // samples 1 and 2.
        double position = double(frame) * fileRate / sampleRate;
        size_t index = size_t(position);
        // The last sample has no successor to blend with and is given as it is; past it, or with
        // no samples, the result is silence. Adding to index avoids subtracting from a size of 0.
        if (index + 1 >= samples.size()) return index < samples.size() ? samples[index] : 0.f;
        double fraction = position - double(index);
        return float(samples[index] + (samples[index + 1] - samples[index]) * fraction);
    }
    default:
        break;
    }
    // The phase from the frame number itself, so that long renders do not drift.
    double cycles = double(frame) * frequency / sampleRate;
    double phase = cycles - std::floor(cycles);
    if (kind == SINE) return float(amplitude * std::sin(2.0 * M_PI * phase));
    // High for the first half of each cycle; the saw below climbs from -amplitude towards
    // +amplitude.
    if (kind == SQUARE) return float(phase < 0.5 ? amplitude : -amplitude);
    return float(amplitude * (2.0 * phase - 1.0));
}

} // namespace norvo::host
