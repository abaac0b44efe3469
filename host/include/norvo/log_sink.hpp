#pragma once
// A second reader of the host's log lines: a plug-in's helper program hands them on to the
// plug-in, and tests read what was logged.
#include <functional>

#include <norvo/logger.hpp>

namespace norvo::logger {

using LogSink = std::function<void(int level, const char* file, int line, const char* message)>;

// Any thread. Every later log line is also handed to sink (empty to remove it).
void setSink(LogSink sink);

} // namespace norvo::logger
