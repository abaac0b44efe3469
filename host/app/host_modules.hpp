#pragma once
// The modules that the host itself provides beside the plug-in's, under a plug-in record of
// its own ("Norvo"): a patch names them as any module ({"maker": "Norvo", "kind": "MIDI"}),
// saves and loads them, and cables join them.
//
// - Audio: the audio device as jacks. What reaches its inputs is played (and written by an
//   offline render that hears it); its outputs carry the device's inputs (offline, --input).
// - MIDI: MIDI messages as control voltages, read from a MidiQueue at each message's frame.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <norvo/engine.hpp>
#include <norvo/plugin.hpp>
#include <norvo/ui/app.hpp>

#include "midi_queue.hpp"

namespace norvo::host {

constexpr const char* HOST_PLUGIN_SLUG = "Norvo";
constexpr const char* AUDIO_MODEL_SLUG = "Audio";
constexpr const char* MIDI_MODEL_SLUG = "MIDI";

// Main thread. The host's own plug-in record, made on first use and kept for the process.
plugin::Plugin* hostPlugin();

struct AudioModule : engine::Module {
    static constexpr int CHANNELS = 8;
    AudioModule();
};

class MidiInput;

struct MidiModule : engine::Module {
    enum OutputId { VOCT, GATE, VELOCITY, MODULATION, CLOCK, START, STOP, OUTPUT_COUNT };
    enum ParamId { BEND_RANGE, PARAM_COUNT };
    static constexpr float DEFAULT_BEND_SEMITONES = 2.f;
    static constexpr double TRIGGER_SECONDS = 0.001;

    MidiModule();
    // Main thread, once no thread steps the module: closes its port first.
    ~MidiModule() override;
    // Audio thread. Applies every queued message due by args.frame, then sets the outputs.
    void process(const ProcessArgs& args) override;
    // Main thread. {"port": name} for a module that reads a live port; null otherwise.
    json_t* dataToJson() override;
    // Main thread. Takes the port's name, which a live run opens.
    void dataFromJson(json_t* rootJ) override;
    // Main thread. Closes the port that the module reads and opens the one named (none for an
    // empty name). False with error when it cannot: the module then reads no port.
    bool readPort(const std::string& name, std::string& error);

    // The messages the module plays: written by one producer at a time, read by process.
    MidiQueue queue;
    // Main thread. The live port that the module reads (a name, or part of one), or empty.
    std::string port;
    // Main thread. The port opened for it, which writes to queue until it is closed: owned by
    // the module, so that a module taken out of a run (the window's Delete) closes it before
    // the queue goes.
    std::unique_ptr<MidiInput> input;

private:
    void apply(const MidiEvent& event, float sampleRate);
    void releaseAll();

    // Audio thread only. The keys held, oldest first, each once: the last one sounds.
    uint8_t held[128] = {};
    int heldCount = 0;
    int note = 60;
    float velocityVolts = 0.f;
    float modulationVolts = 0.f;
    // The bend's fraction of its range, -1 to 1.
    float bend = 0.f;
    // Frames left of each trigger.
    int64_t clockLeft = 0, startLeft = 0, stopLeft = 0;
};

// Any thread. Whether module is one of the host's Audio modules.
bool isAudioModule(const engine::Module* module);

// Main thread. The modules that the audio device feeds and plays in a live run: a patch's
// first Audio module, both ways, when numbered holds one; else fed and heard as they are.
void chooseDeviceModules(const std::vector<engine::Module*>& numbered, engine::Module*& fed,
                         engine::Module*& heard);

// Main thread. The jacks that a feed (the device's inputs, --input) writes: an Audio module's
// outputs, any other module's inputs.
std::vector<engine::Port*> fedPorts(engine::Module* module);
// Main thread. The jacks whose voltages are heard: an Audio module's inputs, any other
// module's outputs.
std::vector<engine::Port*> heardPorts(engine::Module* module);

} // namespace norvo::host
