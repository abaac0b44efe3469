#pragma once
// A progress bar on stderr for long offline work, shown only on a terminal and only once the
// work has taken more than a second.
#include <chrono>
#include <cstdint>

namespace norvo::host {

class ProgressBar {
public:
    // Main thread. total is the amount of work (frames).
    explicit ProgressBar(int64_t total);
    // Main thread. done of total finished; redraws at most a few times a second.
    void update(int64_t done);
    // Main thread. Clears the bar's line when one was drawn.
    void finish();

private:
    int64_t total;
    bool terminal;
    bool shown = false;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point lastDrawn;
};

} // namespace norvo::host
