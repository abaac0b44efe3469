#pragma once
// The options with which a command builds a patch from what it is given: the files (several
// scripts, or one patch), --cable between their modules, --out for the module that is heard,
// and --save-patch.
#include <string>
#include <utility>
#include <vector>

#include "cables.hpp"
#include "cli.hpp"
#include "control_options.hpp"
#include "session.hpp"

namespace norvo::host {

struct PatchOptions {
    std::vector<std::string> files;
    // Each --cable as given, and read.
    std::vector<std::pair<std::string, Cable>> cables;
    // The module whose outputs are heard (from 1); 0 until --out gives one: the first module.
    size_t out = 0;
    std::string savePatch;
    // --midi as given: a MIDI file (render) or a port (run); empty without it.
    std::string midi;
    // The number of the MIDI module that --midi added, 0 without one.
    size_t midiModule = 0;
};

// The help lines of these options, and a two-module example.
extern const char* const PATCH_OPTIONS_HELP;
extern const char* const PATCH_EXAMPLE_HELP;

// Main thread. When arg is --cable, --out or --save-patch, reads its value into options and
// returns true (a bad value sets error); false for any other argument.
bool readPatchOption(const std::string& arg, cli::ArgumentReader& reader, PatchOptions& options,
                     std::string& error);

// Main thread, once the files are opened and when --midi was given. Adds a MIDI module after
// the others (options.midiModule); null with error when it cannot be made.
ModuleSlot* addMidiModule(PatchOptions& options, Session& session, std::string& error);

// Main thread, once the files are opened. Adds the --cable cables to the session's and checks
// every cable, the modules that --out and the controls name, and that no input takes both a
// cable and an --input; sets options.out to the module heard (the patch's, else its first
// Audio module, else module 1). The MIDI module that --midi added feeds inputs 1, 2 and 3 of
// module 1 (V/oct, gate, velocity) unless a --cable leaves it, or those inputs take a cable or
// an --input already. False with error naming the
// argument or the patch's wire (a bad argument: status 2).
bool applyPatchOptions(PatchOptions& options, const ControlOptions* controls, Session& session,
                       std::string& error);

} // namespace norvo::host
