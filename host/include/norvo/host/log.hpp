#pragma once
// The host's side of the log: its file and a sink that tests use to read what was logged.
#include <functional>
#include <string>

#include <norvo/logger.hpp>

namespace norvo::logger {

using LogSink = std::function<void(int level, const char* file, int line, const char* message)>;

// Main thread. Starts writing log lines to the file (created or emptied).
void openLogFile(const std::string& path);
void closeLogFile();
// Any thread. Lines of this level and above are also printed on stderr: a program that tells
// the user in its own words (what the panel shows) keeps its routine lines in the log file.
void setTerminalLevel(int lowest);
// Any thread. When set, a line on stderr reads "norvo: warning: MESSAGE" (the level's name,
// without the source file and line that log.txt keeps), in the program's words.
void setPlainTerminalLines(bool plain);
// Any thread. Every later log line is also handed to sink (empty to remove it).
void setSink(LogSink sink);

} // namespace norvo::logger
