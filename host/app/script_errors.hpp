#pragma once
// The errors that modules' scripts raise while they run, as the offline commands and a run
// without a window report them: each printed once on stderr, and counted.
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <norvo/engine.hpp>

namespace norvo::host {

class ScriptErrorPrinter {
public:
    // Main thread. Prints on `to` (stderr by default; the printer borrows it) each error that
    // the modules' scripts raised since the last call, one line each ("norvo: ERROR", with
    // "module N: " before it when there are several modules), and adds them to the count.
    // Errors whose text was not kept are counted and said in one line.
    void poll(const std::vector<engine::Module*>& modules);
    // Main thread. Errors taken so far, those without a kept text included.
    size_t count() const { return total; }
    // Main thread. "the script raised N error(s) while it ran", or empty when it raised none.
    std::string summary() const;

    std::FILE* to = stderr;
    // Main thread, when set: called before the first line that a poll prints (a progress
    // bar clears its line).
    std::function<void()> beforePrinting;

private:
    void printLine(size_t moduleIndex, size_t moduleCount, const std::string& text);
    // Whether this poll has printed a line yet.
    bool printed = false;

    size_t total = 0;
    // Reused between calls: the texts of one module's take.
    std::vector<std::string> taken;
};

} // namespace norvo::host
