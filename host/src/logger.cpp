/*
 * Formats each message once and hands the same text to the terminal, the log file and an optional
 * sink. One mutex guards the file handle and the sink and keeps the lines of concurrent callers
 * whole, while the two terminal settings are atomics that change without it. The level threshold
 * filters the terminal alone.
 */
#include <norvo/logger.hpp>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include <norvo/host/log.hpp>
#include <norvo/string.hpp>

namespace norvo::logger {
namespace {

std::mutex logMutex;
// Null before the first open, after a close and after a failed open; log then skips the file.
FILE* logFile = nullptr;
LogSink logSink;
std::atomic<int> terminalLevel{INFO_LEVEL};
std::atomic<bool> plainTerminalLines{false};

const char* levelName(int level) {
    switch (level) {
    case DEBUG_LEVEL:
        return "debug";
    case INFO_LEVEL:
        return "info";
    case WARN_LEVEL:
        return "warn";
    case FATAL_LEVEL:
        return "fatal";
    default:
        return "log";
    }
}

} // namespace

void openLogFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(logMutex);
    if (logFile) std::fclose(logFile);
    // Mode "w" empties a file that already exists.
    logFile = std::fopen(path.c_str(), "w");
}

void closeLogFile() {
    std::lock_guard<std::mutex> lock(logMutex);
    if (logFile) std::fclose(logFile);
    logFile = nullptr;
}

void setTerminalLevel(int lowest) {
    terminalLevel.store(lowest, std::memory_order_relaxed);
}

void setPlainTerminalLines(bool plain) {
    plainTerminalLines.store(plain, std::memory_order_relaxed);
}

void setSink(LogSink sink) {
    std::lock_guard<std::mutex> lock(logMutex);
    logSink = std::move(sink);
}

void log(int level, const char* filename, int line, const char* format, ...) {
    char message[4096];
    va_list args;
    va_start(args, format);
    // A longer message is cut to 4095 bytes and its terminator.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // What a script or a file said reaches the terminal and log.txt as text: a control there
    // could rewrite the terminal's lines or command it.
    const std::string shown = string::printableLines(message);
    std::lock_guard<std::mutex> lock(logMutex);
    if (level < terminalLevel.load(std::memory_order_relaxed)) {
        // Only log.txt and the sink.
    } else if (plainTerminalLines.load(std::memory_order_relaxed)) {
        std::fprintf(stderr, "norvo: %s: %s\n", levelName(level), shown.c_str());
    } else {
        std::fprintf(stderr, "[%s %s:%d] %s\n", levelName(level), filename, line, shown.c_str());
    }
    if (logFile) {
        std::fprintf(logFile, "[%s %s:%d] %s\n", levelName(level), filename, line, shown.c_str());
        // Flushed per message, so that the last lines survive a crash of the process.
        std::fflush(logFile);
    }
    // Runs with logMutex held: a sink must not call log or setSink itself.
    if (logSink) logSink(level, filename, line, shown.c_str());
}

} // namespace norvo::logger
