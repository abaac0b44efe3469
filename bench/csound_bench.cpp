// What the module and the Csound engine add to Csound itself: the same script performed
// (a) by a bare loop of PerformKsmps on a Csound instance, the floor that no host can beat, and
// (b) by the module's process, once per frame, with the CsoundEngine running it.
//
//   csound_bench [--benchmark_* flags]          the timed benchmarks, one period an iteration
//   csound_bench run bare|module light|typical KSMPS FRAMES
//                                                performs FRAMES frames and exits, for counting
//                                                instructions with callgrind
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include <csound/csound.hpp>

#include "CsoundEngine.hpp"
#include "Scriblet.hpp"

namespace {

// One oscillator on one output.
const char* const LIGHT_ORCHESTRA = R"(
instr 1
  chnset poscil(0.5, 440), "out1"
endin
)";

// Six band-limited saws, each through a ladder filter whose cutoff knob 1 sets.
const char* const TYPICAL_ORCHESTRA = R"(
instr 1
  kcutoff = 200 + chnget:k("k1") * 4000
  chnset moogladder(vco2(0.5, 110), kcutoff, 0.5), "out1"
  chnset moogladder(vco2(0.5, 165), kcutoff, 0.5), "out2"
  chnset moogladder(vco2(0.5, 220), kcutoff, 0.5), "out3"
  chnset moogladder(vco2(0.5, 275), kcutoff, 0.5), "out4"
  chnset moogladder(vco2(0.5, 330), kcutoff, 0.5), "out5"
  chnset moogladder(vco2(0.5, 385), kcutoff, 0.5), "out6"
endin
)";

std::string document(bool typical, int ksmps) {
    return std::string("<CsoundSynthesizer>\n<CsInstruments>\nsr = 48000\nksmps = ") +
           std::to_string(ksmps) + "\nnchnls = 1\n0dbfs = 1\n" +
           (typical ? TYPICAL_ORCHESTRA : LIGHT_ORCHESTRA) +
           "</CsInstruments>\n<CsScore>\ni1 0 z\n</CsScore>\n</CsoundSynthesizer>\n";
}

void quiet(CSOUND*, int, const char*, va_list) {}

// (a): Csound alone, with the engine's options, performing one period a call.
struct BareCsound {
    Csound csound;
    explicit BareCsound(const std::string& text) {
        csound.SetOption("-n");
        csound.SetOption("-d");
        csound.SetMessageCallback(quiet);
        csound.SetHostImplementedAudioIO(1, 0);
        if (csound.CompileCsdText(text.c_str()) != 0)
            std::fprintf(stderr, "the benchmark script did not compile\n");
        csound.Start();
        // Where the module's knob 1 rests, so that both filter at the same cutoff.
        csound.SetControlChannel("k1", 0.5);
    }
    ~BareCsound() {
        csound.Reset();
        // Reset puts Csound's own printer back; destroying would report the end again.
        csound.SetMessageCallback(quiet);
    }
    void period() { csound.PerformKsmps(); }
};

// (b): a module running the script from a file, stepped once per frame.
struct ModuleRun {
    std::string path;
    Scriblet module;
    norvo::engine::Module::ProcessArgs args;
    int ksmps;
    ModuleRun(const std::string& text, int ksmps) : ksmps(ksmps) {
        path = "/tmp/scriblet-csound-bench-" + std::to_string(::getpid()) + ".csd";
        std::ofstream(path) << text;
        module.setPath(path);
        args.sampleRate = 48000.f;
        args.sampleTime = 1.f / 48000.f;
        if (!dynamic_cast<CsoundEngine*>(module.playingEngine()))
            std::fprintf(stderr, "the module is not running the Csound engine\n");
    }
    ~ModuleRun() {
        module.setPath("");
        ::unlink(path.c_str());
    }
    void period() {
        for (int i = 0; i < ksmps; ++i)
            module.process(args);
    }
};

template <class Runner> void performPeriods(benchmark::State& state, Runner& runner, int ksmps) {
    for (auto _ : state)
        runner.period();
    state.SetItemsProcessed(state.iterations() * ksmps);
    state.counters["ns_per_frame"] =
        benchmark::Counter(double(state.iterations() * ksmps),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BareCsound(benchmark::State& state) {
    int ksmps = int(state.range(1));
    BareCsound bare(document(state.range(0) != 0, ksmps));
    performPeriods(state, bare, ksmps);
}

void BM_ModuleProcess(benchmark::State& state) {
    int ksmps = int(state.range(1));
    ModuleRun run(document(state.range(0) != 0, ksmps), ksmps);
    performPeriods(state, run, ksmps);
}

// Arguments: {typical script, ksmps}.
void scriptsAndPeriods(benchmark::internal::Benchmark* b) {
    b->ArgNames({"typical", "ksmps"});
    for (int typical : {0, 1})
        for (int ksmps : {32, 1})
            b->Args({typical, ksmps});
}
BENCHMARK(BM_BareCsound)->Apply(scriptsAndPeriods);
BENCHMARK(BM_ModuleProcess)->Apply(scriptsAndPeriods);

int runFixed(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s run bare|module light|typical KSMPS FRAMES\n", argv[0]);
        return 2;
    }
    bool module = std::strcmp(argv[2], "module") == 0;
    bool typical = std::strcmp(argv[3], "typical") == 0;
    int ksmps = std::atoi(argv[4]);
    long frames = std::atol(argv[5]);
    if (ksmps < 1 || frames < 0) return 2;
    std::string text = document(typical, ksmps);
    long periods = frames / ksmps;
    if (module) {
        ModuleRun run(text, ksmps);
        for (long p = 0; p < periods; ++p)
            run.period();
    } else {
        BareCsound bare(text);
        for (long p = 0; p < periods; ++p)
            bare.period();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "run") == 0) return runFixed(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
