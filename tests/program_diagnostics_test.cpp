// What norvo render tells the author of a script that does not compile or that names the
// module's channels wrongly, in both placements: the line of each compile error, the channel
// names that the module lacks, and the rates that a channel takes.
#include <gtest/gtest.h>

#include <string>

#include "csound_support.hpp"
#include "program_process.hpp"

using namespace program_test;
using csoundtest::document;

namespace {

// Runs norvo render on small scripts and compares its exit status and standard output with what
// the script's author should read. One table-driven test covers scripts with a mistake in them; a
// second takes a script with none and requires that nothing is said about channels or lines. Both
// go through each script twice, once per value of runScriptsInOwnProcess, which has to be written
// to the settings file before the program starts. Each run gets its own temporary directory, so
// neither settings nor log carry over.
struct DiagnosticCase {
    const char* what;
    // A whole document; the orchestras given to document() start on line 10.
    std::string script;
    // What the render's report must show, and the status it ends with.
    std::string message;
    // 1 where the script fails to compile or a channel is used at a rate it cannot take; 0 where a
    // channel name is merely unknown, since that only warns and the render still completes.
    int status;
    // Whether the message is a warning of the start, which log.txt keeps as well.
    bool logged;
};

const char* const WITHOUT_INSTRUMENTS_END = "<CsoundSynthesizer>\n"
                                            "<CsInstruments>\n"
                                            "instr 1\n"
                                            "  chnset a(0), \"out1\"\n"
                                            "endin\n"
                                            "<CsScore>\n"
                                            "i1 0 1\n"
                                            "</CsScore>\n"
                                            "</CsoundSynthesizer>\n";

TEST(ProgramDiagnostics, RenderNamesTheLineOfEachErrorAndTheChannelsThatTheModuleLacks) {
    const DiagnosticCase cases[] = {
        {"unknown opcode, whose line Csound prints apart",
         document("instr 1\n  asig oscilx 5, 220\n  chnset asig, \"out1\"\nendin"),
         "Csound could not compile\nline 11: Unable to find opcode entry for 'oscilx' with "
         "matching argument types\n",
         1, false},
        {"string left open, after an escaped quote and a quote in a comment",
         document("instr 1\n  prints \"say \\\"hi\\\" ; now\\n\"\n  ; a \" in a comment\n"
                  "  prints \"hello\n  chnset a(0), \"out1\"\nendin"),
         "Csound could not compile\nline 13: missing \" to terminate string\n", 1, false},
        {"missing end tag", WITHOUT_INSTRUMENTS_END,
         "Csound could not compile\nline 9 (the last): Missing end tag </CsInstruments> for the "
         "<CsInstruments> of line 2\n",
         1, false},
        {"knob name in upper case",
         document("instr 1\n  kx chnget \"K1\"\n  chnset a(kx), \"out1\"\nendin"),
         "line 11: channel \"K1\" is not one of the module's: knobs are \"k1\" to \"k6\", in "
         "lower case\n",
         0, true},
        {"input beyond the sixth",
         document("instr 1\n  ax chnget \"in7\"\n  chnset ax, \"out1\"\nendin"),
         "line 11: channel \"in7\" is not one of the module's: inputs are \"in1\" to \"in6\"\n", 0,
         true},
        {"output with a capital", document("instr 1\n  chnset oscili(0.5, 440), \"Out2\"\nendin"),
         "line 11: channel \"Out2\" is not one of the module's: outputs are \"out1\" to \"out6\", "
         "in lower case\n",
         0, true},
        {"knob read at audio rate",
         document("instr 1\n  ak chnget \"k1\"\n  chnset ak, \"out1\"\nendin"),
         "line 11: chnget.a: not initialised (channel \"k1\" read at audio rate: knobs take "
         "control or init rate only)\n",
         1, false},
        {"input read at both rates",
         document("instr 1\n  ain chnget \"in1\"\n  kin chnget \"in1\"\n"
                  "  chnset ain * kin, \"out1\"\nendin"),
         "line 12: chnget.k: not initialised (channel \"in1\" used at audio rate on line 11 and "
         "at control rate on line 12: an input takes one rate in a script, audio or control)\n",
         1, false},
    };
    // The expected text is the same for both placements, so a message that is lost or reworded on
    // its way from the separate process fails here.
    for (bool apart : {false, true}) {
        for (const DiagnosticCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (apart ? ", apart" : ", in the host's process"));
            // Made anew for every case: a log.txt left by an earlier case could otherwise satisfy
            // the log check below.
            TempDir dir;
            std::vector<std::string> env = norvoEnvironment(dir);
            writeFile(dir.file("user/Ostrel-Scriblet.json"),
                      std::string("{\"runScriptsInOwnProcess\": ") + (apart ? "true" : "false") +
                          "}");
            writeFile(dir.file("x.csd"), c.script);
            ProgramResult r =
                runProgram(NORVO_PROGRAM, {"render", dir.file("x.csd"), "--seconds", "0.2"}, env);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
            if (c.logged) {
                std::string log = readFile(dir.file("user/log.txt"));
                // Every message ends in a newline, which is cut off here so that the match does
                // not depend on what follows the text in the log.
                EXPECT_NE(log.find(c.message.substr(0, c.message.size() - 1)), std::string::npos)
                    << log;
            }
        }
    }
}

// Channels of the script's own, and the module's at their rates, pass without a word.
TEST(ProgramDiagnostics, TheScriptsOwnChannelsPassInSilence) {
    // "myLevel" and "gain1" resemble no module channel, while "k1" is read at control rate, "in1"
    // at audio rate only, and "l1r" is a channel of the module outside the knobs, inputs and
    // outputs.
    const std::string script = document("instr 1\n"
                                        "  kLevel chnget \"myLevel\"\n"
                                        "  chnset kLevel * 2, \"gain1\"\n"
                                        "  kx chnget \"k1\"\n"
                                        "  ain chnget \"in1\"\n"
                                        "  chnset ain * kx, \"out1\"\n"
                                        "  chnset kx, \"l1r\"\n"
                                        "endin",
                                        32, "1", "i1 0 3600");
    for (bool apart : {false, true}) {
        SCOPED_TRACE(apart ? "apart" : "in the host's process");
        TempDir dir;
        std::vector<std::string> env = norvoEnvironment(dir);
        writeFile(dir.file("user/Ostrel-Scriblet.json"),
                  std::string("{\"runScriptsInOwnProcess\": ") + (apart ? "true" : "false") + "}");
        writeFile(dir.file("own.csd"), script);
        ProgramResult r =
            runProgram(NORVO_PROGRAM, {"render", dir.file("own.csd"), "--seconds", "0.2"}, env);
        EXPECT_EQ(r.status, 0) << r.err;
        // Searches for the bare word, so any remark about a channel fails the test, whatever its
        // wording. The script itself prints nothing that could match.
        EXPECT_EQ(r.out.find("channel"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("line "), std::string::npos) << r.out;
    }
}

} // namespace
