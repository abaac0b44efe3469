/*
 * Reads a cable from its text form, writes it back in the same form, and checks a list of cables
 * against the modules they name. parseCable judges only the form, so its numbers may point at
 * nothing until checkCables has compared them with the real modules and jacks. Both report the
 * first problem they meet and stop there.
 */
#include "cables.hpp"

#include <map>
#include <utility>

#include "cli.hpp"

namespace norvo::host {
namespace {

// "A.outN" or "B.inM": a module number from 1, then a jack number from 1.
bool parseEnd(const std::string& text, const char* jack, size_t& module, int& number) {
    // For "2.in1" the dot is at 1: the module is "2", the kind is "in" and the jack number is "1".
    size_t dot = text.find('.');
    if (dot == std::string::npos) return false;
    std::string kind = text.substr(dot + 1, std::string(jack).size());
    if (kind != jack) return false;
    int64_t m = 0, n = 0;
    if (!cli::parseInt64(text.substr(0, dot), m) ||
        !cli::parseInt64(text.substr(dot + 1 + kind.size()), n))
        return false;
    // Digits only: "+1" and "01" are no numbers a user writes for a jack.
    for (char c : text)
        if (c == '+' || c == '-' || c == ' ') return false;
    // The upper limit keeps the jack number within an int for the cast below.
    if (m < 1 || n < 1 || m > 1000000000 || n > 1000000000) return false;
    module = size_t(m);
    number = int(n);
    return true;
}

std::string jackCount(size_t count, const char* kind) {
    return std::to_string(count) + " " + kind + (count == 1 ? "" : "s");
}

} // namespace

// Both ends are read into a local cable first, so the caller's cable stays as it was when the text
// is refused. A second colon is refused too.
bool parseCable(const std::string& text, Cable& cable, std::string& problem) {
    size_t colon = text.find(':');
    Cable parsed;
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos ||
        !parseEnd(text.substr(0, colon), "out", parsed.fromModule, parsed.output) ||
        !parseEnd(text.substr(colon + 1), "in", parsed.toModule, parsed.input)) {
        problem = "a cable is MODULE.outN:MODULE.inM (such as 1.out2:2.in1), not \"" + text + "\"";
        return false;
    }
    cable = parsed;
    return true;
}

std::string cableText(const Cable& cable) {
    return std::to_string(cable.fromModule) + ".out" + std::to_string(cable.output) + ":" +
           std::to_string(cable.toModule) + ".in" + std::to_string(cable.input);
}

bool checkCables(const std::vector<Cable>& cables, const std::vector<engine::Module*>& numbered,
                 size_t& bad, std::string& problem) {
    // The module that a number names, or null with problem saying why there is none.
    auto moduleOf = [&](size_t number) -> engine::Module* {
        // Zero has to be ruled out before number - 1 is used as an index, because an unsigned 0 -
        // 1 would wrap round.
        if (number < 1 || number > numbered.size()) {
            problem = "there is no module " + std::to_string(number) + " (" +
                      jackCount(numbered.size(), "module") + ")";
            return nullptr;
        }
        if (!numbered[number - 1])
            problem = "module " + std::to_string(number) + " was not made (see the warning above)";
        return numbered[number - 1];
    };
    // Maps an input, as its module and jack numbers, to the index of the cable that took it.
    std::map<std::pair<size_t, int>, size_t> taken;
    for (size_t i = 0; i < cables.size(); ++i) {
        const Cable& c = cables[i];
        bad = i;
        engine::Module* from = moduleOf(c.fromModule);
        if (!from) return false;
        engine::Module* to = moduleOf(c.toModule);
        if (!to) return false;
        if (c.output < 1 || size_t(c.output) > from->outputs.size()) {
            problem = "module " + std::to_string(c.fromModule) + " has no output " +
                      std::to_string(c.output) + " (it has " +
                      jackCount(from->outputs.size(), "output") + ")";
            return false;
        }
        if (c.input < 1 || size_t(c.input) > to->inputs.size()) {
            problem = "module " + std::to_string(c.toModule) + " has no input " +
                      std::to_string(c.input) + " (it has " +
                      jackCount(to->inputs.size(), "input") + ")";
            return false;
        }
        // emplace leaves an existing entry alone, so after a clash it still gives the earlier
        // cable. With 1.out1:2.in1 and then 3.out1:2.in1, the second finds (2, 1) taken: bad is 1
        // and the message quotes the first.
        auto [at, added] = taken.emplace(std::make_pair(c.toModule, c.input), i);
        if (!added) {
            problem = "input " + std::to_string(c.input) + " of module " +
                      std::to_string(c.toModule) + " already takes the cable " +
                      cableText(cables[at->second]) + ": an input takes one cable";
            return false;
        }
    }
    return true;
}

} // namespace norvo::host
