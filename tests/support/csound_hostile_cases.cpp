#include "csound_hostile_cases.hpp"

#include "csound_support.hpp"

namespace csoundtest {

const char* const KNOWN_GOOD_ORCHESTRA = R"(
instr 1
  chnset a(chnget:k("k1")), "out1"
  chnset a(0.25), "out2"
  chnset 0.5, "l1g"
endin
)";

static std::string longMessageOrchestra() {
    std::string orchestra = "instr 1\n  prints \"";
    orchestra += std::string(20000, 'y');
    orchestra += "\\n\"\nendin\n";
    return orchestra;
}

// Csound grows its copy of a script in small steps, which AddressSanitizer's realloc turns
// into quadratic copying: ten megabytes take many minutes there, one takes seconds.
#if defined(__SANITIZE_ADDRESS__)
static const size_t BIG_SCRIPT_BYTES = 1024 * 1024;
#else
static const size_t BIG_SCRIPT_BYTES = 10 * 1024 * 1024;
#endif

// A valid document with BIG_SCRIPT_BYTES of comment lines in its orchestra.
static std::string bigScript() {
    std::string padding;
    std::string line = "; " + std::string(98, 'z') + "\n";
    while (padding.size() < BIG_SCRIPT_BYTES)
        padding += line;
    return document(padding + KNOWN_GOOD_ORCHESTRA);
}

// Scripts that end themselves, or that Csound gives up on, half a second after they start,
// while row 2 plays a constant. Each prints once as it ends, on the audio thread.
std::vector<HostileCase> endingCases() {
    const std::string playing = "instr 1\n  chnset a(0.25), \"out2\"\nendin\n";
    const std::string score = "i1 0 z\ni2 0.5 1";
    const std::string included =
        "#include \"" SCRIBLET_SOURCE_DIR "/tests/scripts/exit_now.inc\"\n";
    const std::string compiled = "instr 2\n  ires compilestr strcat(\"instr 3\\n\", "
                                 "strcat(\"exit\", \"now\\nendin\\n\"))\n"
                                 "  schedule 3, 0, 1\nendin\n";
    // Csound cannot allocate the delay line and gives up on the script.
    const std::string fatal = "instr 2\n  a1 delayr 1e9\n  delayw a(0)\nendin\n";
    const char* ended = "Csound ended the script";
    std::vector<HostileCase> cases = {
        {"exitnow in an included file", document(playing + included, 32, "1", score), ended, 0.25f,
         true},
        {"exitnow in a string compiled at run time", document(playing + compiled, 32, "1", score),
         ended, 0.25f, true},
        {"a fatal error while the script plays", document(playing + fatal, 32, "1", score),
         "Csound ended the script: memory allocate failure", 0.25f, true},
    };
    for (HostileCase& ending : cases)
        ending.endsWhilePlaying = true;
    return cases;
}

std::vector<HostileCase> hostileCases() {
    const char* everyPeriod = "instr 1\n  printks \"tick\\n\", 0\nendin\n";
    const char* outOneAsControl = "chn_k \"out1\", 3\ninstr 1\n  chnset 3, \"out1\"\n"
                                  "  chnset a(0.5), \"out2\"\nendin\n";
    const float unchecked = std::nanf("");
    std::vector<HostileCase> cases = {
        {"syntax error", document("instr 1\n  aout oscil 1,\nendin\n"), "Csound could not compile"},
        {"unterminated document", "<CsoundSynthesizer><CsInstruments>instr 1\n", nullptr},
        {"empty orchestra", document(""), nullptr},
        {"score that ends at once", document(KNOWN_GOOD_ORCHESTRA, 32, "1", "e"), nullptr, 0.f},
        {"ksmps 0", document(KNOWN_GOOD_ORCHESTRA, 0), nullptr},
        {"ksmps 1", document(KNOWN_GOOD_ORCHESTRA, 1), nullptr, 0.25f},
        {"ksmps 4097", document(KNOWN_GOOD_ORCHESTRA, 4097),
         "ksmps 4097 is larger than the block of 4096 frames"},
        // Csound itself refuses a period this long.
        {"ksmps 100000", document(KNOWN_GOOD_ORCHESTRA, 100000), "Csound could not compile"},
        {"0dbfs 0.001", document(KNOWN_GOOD_ORCHESTRA, 32, "0.001"), nullptr, 250.f},
        {"a message every period", document(everyPeriod, 1), "tick\n", unchecked, true},
        {"a message of 20000 bytes", document(longMessageOrchestra()), nullptr},
        {"out1 declared as a control channel", document(outOneAsControl), nullptr},
        {"invalid UTF-8",
         document("; \xff\xfe\xc3\x28 comment\n" + std::string(KNOWN_GOOD_ORCHESTRA) +
                  "instr 2\n  prints \"\xe2\x82 \xf0\x9f\"\nendin\n"),
         nullptr, 0.25f},
        {"NUL bytes", std::string("<CsoundSynthesizer>\0\0\0<CsInstruments>", 37), nullptr},
        {"ten megabytes (one under AddressSanitizer)", bigScript(), nullptr, 0.25f},
        {"a MIDI device that cannot open",
         document(KNOWN_GOOD_ORCHESTRA, 32, "1", "i1 0 3600", "-M0"), "Csound could not start"},
        {"a utility in the options",
         document(KNOWN_GOOD_ORCHESTRA, 32, "1", "i1 0 3600", "-dU sndinfo"),
         "Csound option -U is not available here"},
    };
    for (HostileCase& ending : endingCases())
        cases.push_back(ending);
    return cases;
}

} // namespace csoundtest
