/*
 * Turns the bytes of a MIDI file into messages stamped with audio frames. readMidiFile loads the
 * file whole and hands it to parse, which checks the header and gives each MTrk chunk to readTrack
 * through a Reader that ends where the chunk ends. readTrack appends messages and tempo changes,
 * still in ticks, to two vectors that the tracks share. Ticks become frames only after the last
 * track is read and both vectors are sorted, because a tempo change in one track also times the
 * messages of the others. A problem found while parsing travels back as text, and readMidiFile
 * puts the file's name before it.
 */
#include "midi_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include <norvo/string.hpp>

namespace norvo::host {
namespace {

// A file from anyone, read with every length checked against what is left: nothing in it is
// taken as an index. (libsmf, Debian's reader, aborts the whole process on an assertion for
// an escaped system message and hands back the events of several tracks out of time order
// when it reads from memory, so this host reads the format itself.)
class Reader {
public:
    Reader(const unsigned char* data, size_t size) : at(data), end(data + size) {}
    size_t left() const { return size_t(end - at); }
    bool byte(uint8_t& value) {
        if (at >= end) return false;
        value = *at++;
        return true;
    }
    // Big-endian: the two bytes 01 E0 give 480. With too few bytes left, neither value nor the
    // position changes.
    bool number(uint32_t& value, int bytes) {
        if (left() < size_t(bytes)) return false;
        value = 0;
        for (int i = 0; i < bytes; ++i)
            value = value << 8 | *at++;
        return true;
    }
    // A variable-length quantity: at most four bytes, seven bits each.
    bool quantity(uint32_t& value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b;
            if (!byte(b)) return false;
            // The low seven bits are data and a set top bit says another byte follows: 83 60 gives
            // 3 * 128 + 96 = 480.
            value = value << 7 | (b & 0x7F);
            if (!(b & 0x80)) return true;
        }
        // A fourth byte that still announces another is refused, so a quantity never exceeds
        // 0x0FFFFFFF.
        return false;
    }
    bool skip(size_t bytes) {
        if (left() < bytes) return false;
        at += bytes;
        return true;
    }
    // Points into the caller's bytes and says nothing about how many remain; compare with left()
    // before reading through it.
    const unsigned char* here() const { return at; }

private:
    const unsigned char* at;
    const unsigned char* end;
};

// A message at its absolute tick in the track; event.frame is not set until parse knows the
// tempos.
struct TickedEvent {
    uint64_t tick;
    MidiEvent event;
};

struct Tempo {
    uint64_t tick;
    uint32_t microsPerQuarter;
};

// The events of one track, appended to events; tempo changes to tempos. False with problem.
bool readTrack(Reader track, size_t number, std::vector<TickedEvent>& events,
               std::vector<Tempo>& tempos, std::string& problem) {
    // Sums deltas of up to 28 bits each; 32 bits would wrap after seventeen of the longest.
    uint64_t tick = 0;
    // The last channel status, reused when an event starts with a data byte; 0 means none, as a
    // real status has its top bit set.
    uint8_t running = 0;
    const std::string where = "track " + std::to_string(number);
    while (track.left() > 0) {
        uint32_t delta;
        uint8_t status;
        if (!track.quantity(delta) || !track.byte(status)) {
            problem = where + " ends inside an event";
            return false;
        }
        tick += delta;
        if (status == 0xFF) {
            uint8_t type;
            uint32_t length;
            if (!track.byte(type) || !track.quantity(length) || length > track.left()) {
                problem = where + " has a meta event longer than the track";
                return false;
            }
            const unsigned char* data = track.here();
            track.skip(length);
            running = 0;
            if (type == 0x2F) return true; // end of track
            if (type == 0x51 && length == 3) {
                // The bytes 07 A1 20 give 500000 microseconds a quarter note, 120 a minute. A
                // tempo of zero is ignored, since it would put the ticks after it all at one
                // moment.
                uint32_t micros = uint32_t(data[0]) << 16 | uint32_t(data[1]) << 8 | data[2];
                if (micros > 0) tempos.push_back({tick, micros});
            }
            continue;
        }
        if (status == 0xF0 || status == 0xF7) {
            uint32_t length;
            if (!track.quantity(length) || length > track.left()) {
                problem = where + " has a system exclusive message longer than the track";
                return false;
            }
            const unsigned char* data = track.here();
            track.skip(length);
            running = 0;
            // An escaped real-time message (clock, start, stop) is played; other system
            // messages are not.
            if (status == 0xF7 && length == 1 && data[0] >= 0xF8) {
                MidiEvent e;
                e.bytes[0] = data[0];
                e.size = 1;
                events.push_back({tick, e});
            }
            continue;
        }
        MidiEvent e;
        uint8_t first = 0;
        if (status < 0x80) {
            if (!running) {
                problem = where + " has a data byte without a status";
                return false;
            }
            // The byte read as a status was really the first data byte: after 90 3C 40, an event
            // 3E 40 is played as 90 3E 40.
            first = status;
            status = running;
        } else if (status >= 0xF8) {
            // Unlike meta and system exclusive events, a real-time message leaves running as it
            // is, so the next event may still omit its status.
            e.bytes[0] = status;
            e.size = 1;
            events.push_back({tick, e});
            continue;
        } else if (status >= 0xF0) {
            problem = norvo::string::f("%s has a system common message (0x%02X), which a file "
                                       "does not hold",
                                       where.c_str(), status);
            return false;
        } else if (!track.byte(first)) {
            problem = where + " ends inside an event";
            return false;
        }
        running = status;
        const uint8_t kind = status & 0xF0;
        e.bytes[0] = status;
        e.bytes[1] = first & 0x7F;
        e.size = 2;
        // Program change and channel pressure carry one data byte, the other channel messages two.
        if (kind != 0xC0 && kind != 0xD0) {
            uint8_t second;
            if (!track.byte(second)) {
                problem = where + " ends inside an event";
                return false;
            }
            e.bytes[2] = second & 0x7F;
            e.size = 3;
        }
        events.push_back({tick, e});
        // Counts the messages of the earlier tracks too, as events is shared, and stops a long
        // track before it is read to its end.
        if (events.size() > MOST_MIDI_FILE_EVENTS) {
            problem = norvo::string::f("it holds more than %zu messages", MOST_MIDI_FILE_EVENTS);
            return false;
        }
    }
    return true;
}

bool parse(const std::vector<unsigned char>& data, double rate, std::vector<MidiEvent>& out,
           std::string& problem) {
    Reader file(data.data(), data.size());
    uint32_t headerLength = 0, format = 0, trackCount = 0, division = 0;
    if (data.size() < 14 || std::memcmp(data.data(), "MThd", 4) != 0) {
        problem = "not a standard MIDI file (no MThd header)";
        return false;
    }
    file.skip(4);
    file.number(headerLength, 4);
    // Together with the size test above, this guarantees the six bytes of the three reads below,
    // whose results are therefore not checked.
    if (headerLength < 6 || headerLength > file.left()) {
        problem = "its header is shorter than six bytes or longer than the file";
        return false;
    }
    file.number(format, 2);
    file.number(trackCount, 2);
    file.number(division, 2);
    file.skip(headerLength - 6);
    if (format > 1) {
        problem = "it is of format 2 (independent patterns), which this host does not play";
        return false;
    }
    // Seconds a tick at the start tempo (120 a minute), or for a time code division.
    double ticksPerQuarter = 0, secondsPerTick = 0;
    if (division & 0x8000) {
        // The high byte is the negated frame rate: E7 28 is 25 frames of 40 ticks, so a tick lasts
        // 1 ms.
        int framesPerSecond = -int(int8_t(division >> 8));
        int ticksPerFrame = int(division & 0xFF);
        if (framesPerSecond <= 0 || ticksPerFrame == 0) {
            problem = "its time code division is not valid";
            return false;
        }
        double fps = framesPerSecond == 29 ? 30000.0 / 1001 : framesPerSecond;
        secondsPerTick = 1.0 / (fps * ticksPerFrame);
    } else if (division == 0) {
        problem = "it counts zero ticks a quarter note";
        return false;
    } else {
        // Stays 0 for a time code division, which makes the conversion below ignore tempo changes.
        ticksPerQuarter = division;
    }
    std::vector<TickedEvent> events;
    std::vector<Tempo> tempos;
    size_t tracks = 0;
    while (file.left() >= 8) {
        const unsigned char* id = file.here();
        uint32_t length = 0;
        file.skip(4);
        file.number(length, 4);
        if (length > file.left()) {
            problem = norvo::string::f("chunk at byte %zu runs past the end of the file",
                                       size_t(id - data.data()));
            return false;
        }
        Reader chunk(file.here(), length);
        // Moves past the whole chunk now, so the next one is found wherever readTrack stops.
        file.skip(length);
        // Chunks of other kinds are skipped, as the format asks.
        if (std::memcmp(id, "MTrk", 4) != 0) continue;
        ++tracks;
        if (!readTrack(chunk, tracks, events, tempos, problem)) return false;
        // Catches what readTrack's own test misses: real-time messages skip that test.
        if (events.size() > MOST_MIDI_FILE_EVENTS) {
            problem = norvo::string::f("it holds more than %zu messages", MOST_MIDI_FILE_EVENTS);
            return false;
        }
    }
    if (tracks < trackCount) {
        problem = "it holds fewer tracks than its header says";
        return false;
    }
    // Merged in time order; the tracks' order and each track's own order kept at one tick.
    std::stable_sort(events.begin(), events.end(),
                     [](const TickedEvent& a, const TickedEvent& b) { return a.tick < b.tick; });
    std::stable_sort(tempos.begin(), tempos.end(),
                     [](const Tempo& a, const Tempo& b) { return a.tick < b.tick; });
    // Reached only when nothing was refused; until here the caller's vector is untouched.
    out.clear();
    out.reserve(events.size());
    size_t nextTempo = 0;
    uint64_t tempoTick = 0;
    double tempoSeconds = 0;
    double tickSeconds = ticksPerQuarter > 0 ? 0.5 / ticksPerQuarter : secondsPerTick;
    for (const TickedEvent& t : events) {
        // The tempo changes up to this tick, each from its own tick on.
        while (ticksPerQuarter > 0 && nextTempo < tempos.size() &&
               tempos[nextTempo].tick <= t.tick) {
            // The stretch before the change is added at the old tickSeconds, so this must come
            // before the new one is set. With 480 ticks a quarter and a change at tick 960 to
            // 250000 microseconds, tempoSeconds becomes 1.0; a message at tick 1440 then falls at
            // 1.25 s, frame 60000 at a rate of 48000.
            tempoSeconds += double(tempos[nextTempo].tick - tempoTick) * tickSeconds;
            tempoTick = tempos[nextTempo].tick;
            tickSeconds = tempos[nextTempo].microsPerQuarter * 1e-6 / ticksPerQuarter;
            ++nextTempo;
        }
        double seconds = tempoSeconds + double(t.tick - tempoTick) * tickSeconds;
        double frame = std::round(seconds * rate);
        MidiEvent e = t.event;
        // Converting a double beyond int64_t's range is undefined, so such a frame is held at the
        // largest value.
        e.frame = frame < 9e18 ? int64_t(frame) : INT64_MAX;
        out.push_back(e);
    }
    return true;
}

} // namespace

