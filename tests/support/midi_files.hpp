#pragma once
// Standard MIDI files written byte by byte for the tests, independent of any reader: format 1,
// 480 ticks a quarter note at 120 beats a minute, so that a tick is 1/960 s (50 frames at
// 48 kHz).
#include <cstdint>
#include <string>
#include <vector>

namespace midi_test {

constexpr int TICKS_PER_QUARTER = 480;
constexpr int FRAMES_PER_TICK = 50; // at 48 kHz

struct TimedMessage {
    uint32_t tick;
    std::vector<uint8_t> bytes;
};

// The file's bytes: a tempo track, then one track per entry of tracks (each in time order).
std::string midiFile(const std::vector<std::vector<TimedMessage>>& tracks);

} // namespace midi_test
