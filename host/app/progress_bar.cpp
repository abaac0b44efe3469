/*
 * Draws a bar over itself on one stderr line by starting each print with a carriage return; update
 * sets shown, which tells finish whether there is a line to blank.
 */
#include "progress_bar.hpp"

#include <cstdio>
#include <unistd.h>

namespace norvo::host {

ProgressBar::ProgressBar(int64_t totalWork)
    : total(totalWork), terminal(::isatty(STDERR_FILENO) == 1),
      started(std::chrono::steady_clock::now()) {}

void ProgressBar::update(int64_t done) {
    if (!terminal || total <= 0) return;
    auto now = std::chrono::steady_clock::now();
    if (now - started < std::chrono::seconds(1)) return;
    // Work that has reached total skips the 100 ms limit, so the bar can end on 100%.
    if (shown && now - lastDrawn < std::chrono::milliseconds(100) && done < total) return;
    constexpr int WIDTH = 40;
    int filled = int(done * WIDTH / total);
    char bar[WIDTH + 1];
    for (int i = 0; i < WIDTH; ++i)
        bar[i] = i < filled ? '#' : '-';
    bar[WIDTH] = 0;
    std::fprintf(stderr, "\r[%s] %3d%%", bar, int(done * 100 / total));
    std::fflush(stderr);
    shown = true;
    lastDrawn = now;
}

void ProgressBar::finish() {
    // 48 spaces cover the 47 columns drawn: 42 of bracketed bar, a space, four of percentage.
    if (shown) std::fprintf(stderr, "\r%*s\r", 48, "");
    shown = false;
}

} // namespace norvo::host
