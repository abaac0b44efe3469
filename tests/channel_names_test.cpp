// The reader of a script's channel names: which quoted names count as channels of a channel
// opcode, at what rate and on which line of the file, and what it says about them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChannelNames.hpp"

namespace {

// A document whose orchestra starts on line 4.
std::string csd(const std::string& orchestra) {
    return "<CsoundSynthesizer>\n<CsOptions>\n</CsOptions><CsInstruments>\n" + orchestra +
           "\n</CsInstruments>\n<CsScore>\ni 1 0 1 \"k2\"\n</CsScore>\n</CsoundSynthesizer>\n";
}

// A use as the tests write it: name@line, then a for audio, k for control, S for a string,
// ? for a rate that the text does not show, and w for a write.
std::string shown(const std::vector<ChannelUse>& uses) {
    std::string text;
    for (const ChannelUse& use : uses) {
        static const char rates[] = {'?', 'a', 'k', 'S'};
        text += (text.empty() ? "" : " ") + use.name + "@" + std::to_string(use.line) +
                rates[int(use.rate)] + (use.writes ? "w" : "");
    }
    return text;
}

TEST(ChannelNames, FindsTheNamesThatChannelOpcodesTakeAndTheirRates) {
    const struct {
        const char* what;
        const char* orchestra;
        const char* uses;
    } cases[] = {
        {"statements read at the rate of their output",
         "ak chnget \"k1\"\nkx chnget \"in1\"\ngaIn chnget \"in2\"\nSname chnget \"s1\"",
         "k1@4a in1@5k in2@6a s1@7S"},
        {"writes at the rate of their value",
         "chnset asig * kenv, \"out1\"\nchnset 1, \"l1r\"\nchnset kenv, \"sl1g\"\n"
         "chnset a(kx), \"out2\"\nchnset lfo(1, 2), \"out3\"\nchnset downsamp:k(asig), \"out4\"",
         "out1@4aw l1r@5kw sl1g@6kw out2@7aw out3@8?w out4@9kw"},
        {"calls within expressions",
         "chnset chnget:k(\"k1\") * 2, \"out2\"\nkx = chnget:a(\"in3\") + 1",
         "out2@4kw k1@4k in3@5a"},
        {"declarations, mixes and clears",
         "chn_k \"in1\", 1\nchn_a \"out4\", 2\nchn_S \"k5\", 1\nchnmix asig, \"out1\"\n"
         "chnclear \"out1\", \"out2\"",
         "in1@4k out4@5a k5@6S out1@7aw out1@8aw out2@8aw"},
        {"comments and other opcodes' strings are not channels",
         "; kx chnget \"K1\"\n/* chnset kx,\n \"out7\" */ prints \"chnget \\\"K1\\\"\"\n"
         "kx chnget \"k2\" // chnget \"K3\"\nprints {{ chnget \"K4\"\n }}\nky chnget \"k3\"",
         "k2@7k k3@10k"},
        {"a name that the text computes is not one it names",
         "kx chnget sprintf(\"k%d\", 1)\nchnset kx, \"out1\"", "out1@5kw"},
        {"a statement continued on the next line", "chnset kx, \\\n  \"out1\"\nky chnget \"k1\"",
         "out1@5kw k1@6k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shown(channelUses(csd(c.orchestra))), c.uses);
    }
}

TEST(ChannelNames, WarnsOfNamesNearTheModulesAndOfRatesThatTheyDoNotTake) {
    const struct {
        const char* what;
        const char* orchestra;
        std::vector<std::string> warnings;
    } cases[] = {
        {"names off by case or number",
         "kx chnget \"K1\"\nkx chnget \"s0\"\nchnset 1, \"sl7r\"\nchnset 1, \"L2G\"\n"
         "kx chnget \"K1\"",
         {"line 4: channel \"K1\" is not one of the module's: knobs are \"k1\" to \"k6\", in "
          "lower case",
          "line 5: channel \"s0\" is not one of the module's: switches are \"s1\" to \"s6\"",
          "line 6: channel \"sl7r\" is not one of the module's: switch lights are \"sl1r\" to "
          "\"sl6b\"",
          "line 7: channel \"L2G\" is not one of the module's: row lights are \"l1r\" to \"l6b\", "
          "in lower case"}},
        {"the script's own names and the module's at their rates",
         "kx chnget \"myLevel\"\nchnset kx, \"gain1\"\nchnset kx, \"kick\"\nkx chnget \"k6\"\n"
         "ax chnget \"in6\"\nchnset ax, \"out6\"\nchnset lfo(1, 2), \"out6\"",
         {}},
        {"a switch read at audio rate",
         "as chnget \"s2\"",
         {"line 4: channel \"s2\" read at audio rate: switches take control or init rate only"}},
        {"an output written at both rates",
         "chnset kx, \"out3\"\nchnset asig, \"out3\"",
         {"line 5: channel \"out3\" used at control rate on line 4 and at audio rate on line 5: "
          "an output takes one rate in a script, audio or control"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(checkChannels(csd(c.orchestra)).warnings, c.warnings);
    }
    // Each line of a channel at two rates gets the note for its run-time error.
    ChannelFindings findings =
        checkChannels(csd("kx chnget \"in1\"\nprints \"\"\nax chnget \"in1\""));
    ASSERT_EQ(findings.notes.size(), 2u);
    EXPECT_EQ(findings.notes[0].line, 4);
    EXPECT_EQ(findings.notes[1].line, 6);
}

TEST(ChannelNames, FindsTheLineOfErrorsThatCsoundGivesWithoutOne) {
    const std::string unclosed = csd("prints \"a \\\"quoted\\\" word\"\n; it\"s\n"
                                     "prints {{ \" }}\nprints \"open\nprints \"x\"");
    const std::string twoUdos = csd("opcode One, k, k\n  kx xin\n  xout kx\nendop\n"
                                    "opcode Two, a, k\n  kx xin\n  ax = 0\n  xout ax\n  xout kx\n"
                                    "endop");
    const struct {
        const char* what;
        const char* error;
        std::string document;
        const char* located;
    } cases[] = {
        {"a string left open after escaped quotes, a quote in a comment and one in {{ }}",
         "missing \" to terminate string", unclosed, "line 7: missing \" to terminate string"},
        {"a string left open in the score", "missing \" to terminate string",
         "<CsInstruments>\n</CsInstruments>\n<CsScore>\ni 1 0 1 \"a\n</CsScore>\n",
         "line 4: missing \" to terminate string"},
        {"a missing end tag", "Missing end tag </CsScore>",
         "<CsoundSynthesizer>\n<CsScore>\ni 1 0 1\n\n\n",
         "line 3 (the last): Missing end tag </CsScore> for the <CsScore> of line 2"},
        {"an instrument defined twice", "error: instr 2 redefined",
         csd("instr 1, 2\nendin\ninstr 3\nendin\ninstr 2 ; again\nendin"),
         "line 8: instr 2 redefined"},
        {"an include that does not open", "Cannot open #include'd file parts/nofile.inc",
         csd("#include \"other.inc\"\n#include \"parts/nofile.inc\""),
         "line 5: Cannot open #include'd file parts/nofile.inc"},
        {"an xout of the wrong types",
         "error: invalid xout statement for UDO: defined 'a', found 'k'", twoUdos,
         "line 12: invalid xout statement for UDO: defined 'a', found 'k'"},
        {"an error that names its line already", "line 9: Unable to find opcode entry", unclosed,
         "line 9: Unable to find opcode entry"},
        {"a string that the text shows closed", "missing \" to terminate string",
         csd("prints \"x\""), "missing \" to terminate string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(withLineOfError(c.error, c.document), c.located);
    }
}

} // namespace
