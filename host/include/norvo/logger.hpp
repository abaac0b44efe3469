#pragma once
// The host's log: one line per call to log.txt in the user folder and, from the host's
// terminal level up (info by default), to stderr.

namespace norvo::logger {

enum Level { DEBUG_LEVEL = 0, INFO_LEVEL = 1, WARN_LEVEL = 2, FATAL_LEVEL = 3 };

// Any thread (it takes a short lock; keep it off the audio path but for rare failures).
// Writes the level, the source file and line, and the formatted message.
void log(int level, const char* filename, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

} // namespace norvo::logger

#define NORVO_LOG(level, ...) ::norvo::logger::log(level, __FILE__, __LINE__, __VA_ARGS__)
