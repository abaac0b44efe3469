/*
 * Turns the patch arguments of a command into changes to a session, in two stages. readPatchOption
 * only parses, gathering cables, the heard module and file names in a PatchOptions before any
 * module is looked at. Once the modules exist, addMidiModule may append one more, and
 * applyPatchOptions then checks the gathered values against the session and commits them. That
 * order matters, because cables and --out name modules by number, and the automatic MIDI cables
 * need midiModule to be set already.
 */
#include "patch_options.hpp"

#include <norvo/atomic_file.hpp>

#include "host_modules.hpp"

namespace norvo::host {

const char* const PATCH_OPTIONS_HELP =
    R"(  --cable A.outN:B.inM
                      join output N of module A to input M of module B (repeatable;
                      modules are numbered from 1 in the order of the files, or of the
                      patch's "row"); a cable delays by one frame, and an input takes
                      at most one cable
  --out M             the module whose outputs are heard (default: the one that the
                      patch names, else 1)
  --save-patch FILE   write the patch (its modules and cables) after the run
)";

const char* const PATCH_EXAMPLE_HELP =
    R"(
Several modules: each script file is a module (1, 2, ... in their order), or one patch file
holds them with its cables. For example, an oscillator into a filter, the filter heard:
  norvo render osc.csd filter.csd --cable 1.out1:2.in1 --out 2 -o out.wav
)";

// True means only that the argument was recognised, even when its value is missing or bad, so the
// caller has to look at error as well.
bool readPatchOption(const std::string& arg, cli::ArgumentReader& reader, PatchOptions& options,
                     std::string& error) {
    std::string value;
    if (arg == "--cable") {
        Cable cable;
        std::string problem;
        if (!reader.value(arg, value, error)) return true;
        if (parseCable(value, cable, problem))
            options.cables.push_back({value, cable});
        else
            error = "--cable " + value + ": " + problem;
    } else if (arg == "--out") {
        int64_t number = 0;
        if (!reader.value(arg, value, error)) return true;
        // Zero is refused because options.out uses it for "not given". Whether the module exists
        // is checked later, in applyPatchOptions.
        if (cli::parseInt64(value, number) && number >= 1 && number <= 1000000000)
            options.out = size_t(number);
        else
            error = "--out: \"" + value + "\" is not a module number (from 1)";
    } else if (arg == "--midi") {
        reader.value(arg, options.midi, error);
    } else if (arg == "--save-patch") {
        // Found out before a long run rather than after it.
        std::string reason;
        if (reader.value(arg, options.savePatch, error) &&
            !canWriteAtomically(options.savePatch, reason))
            error = "--save-patch: " + reason;
    } else {
        return false;
    }
    return true;
}

ModuleSlot* addMidiModule(PatchOptions& options, Session& session, std::string& error) {
    ModuleSlot* slot = session.addModule(HOST_PLUGIN_SLUG, MIDI_MODEL_SLUG, error);
    if (!slot) return nullptr;
    // On failure midiModule keeps its 0, which makes addMidiCables do nothing.
    options.midiModule = session.numberOf(*slot);
    session.setUpModule(*slot);
    return slot;
}

namespace {

// The MIDI module's V/oct, gate and velocity into module 1's first inputs, each where no cable
// or --input is already.
void addMidiCables(PatchOptions& options, const ControlOptions* controls, Session& session,
                   const std::vector<engine::Module*>& numbered) {
    const size_t midi = options.midiModule;
    // Nothing to feed when module 1 was not made, or when the MIDI module is itself module 1.
    if (midi == 0 || numbered.empty() || !numbered[0] || midi == 1) return;
    for (const auto& given : options.cables)
        if (given.second.fromModule == midi) return;
    std::vector<Cable> taken = session.playableCables();
    for (const auto& given : options.cables)
        taken.push_back(given.second);
    const ModuleControls* fed = controls ? controls->of(1) : nullptr;
    const size_t inputs = numbered[0]->inputs.size();
    for (int jack = 1; jack <= 3 && size_t(jack) <= inputs; ++jack) {
        // Jacks count from 1 and inputSet from 0.
        bool busy = fed && fed->inputSet[jack - 1];
        for (const Cable& c : taken)
            busy = busy || (c.toModule == 1 && c.input == jack);
        if (busy) continue;
        Cable cable{midi, jack, 1, jack};
        // Stored like a typed --cable, so the later check, error text and commit cover it too.
        // With the MIDI module as 3, jack 2 gives output 2 of module 3 into input 2 of module 1.
        options.cables.push_back({cableText(cable), cable});
    }
}

} // namespace

bool applyPatchOptions(PatchOptions& options, const ControlOptions* controls, Session& session,
                       std::string& error) {
    const std::vector<engine::Module*> numbered = session.numberedModules();
    // Has to come before the list below is built, since it appends to options.cables.
    addMidiCables(options, controls, session, numbered);
    std::vector<Cable> all = session.playableCables();
    const size_t fromPatch = all.size();
    for (const auto& given : options.cables)
        all.push_back(given.second);
    size_t bad = 0;
    std::string problem;
    if (!checkCables(all, numbered, bad, problem)) {
        // The patch's own wires were checked as it loaded: a clash is with a --cable.
        error = "--cable " + options.cables[bad >= fromPatch ? bad - fromPatch : 0].first + ": " +
                problem;
        return false;
    }
    if (controls && !checkControlModules(*controls, numbered, error)) return false;
    // An input fed by --input takes no cable besides.
    for (const Cable& c : all) {
        const ModuleControls* fed = controls ? controls->of(c.toModule) : nullptr;
        // The test for inputs above 6 comes first, so inputSet is not indexed for them.
        if (!fed || c.input > 6 || !fed->inputSet[c.input - 1]) continue;
        error = "--input " + (c.toModule > 1 ? std::to_string(c.toModule) + "." : std::string()) +
                std::to_string(c.input) + ": input " + std::to_string(c.input) + " of module " +
                std::to_string(c.toModule) + " takes the cable " + cableText(c) +
                " already: an input takes a cable or an --input, not both";
        return false;
    }
    if (options.out == 0 && session.heardModule > 0 && session.heardModule <= numbered.size() &&
        numbered[session.heardModule - 1]) {
        // The module that the patch hears.
        options.out = session.heardModule;
    } else if (options.out == 0) {
        // The first Audio module, which a live run plays; else the first module that was made.
        for (size_t n = 1; n <= numbered.size() && options.out == 0; ++n)
            if (isAudioModule(numbered[n - 1])) options.out = n;
        for (size_t n = 1; n <= numbered.size() && options.out == 0; ++n)
            if (numbered[n - 1]) options.out = n;
    } else if (options.out > numbered.size() || !numbered[options.out - 1]) {
        error = "--out " + std::to_string(options.out) + ": " +
                (options.out > numbered.size()
                     ? "there is no module " + std::to_string(options.out) + " (" +
                           std::to_string(numbered.size()) +
                           (numbered.size() == 1 ? " module)" : " modules)")
                     : "module " + std::to_string(options.out) + " was not made");
        return false;
    }
    // The session is changed only from here on, after every check has passed, so a false return
    // leaves its cables and heardModule as they were.
    for (const auto& given : options.cables)
        session.cables().push_back({given.second, -1});
    // A patch saved from here on hears the same module; one that said none still says none.
    if (session.heardModule > 0 || options.out != 1) session.heardModule = options.out;
    return true;
}

} // namespace norvo::host
