/*
 * Fills a ScriptLabels from the channels that a compiled script has made. One pass over Csound's
 * channel list checks and stores the knob ranges and collects the names of the string channels.
 * After the list is freed, a second pass over the rows reads the label texts, but only from names
 * collected in the first. Ranges that are refused end up in the warning, one line each.
 */
#include "CsoundLabels.hpp"

#include <cstring>
#include <vector>

#include <csound/csound.h>
#include <norvo/string.hpp>

// The text of the string channel name, which the script made.
static std::string stringChannel(CSOUND* csound, const char* name) {
    int size = csoundGetChannelDatasize(csound, name);
    // Also keeps a negative size from becoming a huge size_t below.
    if (size <= 0) return "";
    // Csound copies the whole of its buffer, terminated within it; one zero more is ours.
    std::vector<char> text(size_t(size) + 1, '\0');
    csoundGetStringChannel(csound, name, text.data());
    // Built from the pointer, so the text ends at the first zero and the rest of the buffer is
    // dropped.
    return std::string(text.data());
}

// The array reference lets the compiler deduce BYTES, so the limit passed on is the slot's own
// size.
template <size_t BYTES>
static void setFromChannel(char (&slot)[BYTES], CSOUND* csound, const std::string& name) {
    std::string text = stringChannel(csound, name.c_str());
    setLabelText(slot, BYTES, text.data(), text.size());
}

// Which row's control a channel of the script names ("k3" is knob 3), or -1.
static int knobRow(const char* name) {
    // The third character must end the name, so "k3.name" gives -1 while "k3" gives '3' - '1' = 2.
    // An empty name fails the first test, before name[1] is read.
    if (name[0] != 'k' || name[1] < '1' || name[1] > '0' + ROW_COUNT || name[2] != '\0') return -1;
    return name[1] - '1';
}

void readCsoundLabels(CSOUND* csound, ScriptLabels& labels, std::string& warning) {
    labels = ScriptLabels();
    warning.clear();
    controlChannelInfo_t* channels = nullptr;
    int count = csoundListChannels(csound, &channels);
    std::vector<std::string> strings;
    for (int i = 0; i < count; ++i) {
        const controlChannelInfo_t& channel = channels[i];
        if (!channel.name) continue;
        // The type also carries input and output direction bits; the mask leaves the kind alone.
        int kind = channel.type & CSOUND_CHANNEL_TYPE_MASK;
        if (kind == CSOUND_STRING_CHANNEL) strings.push_back(channel.name);
        int row = knobRow(channel.name);
        if (kind != CSOUND_CONTROL_CHANNEL || row < 0) continue;
        KnobRange range;
        range.scale = int32_t(channel.hints.behav);
        range.minimum = float(channel.hints.min);
        range.maximum = float(channel.hints.max);
        range.defaultValue = float(channel.hints.dflt);
        std::string problem = knobRangeProblem(range);
        if (problem.empty()) {
            labels.knobRanges[row] = range;
            continue;
        }
        // The break goes before each later message, so the warning never ends in one.
        if (!warning.empty()) warning += "\n";
        warning += norvo::string::f("Knob k%d's range is ignored: %s; it runs 0 to 1", row + 1,
                                    problem.c_str());
    }
    if (channels) csoundDeleteChannelList(csound, channels);
    // Only the channels that the script made: asking for another would make it.
    auto made = [&](const std::string& name) {
        for (const std::string& s : strings)
            if (s == name) return true;
        return false;
    };
    for (int j = 0; j < ROW_COUNT; ++j) {
        std::string row = std::to_string(j + 1);
        if (made("k" + row + ".name"))
            setFromChannel(labels.knobNames[j], csound, "k" + row + ".name");
        if (made("k" + row + ".unit"))
            setFromChannel(labels.knobUnits[j], csound, "k" + row + ".unit");
        if (made("s" + row + ".name"))
            setFromChannel(labels.switchNames[j], csound, "s" + row + ".name");
        if (made("in" + row + ".name"))
            setFromChannel(labels.inputNames[j], csound, "in" + row + ".name");
        if (made("out" + row + ".name"))
            setFromChannel(labels.outputNames[j], csound, "out" + row + ".name");
    }
}
