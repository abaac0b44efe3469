/*
 * Writes what a script says, and what becomes of it, to the host's log under one source name. The
 * start and step-failure functions make the path printable on each call, while the two for message
 * lines take a path converted beforehand, so a caller with many lines converts it once.
 */
#include "ScriptLog.hpp"

#include <norvo/logger.hpp>
#include <norvo/string.hpp>

// A script's lines have always been logged under the module's source, and log readers look
// for that name.
static const char* const SOURCE_NAME = "src/Scriblet.cpp";

void logStartMessage(const std::string& path, const std::string& message) {
    norvo::logger::log(norvo::logger::DEBUG_LEVEL, SOURCE_NAME, __LINE__, "Script %s: %s",
                       norvo::string::printable(path).c_str(), message.c_str());
}

void logScriptLine(const std::string& shownPath, const char* text, size_t length) {
    // The precision bounds the read, so text needs no terminating zero.
    norvo::logger::log(norvo::logger::DEBUG_LEVEL, SOURCE_NAME, __LINE__, "Script %s: %.*s",
                       shownPath.c_str(), int(length), text);
}

void logScriptLinesLost(const std::string& shownPath, size_t lost) {
    if (lost == 0) return;
    norvo::logger::log(norvo::logger::DEBUG_LEVEL, SOURCE_NAME, __LINE__,
                       "%zu messages of script %s were not kept", lost, shownPath.c_str());
}

void logStepFailure(const std::string& path) {
    norvo::logger::log(2, SOURCE_NAME, __LINE__, "Script %s process() failed. Stopped script.",
                       norvo::string::printable(path).c_str());
}
