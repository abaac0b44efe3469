// The cost of the module's per-frame process: idle frames, frames between engine steps, and
// whole engine steps with an engine that does nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "Scriblet.hpp"
#include "engine_registration.hpp"

namespace {

int noopBlockSize = 1;
int noopFrameDivider = 1;

struct NoopEngine : ScriptEngine {
    std::string getEngineName() override { return "Noop"; }
    bool run(const std::string&, const std::string&) override {
        setBufferSize(noopBlockSize);
        setFrameDivider(noopFrameDivider);
        return true;
    }
    bool process() override { return true; }
};

__attribute__((constructor)) void registerNoopEngine() {
    addScriptEngine<NoopEngine>("noop");
}

std::string writeScript() {
    std::string path = "/tmp/scriblet-bench-" + std::to_string(::getpid()) + ".noop";
    std::ofstream(path) << "noop";
    return path;
}

void processFrames(benchmark::State& state, Scriblet& module) {
    norvo::engine::Module::ProcessArgs args;
    args.sampleRate = 48000.f;
    args.sampleTime = 1.f / 48000.f;
    for (auto _ : state)
        module.process(args);
    state.SetItemsProcessed(state.iterations());
}

void BM_FrameWithoutEngine(benchmark::State& state) {
    Scriblet module;
    processFrames(state, module);
}
BENCHMARK(BM_FrameWithoutEngine);

// Frames that the divider skips only count: the engine never steps here.
void BM_FrameSkippedByDivider(benchmark::State& state) {
    noopBlockSize = 1;
    noopFrameDivider = 1 << 30;
    Scriblet module;
    std::string path = writeScript();
    module.setPath(path);
    processFrames(state, module);
    noopFrameDivider = 1;
    module.setPath("");
    ::unlink(path.c_str());
}
BENCHMARK(BM_FrameSkippedByDivider);

// Every frame collects and plays; every block-size frames an engine step runs.
void BM_FrameWithNoopEngine(benchmark::State& state) {
    noopBlockSize = int(state.range(0));
    Scriblet module;
    std::string path = writeScript();
    module.setPath(path);
    processFrames(state, module);
    module.setPath("");
    ::unlink(path.c_str());
}
BENCHMARK(BM_FrameWithNoopEngine)->Arg(1)->Arg(32)->Arg(256)->Arg(1024)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
