#include "rack.hpp"

#include <set>
#include <utility>

namespace norvo::host {

Rack::Rack(std::vector<engine::Module*> modules) : numbered(std::move(modules)) {
    for (engine::Module* m : numbered)
        if (m) made.push_back(m);
    current = new CableSet;
}

Rack::~Rack() {
    delete current;
    delete incoming.exchange(nullptr);
    delete retired.exchange(nullptr);
}

bool Rack::setCables(const std::vector<Cable>& cables, std::string& error) {
    size_t bad = 0;
    std::string problem;
    if (!checkCables(cables, numbered, bad, problem)) {
        error = "cable " + cableText(cables[bad]) + ": " + problem;
        return false;
    }
    auto* next = new CableSet;
    next->links.reserve(cables.size());
    for (const Cable& c : cables)
        next->links.push_back({&numbered[c.fromModule - 1]->outputs[size_t(c.output - 1)],
                               &numbered[c.toModule - 1]->inputs[size_t(c.input - 1)]});
    // The inputs that lose their cable are unplugged; the outputs keep their flag, which the
    // commands set for the outputs they hear.
    std::set<std::pair<size_t, int>> plugged;
    for (const Cable& c : cables)
        plugged.insert({c.toModule, c.input});
    for (const Cable& c : given)
        if (!plugged.count({c.toModule, c.input}))
            numbered[c.toModule - 1]->inputs[size_t(c.input - 1)].setConnected(false);
    for (const Cable& c : cables) {
        numbered[c.toModule - 1]->inputs[size_t(c.input - 1)].setConnected(true);
        numbered[c.fromModule - 1]->outputs[size_t(c.output - 1)].setConnected(true);
    }
    given = cables;
    collect();
    // A set published before and never taken is replaced whole: the audio thread never saw it.
    delete incoming.exchange(next, std::memory_order_acq_rel);
    return true;
}

void Rack::collect() {
    delete retired.exchange(nullptr, std::memory_order_acq_rel);
}

void Rack::step(const engine::Module::ProcessArgs& args) {
    // A new set is taken only once the last one let go of has been freed, so that one place
    // is enough to hand it back.
    if (!retired.load(std::memory_order_acquire) && incoming.load(std::memory_order_relaxed)) {
        if (CableSet* next = incoming.exchange(nullptr, std::memory_order_acq_rel)) {
            // The inputs that the new set still drives are written again just below.
            for (const Link& link : current->links)
                link.to->setVoltage(0.f);
            retired.store(current, std::memory_order_release);
            current = next;
        }
    }
    // Every output still holds the frame before: nothing has processed yet in this frame.
    for (const Link& link : current->links)
        link.to->setVoltage(link.from->getVoltage());
    for (engine::Module* m : made)
        m->process(args);
}

} // namespace norvo::host