bool readMidiFile(const std::string& path, double rate, std::vector<MidiEvent>& events,
                  std::string& error) {
    const std::string name = norvo::string::printable(path);
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) {
        error = "cannot open the MIDI file " + name + ": " + std::strerror(errno);
        return false;
    }
    struct stat info;
    // Asks the open file rather than the path, so the size checked belongs to the file that is
    // read.
    if (::fstat(::fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "the MIDI file " + name + " is not a regular file";
        return false;
    }
    if (info.st_size > MOST_MIDI_FILE_BYTES) {
        error = norvo::string::f("the MIDI file %s is %lld bytes long: at most %lld are read",
                                 name.c_str(), (long long)info.st_size,
                                 (long long)MOST_MIDI_FILE_BYTES);
        return false;
    }
    std::vector<unsigned char> data(size_t(info.st_size));
    // An empty file skips the read and is refused by parse for its missing header.
    if (!data.empty() && std::fread(data.data(), 1, data.size(), file.get()) != data.size()) {
        error = "cannot read the MIDI file " + name + ": " +
                (std::ferror(file.get()) ? std::strerror(errno) : "it got shorter while read");
        return false;
    }
    std::string problem;
    if (!parse(data, rate, events, problem)) {
        error = "the MIDI file " + name + " cannot be played: " + problem;
        return false;
    }
    return true;
}

} // namespace norvo::host
