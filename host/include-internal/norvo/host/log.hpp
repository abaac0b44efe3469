#pragma once
// The host's side of the log: its file and what reaches the terminal.
#include <string>

#include <norvo/log_sink.hpp>

namespace norvo::logger {

// Main thread. Starts writing log lines to the file (created or emptied).
void openLogFile(const std::string& path);
void closeLogFile();
// Any thread. Lines of this level and above are also printed on stderr: a program that tells
// the user in its own words (what the panel shows) keeps its routine lines in the log file.
void setTerminalLevel(int lowest);
// Any thread. When set, a line on stderr reads "norvo: warning: MESSAGE" (the level's name,
// without the source file and line that log.txt keeps), in the program's words.
void setPlainTerminalLines(bool plain);

} // namespace norvo::logger
