// How many modules running examples/template.csd one audio thread carries in real time at
// 48 kHz, against how many bare Csound instances on the same text one loop carries.
//
//   capacity_bench [SECONDS] [ROUNDS]
//   capacity_bench scan [SECONDS]       the load of 8 to 128 copies on each side
//
// Each side runs N copies for SECONDS of audio (default 0.25) and its load is the time taken
// over SECONDS (the thread's CPU time, so that other processes on a shared machine do not
// count); the capacity is the largest N whose load is at most 1. The two sides take
// turns ROUNDS times (default 1); the medians count.
#include <cstdlib>
#include <memory>

#include "bench_support.hpp"

namespace {

const int RATE = 48000;

// Seconds of work per second of audio for n modules, processed frame by frame as the host
// does.
double moduleLoad(int n, double seconds) {
    std::vector<std::unique_ptr<bench::RunningModule>> modules;
    for (int i = 0; i < n; ++i)
        modules.push_back(std::make_unique<bench::RunningModule>(bench::templatePath()));
    for (int f = 0; f < RATE / 10; ++f) {
        for (auto& m : modules)
            m->frame();
    }
    long frames = long(seconds * RATE);
    double start = bench::threadCpuSeconds();
    for (long f = 0; f < frames; ++f) {
        for (auto& m : modules)
            m->frame();
    }
    return (bench::threadCpuSeconds() - start) / seconds;
}

// The same for n bare instances, one period of each in turn.
double bareLoad(int n, double seconds) {
    std::string text = bench::readText(bench::templatePath());
    std::vector<std::unique_ptr<bench::BareCsound>> instances;
    for (int i = 0; i < n; ++i)
        instances.push_back(std::make_unique<bench::BareCsound>(text));
    int ksmps = int(instances[0]->csound.GetKsmps());
    for (int p = 0; p < RATE / 10 / ksmps; ++p) {
        for (auto& c : instances)
            c->period();
    }
    long periods = long(seconds * RATE) / ksmps;
    double start = bench::threadCpuSeconds();
    for (long p = 0; p < periods; ++p) {
        for (auto& c : instances)
            c->period();
    }
    return (bench::threadCpuSeconds() - start) / seconds;
}

// The largest count whose load stays at or below 1. The cost per copy grows with the number
// of copies (they share the caches), so the count is searched for: doubled from 16 until the
// load passes 1, then halved in between.
int realTimeCount(double (*load)(int, double), double seconds) {
    int low = 0, high = 16;
    while (load(high, seconds) <= 1.0) {
        low = high;
        high *= 2;
    }
    while (high - low > std::max(1, low / 32)) {
        int middle = (low + high) / 2;
        if (load(middle, seconds) <= 1.0)
            low = middle;
        else
            high = middle;
    }
    return low;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = bench::ownArguments(argc, argv);
    if (!args.empty() && args[0] == "scan") {
        double seconds = args.size() > 1 ? std::atof(args[1].c_str()) : 0.25;
        for (int n : {8, 16, 32, 64, 128})
            std::printf("%3d copies: CPU seconds per audio second, modules %.3f, bare %.3f\n", n,
                        moduleLoad(n, seconds), bareLoad(n, seconds));
        return 0;
    }
    double seconds = args.size() > 0 ? std::atof(args[0].c_str()) : 0.25;
    int rounds = args.size() > 1 ? std::atoi(args[1].c_str()) : 1;
    if (seconds <= 0 || rounds < 1) {
        std::fprintf(stderr, "usage: capacity_bench [SECONDS] [ROUNDS]\n");
        return 2;
    }
    // The two sides take turns, so that a busy spell of the machine falls on both.
    std::vector<double> moduleCounts, bareCounts;
    for (int r = 0; r < rounds; ++r) {
        moduleCounts.push_back(realTimeCount(moduleLoad, seconds));
        bareCounts.push_back(realTimeCount(bareLoad, seconds));
    }
    double module = bench::median(moduleCounts);
    double bare = bench::median(bareCounts);
    std::printf("capacity at 48 kHz on one thread, examples/template.csd, %g s a run, median of "
                "%d:\n",
                seconds, rounds);
    std::printf("  modules          %5.0f\n", module);
    std::printf("  bare Csound      %5.0f\n", bare);
    std::printf("  modules / bare   %7.3f (target at least 0.95)\n", module / bare);
    return 0;
}
