/*
 * Encodes timed messages as the bytes of a Standard MIDI File, building each track's body first
 * because the chunk header in front of it holds the body's length.
 */
#include "midi_files.hpp"

namespace midi_test {
namespace {

void bigEndian(std::string& out, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out += char((value >> (8 * i)) & 0xFF);
}

// Seven bits go in each byte, highest group first, with the top bit set on all but the last: 480
// becomes 0x83 0x60.
void variableLength(std::string& out, uint32_t value) {
    std::string bytes(1, char(value & 0x7F));
    while (value >>= 7)
        bytes.insert(bytes.begin(), char(0x80 | (value & 0x7F)));
    out += bytes;
}

std::string track(const std::vector<TimedMessage>& messages) {
    std::string body;
    uint32_t last = 0;
    for (const TimedMessage& m : messages) {
        // Ticks are stored as gaps, so a message out of time order would make this unsigned
        // difference wrap round.
        variableLength(body, m.tick - last);
        body.append(m.bytes.begin(), m.bytes.end());
        last = m.tick;
    }
    body += std::string("\x00\xFF\x2F\x00", 4);
    std::string chunk = "MTrk";
    bigEndian(chunk, uint32_t(body.size()), 4);
    return chunk + body;
}

} // namespace

std::string midiFile(const std::vector<std::vector<TimedMessage>>& tracks) {
    std::string file = "MThd";
    bigEndian(file, 6, 4);
    bigEndian(file, 1, 2);
    // The extra one counts the tempo track.
    bigEndian(file, uint32_t(tracks.size() + 1), 2);
    bigEndian(file, TICKS_PER_QUARTER, 2);
    // 500000 microseconds a quarter note.
    file += track({{0, {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}}});
    for (const std::vector<TimedMessage>& t : tracks)
        file += track(t);
    return file;
}

} // namespace midi_test
