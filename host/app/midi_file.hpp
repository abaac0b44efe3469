#pragma once
// Standard MIDI files played into a MIDI module offline: read whole on the main thread
// (the format's own reader), then queued by the render's thread ahead of the frames they fall on.
#include <cstdint>
#include <string>
#include <vector>

#include "midi_queue.hpp"

namespace norvo::host {

// A file from anyone: larger ones are refused before they are read, and a file of more
// messages than this is refused as it is read.
constexpr int64_t MOST_MIDI_FILE_BYTES = 4 * 1024 * 1024;
constexpr size_t MOST_MIDI_FILE_EVENTS = 1000000;

// Main thread. The channel and system real-time messages of the MIDI file at path, each at
// its frame (its time in seconds × rate, rounded), in time order. False with error (naming
// the file as printable text) when the file cannot be read or is not a MIDI file.
bool readMidiFile(const std::string& path, double rate, std::vector<MidiEvent>& events,
                  std::string& error);

// Queues a file's messages into one module's queue as the frames come.
class MidiFilePlayer {
public:
    // Main thread. Borrows queue, which must outlive the player.
    MidiFilePlayer(std::vector<MidiEvent> events, MidiQueue& queue)
        : events(std::move(events)), queue(queue) {}
    // Audio thread, frames in increasing order; allocates nothing. Queues the messages before
    // frame end, as far as the queue has room (the rest go on the next call).
    void queueBefore(int64_t end) {
        while (next < events.size() && events[next].frame < end && queue.room() > 0)
            queue.push(events[next++]);
    }

private:
    std::vector<MidiEvent> events;
    MidiQueue& queue;
    size_t next = 0;
};

} // namespace norvo::host
