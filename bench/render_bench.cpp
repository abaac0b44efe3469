// Offline render speed: norvo render of examples/template.csd for SECONDS of audio, with and
// without -o, against a bare Csound loop on the same text that writes the same WAV file (six
// channels of 32-bit float, 5 V full scale) with libsndfile, or writes nothing. Every run is a
// process of its own, timed from start to exit; the four kinds take turns ROUNDS times.
//
//   render_bench [SECONDS] [ROUNDS]        defaults 60 and 3
//   render_bench bare SECONDS [FILE.wav] [SCRIPT.csd]
//                                          the bare loop, on the template or on SCRIPT.csd
//   render_bench apart [SECONDS] [ROUNDS]  defaults 60 and 5: norvo render with the script in
//                                          a process of its own against in the host's, for the
//                                          typical script and a voice at ksmps 16
//
// In the comparison apart, each script renders four ways, taking turns: in the host's process
// and apart, each for SECONDS and for no frame at all (--frames 0: the start and the end
// alone), so that the frames' own time is the difference of the two. Run it on two cores
// (taskset -c A,B): offline, the host and the helper hand each period to each other.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sndfile.h>
#include <sys/stat.h>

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

// The settings folder of a norvo run whose scripts run apart or in the host's process.
std::string settingsFolder(const std::string& parent, bool apart) {
    std::string folder = parent + (apart ? "/apart" : "/here");
    ::mkdir(folder.c_str(), 0700);
    std::ofstream(folder + "/Ostrel-Scriblet.json")
        << "{\"runScriptsInOwnProcess\": " << (apart ? "true" : "false") << "}\n";
    return folder;
}

int compareApart(double seconds, int rounds) {
    char parent[] = "/tmp/scriblet-render-bench-XXXXXX";
    if (!::mkdtemp(parent)) return 1;
    std::string here = settingsFolder(parent, false), apart = settingsFolder(parent, true);
    std::string norvo = bench::programFolder() + "/norvo";
    struct Script {
        const char* name;
        std::string path;
        std::vector<std::string> options;
    };
    std::vector<Script> scripts = {
        {"six_saws.csd (ksmps 32)", SCRIBLET_SOURCE_DIR "/tests/scripts/six_saws.csd", {}},
        {"voice.csd (ksmps 16)",
         SCRIBLET_SOURCE_DIR "/tests/scripts/voice.csd",
         {"--input", "1=saw:0.5:1", "--input", "2=square:4"}},
    };
    std::string secondsText = std::to_string(seconds);
    struct Kind {
        size_t script;
        bool apart, frames;
        std::vector<std::string> args, settings;
        std::vector<double> wall, cpu;
    };
    std::vector<Kind> kinds;
    for (size_t s = 0; s < scripts.size(); ++s)
        for (bool frames : {true, false})
            for (bool isApart : {false, true}) {
                Kind kind{s, isApart, frames, {norvo, "render", scripts[s].path}, {}, {}, {}};
                if (frames)
                    kind.args.insert(kind.args.end(), {"--seconds", secondsText});
                else
                    kind.args.insert(kind.args.end(), {"--frames", "0"});
                kind.args.insert(kind.args.end(), scripts[s].options.begin(),
                                 scripts[s].options.end());
                kind.settings = {"NORVO_USER_DIR=" + (isApart ? apart : here)};
                kinds.push_back(kind);
            }
    for (int r = 0; r < rounds; ++r)
        for (Kind& kind : kinds) {
            bench::ChildRun run = bench::runChild(kind.args, kind.settings);
            if (!run.ok || run.output.find("out1: peak") == std::string::npos) {
                std::fprintf(stderr, "render_bench: norvo render %s %s%s failed (status %d):\n%s",
                             scripts[kind.script].name, kind.apart ? "apart" : "in process",
                             kind.frames ? "" : " --frames 0", run.status, run.output.c_str());
                return 1;
            }
            kind.wall.push_back(run.wallSeconds);
            kind.cpu.push_back(run.cpuSeconds);
        }
    std::error_code removed;
    std::filesystem::remove_all(parent, removed);
    if (removed) {
        std::fprintf(stderr, "render_bench: cannot remove %s: %s\n", std::string(parent).c_str(),
                     removed.message().c_str());
        return 1;
    }
    std::printf("norvo render, %g s of audio, scripts apart against in the host's process, "
                "median of %d (wall clock, CPU of the process and its helper):\n",
                seconds, rounds);
    for (size_t s = 0; s < scripts.size(); ++s) {
        double wall[2][2], cpu[2][2];
        for (const Kind& kind : kinds)
            if (kind.script == s) {
                wall[kind.apart][kind.frames] = bench::median(kind.wall);
                cpu[kind.apart][kind.frames] = bench::median(kind.cpu);
            }
        std::printf("  %s\n", scripts[s].name);
        for (int a = 0; a < 2; ++a)
            std::printf("    %-11s %7.3f s %7.3f s   no frame %7.3f s %7.3f s   the frames "
                        "%7.3f s\n",
                        a ? "apart" : "in process", wall[a][1], cpu[a][1], wall[a][0], cpu[a][0],
                        wall[a][1] - wall[a][0]);
        // Each round's two whole runs follow each other: the ratio of the pair, round by round.
        std::vector<double> pairs;
        const Kind* sides[2] = {nullptr, nullptr};
        for (const Kind& kind : kinds)
            if (kind.script == s && kind.frames) sides[kind.apart] = &kind;
        for (int r = 0; r < rounds; ++r)
            pairs.push_back(sides[1]->wall[size_t(r)] / sides[0]->wall[size_t(r)]);
        std::sort(pairs.begin(), pairs.end());
        std::printf("    apart / in process: %.3f whole, %.3f the frames alone; round by round "
                    "%.3f to %.3f, median %.3f\n",
                    wall[1][1] / wall[0][1], (wall[1][1] - wall[1][0]) / (wall[0][1] - wall[0][0]),
                    pairs.front(), pairs.back(), bench::median(pairs));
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
    if (!args.empty() && args[0] == "apart") {
        double seconds = args.size() > 1 ? std::atof(args[1].c_str()) : 60.0;
        int rounds = args.size() > 2 ? std::atoi(args[2].c_str()) : 5;
        if (seconds <= 0 || rounds < 1) {
            std::fprintf(stderr, "usage: render_bench apart [SECONDS] [ROUNDS]\n");
            return 2;
        }
        return compareApart(seconds, rounds);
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
