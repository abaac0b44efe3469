// Resident memory of 1, 10 and 50 modules running examples/template.csd against as many bare
// Csound instances on the same text. Each figure comes from a child process of its own that
// makes the copies, performs 100 periods of each and reports its resident memory.
//
//   memory_bench                 the table
//   memory_bench child module|bare|watchers N
#include <cstdlib>
#include <memory>

#include "bench_support.hpp"

namespace {

const int PERIODS = 100;

// One part of a module on its own: the watcher (with its thread) on the script's folder.
long childWatchers(int count) {
    std::vector<efsw_watcher> watchers;
    for (int i = 0; i < count; ++i) {
        watchers.push_back(efsw_create(0));
        efsw_addwatch(
            watchers.back(), SCRIBLET_SOURCE_DIR "/examples",
            [](efsw_watcher, efsw_watchid, const char*, const char*, enum efsw_action, const char*,
               void*) {},
            0, nullptr);
        efsw_watch(watchers.back());
    }
    long kilobytes = bench::residentKilobytes();
    for (efsw_watcher w : watchers)
        efsw_release(w);
    return kilobytes;
}

long childMeasure(const std::string& kind, int count) {
    if (kind == "watchers") return childWatchers(count);
    if (kind == "module") {
        std::vector<std::unique_ptr<bench::RunningModule>> modules;
        for (int i = 0; i < count; ++i)
            modules.push_back(std::make_unique<bench::RunningModule>(bench::templatePath()));
        for (int f = 0; f < PERIODS * 32; ++f) {
            for (auto& m : modules)
                m->frame();
        }
        return bench::residentKilobytes();
    }
    std::string text = bench::readText(bench::templatePath());
    std::vector<std::unique_ptr<bench::BareCsound>> instances;
    for (int i = 0; i < count; ++i)
        instances.push_back(std::make_unique<bench::BareCsound>(text));
    for (int p = 0; p < PERIODS; ++p) {
        for (auto& c : instances)
            c->period();
    }
    return bench::residentKilobytes();
}

long measureInChild(const char* kind, int count) {
    bench::ChildRun run = bench::runChild(
        {bench::programFolder() + "/memory_bench", "child", kind, std::to_string(count)});
    return run.ok ? std::atol(run.output.c_str()) : -1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = bench::ownArguments(argc, argv);
    if (args.size() == 3 && args[0] == "child") {
        std::printf("%ld\n", childMeasure(args[1], std::atoi(args[2].c_str())));
        return 0;
    }
    std::printf("resident memory, examples/template.csd, after %d periods:\n", PERIODS);
    std::printf("  %6s %14s %14s %22s\n", "copies", "modules kB", "bare kB",
                "difference per copy kB");
    long base = measureInChild("bare", 0);
    std::printf("  %6d %14ld %14ld\n", 0, measureInChild("module", 0), base);
    for (int count : {1, 10, 50}) {
        long module = measureInChild("module", count);
        long bare = measureInChild("bare", count);
        std::printf("  %6d %14ld %14ld %22.0f\n", count, module, bare,
                    double(module - bare) / count);
    }
    // The slope between 10 and 50 copies leaves out what the first copy loads once.
    long module10 = measureInChild("module", 10), module50 = measureInChild("module", 50);
    long bare10 = measureInChild("bare", 10), bare50 = measureInChild("bare", 50);
    std::printf("  from 10 to 50 copies, per copy: module %.0f kB, bare %.0f kB, difference %.0f "
                "kB\n",
                (module50 - module10) / 40.0, (bare50 - bare10) / 40.0,
                ((module50 - module10) - (bare50 - bare10)) / 40.0);
    long none = measureInChild("watchers", 0), fifty = measureInChild("watchers", 50);
    std::printf("  of which the file watcher %.0f kB per copy\n", (fifty - none) / 50.0);
    std::printf("  target: at most 300 kB more per module than per bare instance\n");
    return 0;
}
