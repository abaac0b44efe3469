// Offline render speed: norvo render of examples/template.csd for SECONDS of audio, with and
// without -o, against a bare Csound loop on the same text that writes the same WAV file (six
// channels of 32-bit float, 5 V full scale) with libsndfile, or writes nothing. Every run is a
// process of its own, timed from start to exit; the four kinds take turns ROUNDS times.
//
//   render_bench [SECONDS] [ROUNDS]        defaults 60 and 3
//   render_bench bare SECONDS [FILE.wav] [SCRIPT.csd]
//                                          the bare loop, on the template or on SCRIPT.csd
#include <cstdlib>
#include <sndfile.h>

#include "bench_support.hpp"

namespace {

const int RATE = 48000;

int bareRender(double seconds, const std::string& wavPath, const std::string& scriptPath) {
    bench::BareCsound bare(bench::readText(scriptPath));
    if (bare.compiled != 0) return 1;
    // Where the module's knob 1 rests, for a script that reads it.
    bare.csound.SetControlChannel("k1", 0.5);
    CSOUND* csound = bare.csound.GetCsound();
    int ksmps = int(bare.csound.GetKsmps());
    double scale = 1.0 / bare.csound.Get0dBFS() / 5.0;
    double* outputs[ROW_COUNT] = {};
    for (int j = 0; j < ROW_COUNT; ++j) {
        std::string name = "out" + std::to_string(j + 1);
        csoundGetChannelPtr(csound, &outputs[j], name.c_str(),
                            CSOUND_AUDIO_CHANNEL | CSOUND_OUTPUT_CHANNEL);
    }
    SNDFILE* file = nullptr;
    if (!wavPath.empty()) {
        SF_INFO info = {};
        info.samplerate = RATE;
        info.channels = ROW_COUNT;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        file = sf_open(wavPath.c_str(), SFM_WRITE, &info);
        if (!file) return 1;
    }
    const int chunkFrames = 4096;
    std::vector<float> chunk(size_t(chunkFrames + ksmps) * ROW_COUNT);
    int filled = 0;
    long periods = long(seconds * RATE) / ksmps;
    for (long p = 0; p < periods; ++p) {
        bare.period();
        if (!file) continue;
        for (int i = 0; i < ksmps; ++i, ++filled) {
            for (int j = 0; j < ROW_COUNT; ++j)
                chunk[size_t(filled) * ROW_COUNT + j] =
                    outputs[j] ? float(outputs[j][i] * scale) : 0.f;
        }
        if (filled >= chunkFrames) {
            sf_writef_float(file, chunk.data(), filled);
            filled = 0;
        }
    }
    if (file) {
        sf_writef_float(file, chunk.data(), filled);
        sf_close(file);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = bench::ownArguments(argc, argv);
    if (!args.empty() && args[0] == "bare") {
        if (args.size() < 2) return 2;
        std::string wav, script = bench::templatePath();
        for (size_t i = 2; i < args.size(); ++i)
            (args[i].size() > 4 && args[i].compare(args[i].size() - 4, 4, ".csd") == 0 ? script
                                                                                       : wav) =
                args[i];
        return bareRender(std::atof(args[1].c_str()), wav, script);
    }
    double seconds = args.size() > 0 ? std::atof(args[0].c_str()) : 60.0;
    int rounds = args.size() > 1 ? std::atoi(args[1].c_str()) : 3;
    if (seconds <= 0 || rounds < 1) {
        std::fprintf(stderr, "usage: render_bench [SECONDS] [ROUNDS]\n");
        return 2;
    }
    std::string folder = bench::programFolder();
    std::string wav = "/tmp/scriblet-render-bench-" + std::to_string(::getpid()) + ".wav";
    std::string secondsText = std::to_string(seconds);
    std::vector<std::vector<std::string>> kinds = {
        {folder + "/norvo", "render", bench::templatePath(), "--seconds", secondsText},
        {folder + "/render_bench", "bare", secondsText},
        {folder + "/norvo", "render", bench::templatePath(), "--seconds", secondsText, "-o", wav},
        {folder + "/render_bench", "bare", secondsText, wav},
    };
    std::vector<std::vector<double>> wall(kinds.size()), cpu(kinds.size());
    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < kinds.size(); ++k) {
            bench::ChildRun run = bench::runChild(kinds[k]);
            if (!run.ok) {
                std::fprintf(stderr, "render_bench: %s failed\n", kinds[k][1].c_str());
                return 1;
            }
            wall[k].push_back(run.wallSeconds);
            cpu[k].push_back(run.cpuSeconds);
        }
    }
    ::unlink(wav.c_str());
    const char* names[] = {"norvo render", "bare loop", "norvo render -o", "bare loop + WAV"};
    std::printf("offline render of examples/template.csd, %g s of audio, median of %d "
                "(wall clock, CPU):\n",
                seconds, rounds);
    for (size_t k = 0; k < kinds.size(); ++k)
        std::printf("  %-18s %7.3f s %7.3f s\n", names[k], bench::median(wall[k]),
                    bench::median(cpu[k]));
    std::printf("  without -o: %.3f, with -o: %.3f of the bare loop's wall clock (target at "
                "most 1.10)\n",
                bench::median(wall[0]) / bench::median(wall[1]),
                bench::median(wall[2]) / bench::median(wall[3]));
    return 0;
}
