#pragma once
// A live MIDI input port (through RtMidi: JACK MIDI or the ALSA sequencer) whose messages go
// to a MIDI module's queue from RtMidi's own thread.
#include <memory>
#include <string>
#include <vector>

#include "midi_queue.hpp"

class RtMidiIn;

namespace norvo::host {

// Main thread. One line per MIDI input port of every compiled API: "N: API: name"; empty when
// there is none.
std::string listMidiPorts();

struct MidiPortName {
    std::string shown; // "API: name", as text that can be printed
    std::string name;  // as the API names it, which open takes
};
// Main thread. Every MIDI input port of every compiled API, in listMidiPorts' order.
std::vector<MidiPortName> midiPortNames();

class MidiInput {
public:
    MidiInput();
    // Main thread. Closes the port: no message reaches the queue after it returns.
    ~MidiInput();
    MidiInput(const MidiInput&) = delete;
    MidiInput& operator=(const MidiInput&) = delete;

    // Main thread. Opens the port that port names (its number as listMidiPorts counts them,
    // or part of its name; JACK's ports first) and sends its messages to queue, which must
    // outlive this. False with error (the name shown as printable text) when there is no
    // such port or it cannot be opened.
    bool open(const std::string& port, MidiQueue& queue, std::string& error);
    // Main thread, after open. The API and name of the port opened.
    const std::string& portName() const { return opened; }

private:
    std::unique_ptr<RtMidiIn> input;
    std::string opened;
};

} // namespace norvo::host
