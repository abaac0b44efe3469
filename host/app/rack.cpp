#include "rack.hpp"

#include <norvo/thread_checks.hpp>

#include "host_modules.hpp"

#include <set>
#include <utility>

namespace norvo::host {

Rack::Rack(std::vector<engine::Module*> modules) : numbered(std::move(modules)) {
    NORVO_EXPECT_MAIN_THREAD("Rack::Rack");
    current = new CableSet;
    for (engine::Module* m : numbered)
        if (m) current->made.push_back(m);
}

Rack::~Rack() {
    NORVO_EXPECT_MAIN_THREAD("Rack::~Rack");
    delete current;
    delete incoming.exchange(nullptr);
    delete retired.exchange(nullptr);
}

bool Rack::setPatch(std::vector<engine::Module*> modules, const std::vector<Cable>& cables,
                    engine::Module* fed, engine::Module* heard, std::string& error) {
    NORVO_EXPECT_MAIN_THREAD("Rack::setPatch");
    size_t bad = 0;
    std::string problem;
    if (!checkCables(cables, modules, bad, problem)) {
        error = "cable " + cableText(cables[bad]) + ": " + problem;
        return false;
    }
    auto* next = new CableSet;
    next->links.reserve(cables.size());
    for (const Cable& c : cables)
        next->links.push_back({&modules[c.fromModule - 1]->outputs[size_t(c.output - 1)],
                               &modules[c.toModule - 1]->inputs[size_t(c.input - 1)]});
    for (engine::Module* m : modules)
        if (m) next->made.push_back(m);
    next->fed = fed;
    next->heard = heard;
    next->fedJacks = fedPorts(fed);
    next->heardJacks = heardPorts(heard);
    next->number = ++published;
    // The inputs that lose their cable are unplugged; the outputs keep their flag, which the
    // commands set for the outputs they hear. The modules left out are still alive here.
    std::set<std::pair<const engine::Module*, int>> plugged;
    for (const Cable& c : cables)
        plugged.insert({modules[c.toModule - 1], c.input});
    for (const Cable& c : given) {
        engine::Module* to = numbered[c.toModule - 1];
        if (!plugged.count({to, c.input})) to->inputs[size_t(c.input - 1)].setConnected(false);
    }
    for (const Cable& c : cables) {
        modules[c.toModule - 1]->inputs[size_t(c.input - 1)].setConnected(true);
        modules[c.fromModule - 1]->outputs[size_t(c.output - 1)].setConnected(true);
    }
    numbered = std::move(modules);
    given = cables;
    fedGiven = fed;
    heardGiven = heard;
    collect();
    // A set published before and never taken is replaced whole: the audio thread never saw it.
    delete incoming.exchange(next, std::memory_order_acq_rel);
    return true;
}

void Rack::setDeviceModules(engine::Module* fed, engine::Module* heard) {
    std::string error;
    // The cables were checked against these modules already.
    setPatch(numbered, given, fed, heard, error);
}

void Rack::collect() {
    NORVO_EXPECT_MAIN_THREAD("Rack::collect");
    delete retired.exchange(nullptr, std::memory_order_acq_rel);
}

void Rack::step(const engine::Module::ProcessArgs& args) {
    NORVO_EXPECT_STEPPING_THREAD("Rack::step");
    // A new set is taken only once the last one let go of has been freed, so that one place
    // is enough to hand it back.
    if (!retired.load(std::memory_order_acquire) && incoming.load(std::memory_order_relaxed)) {
        if (CableSet* next = incoming.exchange(nullptr, std::memory_order_acq_rel)) {
            // The inputs that the new set still drives are written again just below.
            for (const Link& link : current->links)
                link.to->setVoltage(0.f);
            retired.store(current, std::memory_order_release);
            current = next;
            taken.store(next->number, std::memory_order_release);
        }
    }
    // Every output still holds the frame before: nothing has processed yet in this frame.
    for (const Link& link : current->links)
        link.to->setVoltage(link.from->getVoltage());
    for (engine::Module* m : current->made)
        m->process(args);
}

} // namespace norvo::host
