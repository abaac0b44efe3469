#pragma once
// What the engine reads in a script's own text, beside Csound: the channels that its channel
// opcodes name, the names among them that miss the module's by a letter's case or a number,
// the channels used at a rate that they do not take, and the lines of the compile errors that
// Csound reports without one (a string left open, a missing end tag).
#include <string>
#include <vector>

// The rate at which a channel opcode uses a channel, as far as the text shows it.
enum class ChannelRate { UNKNOWN, AUDIO, CONTROL, STRING };

// One quoted channel name that a channel opcode (chnget, chnset, chnmix, chnclear, chn_k,
// chn_a, chn_S, ...) takes, on a line of the script's file (counted from 1).
struct ChannelUse {
    std::string name;
    int line;
    ChannelRate rate;
    // Whether the opcode writes the channel (chnset, chnmix, chnclear).
    bool writes;
};

// A note for the errors that Csound raises on a line: what is wrong with a channel there.
struct ChannelNote {
    int line;
    std::string text;
};

// What the text says about the module's channels: warnings to show at the start, one per
// line, and notes for the run-time errors of the lines that they name.
struct ChannelFindings {
    std::vector<std::string> warnings;
    std::vector<ChannelNote> notes;
};

// Any thread. Every channel name that a channel opcode in the <CsInstruments> section of the
// document takes as a quoted string, in the order of the text; comments, strings of other
// opcodes and the other sections are skipped. The caller owns the result.
std::vector<ChannelUse> channelUses(const std::string& document);

// Any thread. The warnings and notes on the channels of the document; empty for a script
// whose channels are the module's, at their rates, or its own. The caller owns the result.
ChannelFindings checkChannels(const std::string& document);

// Any thread. Csound's first compile error (from firstCsoundError) with the line of the file
// that it concerns in front, found in the document where Csound names none (a string that
// is never closed, a missing end tag, an instrument defined twice, a file that an #include
// names, an xout of the wrong types); the error as it is otherwise.
std::string withLineOfError(const std::string& error, const std::string& document);
