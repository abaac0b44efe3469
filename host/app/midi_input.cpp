#include "midi_input.hpp"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <vector>

#include <RtMidi.h>
#include <norvo/string.hpp>

#include "cli.hpp"
#include "realtime_audio.hpp"

namespace norvo::host {
namespace {

const char* const CLIENT_NAME = "norvo";

// Probing an API whose server is not running is no error worth printing.
void quietError(RtMidiError::Type, const std::string&, void*) {}

struct PortChoice {
    RtMidi::Api api;
    unsigned index;
    std::string name;
};

// RtMidi says on std::cerr why an API did not start (no JACK server, no ALSA sequencer) before
// an error callback can be given to it; while one is made, std::cerr writes nowhere.
class SilentCerr {
public:
    SilentCerr() : before(std::cerr.rdbuf(nullptr)) {}
    ~SilentCerr() {
        std::cerr.rdbuf(before);
        std::cerr.clear();
    }
    SilentCerr(const SilentCerr&) = delete;
    SilentCerr& operator=(const SilentCerr&) = delete;

private:
    std::streambuf* before;
};

std::unique_ptr<RtMidiIn> makeInput(RtMidi::Api api) {
    quietAudioLibraries();
    SilentCerr silent;
    try {
        auto in = std::make_unique<RtMidiIn>(api, CLIENT_NAME);
        in->setErrorCallback(quietError, nullptr);
        return in;
    } catch (const RtMidiError&) {
        return nullptr;
    }
}

std::vector<PortChoice> allPorts() {
    std::vector<PortChoice> ports;
    for (RtMidi::Api api : {RtMidi::UNIX_JACK, RtMidi::LINUX_ALSA}) {
        std::vector<RtMidi::Api> compiled;
        RtMidi::getCompiledApi(compiled);
        if (std::find(compiled.begin(), compiled.end(), api) == compiled.end()) continue;
        std::unique_ptr<RtMidiIn> in = makeInput(api);
        if (!in) continue;
        try {
            unsigned count = in->getPortCount();
            for (unsigned i = 0; i < count; ++i)
                ports.push_back({api, i, in->getPortName(i)});
        } catch (const RtMidiError&) {
            // An API that cannot list its ports has none to offer.
        }
    }
    return ports;
}

std::string apiName(RtMidi::Api api) {
    return api == RtMidi::UNIX_JACK ? "JACK" : api == RtMidi::LINUX_ALSA ? "ALSA" : "MIDI";
}

// RtMidi's thread (JACK's process thread for a JACK port). Every message of at most three
// bytes goes on; system exclusive is ignored before it gets here.
void received(double, std::vector<unsigned char>* message, void* user) {
    if (!message || message->empty() || message->size() > 3) return;
    MidiEvent event;
    event.size = uint8_t(message->size());
    std::memcpy(event.bytes, message->data(), message->size());
    static_cast<MidiQueue*>(user)->push(event);
}

} // namespace

std::string listMidiPorts() {
    std::string out;
    int n = 0;
    for (const MidiPortName& p : midiPortNames())
        out += std::to_string(n++) + ": " + p.shown + "\n";
    return out;
}

std::vector<MidiPortName> midiPortNames() {
    std::vector<MidiPortName> names;
    for (const PortChoice& p : allPorts())
        names.push_back({apiName(p.api) + ": " + norvo::string::printable(p.name), p.name});
    return names;
}

MidiInput::MidiInput() = default;

MidiInput::~MidiInput() {
    if (!input) return;
    try {
        input->cancelCallback();
        input->closePort();
    } catch (const RtMidiError&) {
        // A port whose server went away closes with its client.
    }
}

bool MidiInput::open(const std::string& port, MidiQueue& queue, std::string& error) {
    std::vector<PortChoice> ports = allPorts();
    const PortChoice* chosen = nullptr;
    int64_t number = -1;
    if (cli::parseInt64(port, number) && number >= 0 && size_t(number) < ports.size())
        chosen = &ports[size_t(number)];
    for (size_t i = 0; i < ports.size() && !chosen; ++i)
        if (ports[i].name.find(port) != std::string::npos) chosen = &ports[i];
    const std::string shown = "\"" + norvo::string::printable(port) + "\"";
    if (!chosen) {
        error = ports.empty()
                    ? "no MIDI input port matches " + shown + ": there is none"
                    : "no MIDI input port matches " + shown + " (norvo run --midi list shows them)";
        return false;
    }
    input = makeInput(chosen->api);
    opened = apiName(chosen->api) + ": " + norvo::string::printable(chosen->name);
    if (!input) {
        error = "cannot open the MIDI port " + opened + ": its API did not start";
        return false;
    }
    try {
        // Clock ticks, start and stop are wanted; system exclusive and active sensing are not.
        input->ignoreTypes(true, false, true);
        input->setCallback(received, &queue);
        input->openPort(chosen->index, "midi in");
    } catch (const RtMidiError& e) {
        error = "cannot open the MIDI port " + opened + ": " + e.getMessage();
        input.reset();
        return false;
    }
    if (!input->isPortOpen()) {
        error = "cannot open the MIDI port " + opened;
        input.reset();
        return false;
    }
    return true;
}

} // namespace norvo::host
