#pragma once
// A script's lines in the host's log, one form for every engine and placement.
#include <cstddef>
#include <string>

// The preparing thread. Writes a message of a script's start to the host's log.
void logStartMessage(const std::string& path, const std::string& message);
// Any thread. Writes to the host's log that the script at path failed its step and stopped.
void logStepFailure(const std::string& path);
// Any thread but the audio thread. Writes one line of a script's messages (length bytes) to
// the host's log, naming the script by shownPath (already printable).
void logScriptLine(const std::string& shownPath, const char* text, size_t length);
// Any thread but the audio thread. Writes to the host's log how many of a script's lines found
// no room on their way; nothing when none.
void logScriptLinesLost(const std::string& shownPath, size_t lost);
