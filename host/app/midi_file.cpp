#include "midi_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include <glib.h>
#include <smf.h>

#include <norvo/string.hpp>

namespace norvo::host {
namespace {

uint32_t bigEndian(const unsigned char* p, int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | p[i];
    return value;
}

// The chunks of the file, walked by their own lengths before libsmf reads it: a header of
// six bytes first, every chunk inside the file. The reader then meets no length that points
// past the end. False with problem.
bool checkChunks(const std::vector<unsigned char>& data, std::string& problem) {
    if (data.size() < 14 || std::memcmp(data.data(), "MThd", 4) != 0) {
        problem = "not a standard MIDI file (no MThd header)";
        return false;
    }
    if (bigEndian(&data[4], 4) != 6) {
        problem = "its header is not six bytes long";
        return false;
    }
    if (bigEndian(&data[12], 2) & 0x8000) {
        problem = "it counts time in SMPTE frames, which this host does not read";
        return false;
    }
    size_t at = 14;
    size_t tracks = 0;
    while (at + 8 <= data.size()) {
        uint64_t length = bigEndian(&data[at + 4], 4);
        if (length > data.size() - at - 8) {
            problem = norvo::string::f("chunk at byte %zu runs past the end of the file", at);
            return false;
        }
        if (std::memcmp(&data[at], "MTrk", 4) == 0) ++tracks;
        at += 8 + size_t(length);
    }
    if (tracks == 0 || tracks < bigEndian(&data[10], 2)) {
        problem = "it holds fewer tracks than its header says";
        return false;
    }
    return true;
}

// libsmf says what went wrong through GLib's log; the last message is kept for the error.
void keepMessage(const gchar*, GLogLevelFlags, const gchar* message, gpointer kept) {
    if (message) *static_cast<std::string*>(kept) = message;
}

struct SmfDeleter {
    void operator()(smf_t* smf) const { smf_delete(smf); }
};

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
    if (!data.empty() && std::fread(data.data(), 1, data.size(), file.get()) != data.size()) {
        error = "cannot read the MIDI file " + name + ": " +
                (std::ferror(file.get()) ? std::strerror(errno) : "it got shorter while read");
        return false;
    }
    std::string problem;
    if (!checkChunks(data, problem)) {
        error = "the MIDI file " + name + " cannot be played: " + problem;
        return false;
    }
    std::string said;
    guint handler = g_log_set_handler(
        nullptr, GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        keepMessage, &said);
    std::unique_ptr<smf_t, SmfDeleter> smf(smf_load_from_memory(data.data(), int(data.size())));
    g_log_remove_handler(nullptr, handler);
    if (!smf) {
        error = "the MIDI file " + name + " cannot be played: " +
                (said.empty() ? std::string("libsmf could not read it") : said);
        return false;
    }
    events.clear();
    while (smf_event_t* e = smf_get_next_event(smf.get())) {
        if (smf_event_is_metadata(e) || e->midi_buffer_length < 1 || !e->midi_buffer) continue;
        const uint8_t status = e->midi_buffer[0];
        const bool channel = status >= 0x80 && status < 0xF0;
        const bool realtime = status >= 0xF8;
        if (!channel && !realtime) continue; // system exclusive and common messages
        if (events.size() == MOST_MIDI_FILE_EVENTS) {
            error = norvo::string::f("the MIDI file %s holds more than %zu messages",
                                     name.c_str(), MOST_MIDI_FILE_EVENTS);
            return false;
        }
        MidiEvent event;
        double frame = std::round(e->time_seconds * rate);
        event.frame = std::isfinite(frame) && frame >= 0 && frame < 9e18 ? int64_t(frame) : 0;
        event.size = uint8_t(std::min(e->midi_buffer_length, 3));
        std::memcpy(event.bytes, e->midi_buffer, event.size);
        events.push_back(event);
    }
    return true;
}

} // namespace norvo::host
