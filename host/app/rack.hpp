#pragma once
// The modules of a run and the cables between them, stepped together frame by frame: by the
// offline render's thread and by the real-time audio callback alike.
//
// Each frame, every cable first carries its output's voltage of the frame before to its input,
// then every module processes once. A cable therefore delays by exactly one frame, whatever the
// order of the modules, and a loop of cables (feedback) is as well defined as a chain. An input
// without a cable keeps what its feeder writes, 0 V when nothing does.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <norvo/engine.hpp>

#include "cables.hpp"

namespace norvo::host {

class Rack {
public:
    // Main thread. The modules by number, module N at numbered[N - 1], null for a module of
    // the patch that was not made; borrowed, they must outlive the rack. No cable yet.
    explicit Rack(std::vector<engine::Module*> numbered);
    // Main thread, once the audio thread no longer steps the rack.
    ~Rack();
    Rack(const Rack&) = delete;
    Rack& operator=(const Rack&) = delete;

    // Main thread. Checks the cables (checkCables) and publishes them as a new fixed set: the
    // audio thread takes it at the start of its next frame, without a lock, and then sets the
    // inputs that lost their cable to 0 V. Marks the jacks' connected flags. False with error
    // ("cable 1.out7:2.in1: module 1 has no output 7 (it has 6)") and the cables unchanged.
    bool setCables(const std::vector<Cable>& cables, std::string& error) {
        return setPatch(numbered, cables, fedGiven, heardGiven, error);
    }
    // Main thread. Publishes new modules (numbered as for the constructor), their cables and
    // the modules whose inputs the device feeds and whose outputs it plays (modules of
    // numbered, or null) as one set, taken as setCables's is. A module left out may be deleted
    // once takenSets() reaches publishedSets() as it is on return. False with error and
    // nothing changed when a cable is bad.
    bool setPatch(std::vector<engine::Module*> numbered, const std::vector<Cable>& cables,
                  engine::Module* fed, engine::Module* heard, std::string& error);
    // Main thread. The device's modules (see setPatch), published with the cables as they are.
    void setDeviceModules(engine::Module* fed, engine::Module* heard);
    // Main thread. The device's modules last given.
    engine::Module* fedGivenModule() const { return fedGiven; }
    engine::Module* heardGivenModule() const { return heardGiven; }
    // Main thread. How many sets have been published.
    uint64_t publishedSets() const { return published; }
    // Any thread. The number of the last set that the audio thread took (from 1; 0 for none):
    // from then on it touches no module that that set left out.
    uint64_t takenSets() const { return taken.load(std::memory_order_acquire); }
    // Audio thread, after step: the modules of the set it follows, null for none.
    engine::Module* fedModule() const { return current->fed; }
    engine::Module* heardModule() const { return current->heard; }
    // Audio thread, after step: the jacks that the device feeds and plays, in order (see
    // fedPorts and heardPorts), of the set it follows; owned by the rack.
    const std::vector<engine::Port*>& fedJacks() const { return current->fedJacks; }
    const std::vector<engine::Port*>& heardJacks() const { return current->heardJacks; }
    // Main thread. The cables last given to setCables.
    const std::vector<Cable>& cables() const { return given; }
    // Main thread. Frees the sets of cables that the audio thread has let go of; setCables
    // does so too.
    void collect();

    // Audio thread, once per frame; allocates nothing, takes no lock. Carries the cables, then
    // processes every module.
    void step(const engine::Module::ProcessArgs& args);

    // Main thread. Module number (from 1), or null for one that is not there or was not made.
    engine::Module* module(size_t number) const {
        return number >= 1 && number <= numbered.size() ? numbered[number - 1] : nullptr;
    }
    // Main thread. The modules by number, as last given (owned by the caller).
    const std::vector<engine::Module*>& numberedModules() const { return numbered; }

private:
    struct Link {
        const engine::Output* from;
        engine::Input* to;
    };
    // One fixed set of cables, made on the main thread and read by the audio thread only once
    // published.
    struct CableSet {
        std::vector<Link> links;
        // The modules that were made, in order: the ones that the audio thread processes.
        std::vector<engine::Module*> made;
        engine::Module* fed = nullptr;
        engine::Module* heard = nullptr;
        std::vector<engine::Port*> fedJacks;
        std::vector<engine::Port*> heardJacks;
        uint64_t number = 0;
    };

    std::vector<engine::Module*> numbered;
    std::vector<Cable> given;
    engine::Module* fedGiven = nullptr;
    engine::Module* heardGiven = nullptr;
    uint64_t published = 0;
    std::atomic<uint64_t> taken{0};
    // Audio thread only, once playing: the set it follows.
    CableSet* current = nullptr;
    // Main thread puts a new set here; the audio thread takes it.
    std::atomic<CableSet*> incoming{nullptr};
    // The audio thread puts the set it let go of here, and takes a new one only while this is
    // empty; the main thread frees it.
    std::atomic<CableSet*> retired{nullptr};
};

} // namespace norvo::host
