// Live reload: from the close of a plain save of a running script file to the first sound of
// the new script (the switch, where the new engine's lights and outputs begin), against
// creating, compiling and starting a bare Csound instance on the same text and performing its
// first period, measured in the same run; and the worst audio callback while the saves go on,
// against the worst with no save.
//
//   reload_bench [--pause MS] [SAVES] [SCRIPT] [here|apart|both|sandbox]
//
// "here" (the default) runs the script in the host's process, "apart" in a process of its
// own, and "both" runs two modules on the same audio thread, one in each placement, each on a
// file of its own, and saves them in turns, apart first, so that both placements are measured
// side by side in one run. "sandbox" does the same with two modules apart, the second in the
// sandbox of a patch's script, for what the sandbox costs a save. An engine in the host's process is made before any other, so that
// Csound's libraries stay loaded in the bench's process for the bare starts.
// A module runs SCRIPT (default tests/scripts/six_saws.csd) from a file in a temporary folder
// on an audio thread at real-time priority (SCHED_FIFO 70, where the system allows it) paced
// like a 48 kHz host with buffers of 64 frames (64 frames, a call of
// norvo::engine::endBuffer(), then a sleep to the next buffer's time); the host has said its
// buffer's size and that its audio runs before the module starts. Each save rewrites the file
// in place (open with truncation, write, close) with the script plus a line that sets light
// l1r to the save's number, so the switch to the new engine shows the number. SAVES saves
// (default 20, for each placement with "both"), half a second apart (--pause MS); after each, a bare
// instance is made on the same text.
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include <norvo/engine.hpp>

#include "IsolatedEngine.hpp"
#include "bench_support.hpp"

namespace {

using bench::Clock;

// The pause after each save's first sound, before the bare start and the next save.
// Between two saves, unless --pause MS says otherwise.
int savePauseMs = 500;

std::string scriptNumbered(const std::string& templ, int number) {
    std::string marker = "instr 1\n";
    std::string text = templ;
    size_t at = text.find(marker);
    if (at == std::string::npos) return text;
    text.insert(at + marker.size(), "  chnset " + std::to_string(number) + ", \"l1r\"\n");
    return text;
}

bool saveInPlace(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    return ::close(fd) == 0 && ok;
}

// The audio thread: buffers of 64 frames at the pace of a 48 kHz host, timing each buffer and
// noting when light l1r first shows a new value.
struct PacedAudio {
    static const int BUFFER_FRAMES = 64;
    std::vector<bench::RunningModule*> runs;
    std::atomic<bool> stop{false};
    // For each module, the number its light l1r last showed, and when it first did.
    std::atomic<int> seen[2] = {};
    std::atomic<int64_t> seenAt[2] = {};
    // The longest buffer since the last take, in nanoseconds.
    std::atomic<int64_t> worstBuffer{0};
    std::thread thread;

    explicit PacedAudio(std::vector<bench::RunningModule*> runs) : runs(std::move(runs)) {
        thread = std::thread([this] { loop(); });
    }
    ~PacedAudio() {
        stop = true;
        thread.join();
        // As a host says when its audio stops: the module's last start switches by itself.
        norvo::engine::setAudioRunning(false);
    }
    static double budgetSeconds() { return double(BUFFER_FRAMES) / 48000.0; }
    // The worst buffer since the last call, as a share of a buffer's time.
    double takeWorstShare() { return double(worstBuffer.exchange(0)) * 1e-9 / budgetSeconds(); }
    void loop() {
        // As a device's audio thread runs, where the system allows it; the modules were
        // started on the main thread, at the ordinary policy, and so are the helpers.
        sched_param priority{};
        priority.sched_priority = 70;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0)
            norvo::engine::setAudioThreadPriority(priority.sched_priority);
        const auto period = std::chrono::nanoseconds(int64_t(budgetSeconds() * 1e9));
        Clock::time_point next = Clock::now();
        int last[2] = {0, 0};
        while (!stop.load(std::memory_order_relaxed)) {
            Clock::time_point began = Clock::now();
            for (int f = 0; f < BUFFER_FRAMES; ++f)
                for (size_t m = 0; m < runs.size(); ++m) {
                    runs[m]->frame();
                    int value = int(runs[m]->module.lights[Scriblet::ROW_LIGHT].getBrightness());
                    if (value != last[m]) {
                        last[m] = value;
                        seenAt[m].store(Clock::now().time_since_epoch().count(),
                                        std::memory_order_relaxed);
                        seen[m].store(value, std::memory_order_release);
                    }
                }
            norvo::engine::endBuffer();
            int64_t took =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count();
            if (took > worstBuffer.load(std::memory_order_relaxed)) worstBuffer.store(took);
            next += period;
            std::this_thread::sleep_until(next);
        }
    }
};

struct BareStart {
    double create = 0, compile = 0, start = 0, firstPeriod = 0, destroy = 0;
    double total() const { return create + compile + start + firstPeriod; }
};

BareStart startBare(const std::string& text) {
    BareStart times;
    Clock::time_point t = Clock::now();
    Csound* csound = new Csound();
    times.create = bench::secondsSince(t);
    csound->SetOption("-n");
    csound->SetOption("-d");
    csound->SetMessageCallback(bench::quiet);
    csound->SetHostImplementedAudioIO(1, 0);
    t = Clock::now();
    csound->CompileCsdText(text.c_str());
    times.compile = bench::secondsSince(t);
    csound->SetOption("--port=0");
    t = Clock::now();
    csound->Start();
    times.start = bench::secondsSince(t);
    t = Clock::now();
    csound->PerformKsmps();
    times.firstPeriod = bench::secondsSince(t);
    t = Clock::now();
    csound->Reset();
    csound->SetMessageCallback(bench::quiet);
    delete csound;
    times.destroy = bench::secondsSince(t);
    return times;
}

void printRow(const char* name, std::vector<double> values) {
    double worst = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    std::printf("  %-34s median %7.2f ms   worst %7.2f ms\n", name, bench::median(values) * 1e3,
                worst * 1e3);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = bench::ownArguments(argc, argv);
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--pause") {
            savePauseMs = std::max(1, std::atoi(args[i + 1].c_str()));
            args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
            break;
        }
    enum { HERE, APART, BOTH, SANDBOX } placement = HERE;
    if (!args.empty() && (args.back() == "apart" || args.back() == "both" ||
                          args.back() == "here" || args.back() == "sandbox")) {
        placement = args.back() == "apart"     ? APART
                    : args.back() == "both"    ? BOTH
                    : args.back() == "sandbox" ? SANDBOX
                                               : HERE;
        args.pop_back();
    }
    if (placement == APART || placement == SANDBOX) {
        // Csound's libraries, kept loaded by the idle instance of an engine in the process,
        // for the bare starts: made before the audio runs, so that it ends at once.
        setScriptsRunApart(false);
        bench::RunningModule loader(SCRIBLET_SOURCE_DIR "/tests/scripts/six_saws.csd");
    }
    // As a host says it when it opens its device, before any module starts.
    norvo::engine::setAudioBufferFrames(PacedAudio::BUFFER_FRAMES);
    norvo::engine::setAudioRunning(true);
    setScriptsRunApart(false);
    int saves = args.empty() ? 20 : std::atoi(args[0].c_str());
    std::string scriptPath = args.size() > 1
                                 ? args[1]
                                 : std::string(SCRIBLET_SOURCE_DIR) + "/tests/scripts/six_saws.csd";
    if (saves < 1) {
        std::fprintf(stderr, "usage: reload_bench [--pause MS] [SAVES] [SCRIPT] [here|apart|both|sandbox]\n");
        return 2;
    }
    char folder[] = "/tmp/scriblet-reload-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    // The module in the host's process, or the only one, and the module apart with "both";
    // with "sandbox", two apart, the second confined.
    std::vector<bool> placements, confined;
    if (placement == SANDBOX) {
        placements = {true, true};
        confined = {false, true};
    } else {
        if (placement != APART) placements.push_back(false);
        if (placement != HERE) placements.push_back(true);
        confined.assign(placements.size(), false);
    }
    const char* const names[2][2] = {{"in process", "apart"}, {"apart", "sandboxed"}};
    const char* const* name = names[placement == SANDBOX ? 1 : 0];
    std::vector<std::string> paths;
    std::string original = bench::readText(scriptPath);
    for (size_t m = 0; m < placements.size(); ++m) {
        paths.push_back(std::string(folder) + "/reload" + std::to_string(m) + ".csd");
        saveInPlace(paths[m], scriptNumbered(original, 100000));
    }

    // The first sound of each save, in the host's process and apart.
    std::vector<double> reloads[2];
    std::vector<double> bare, create, compile, start, firstPeriod, destroy;
    double quietWorst = 0, savingWorst[2] = {0, 0};
    int missed = 0;
    {
        std::vector<std::unique_ptr<bench::RunningModule>> modules;
        std::vector<bench::RunningModule*> runs;
        for (size_t m = 0; m < placements.size(); ++m) {
            setScriptsRunApart(placements[m]);
            setEveryScriptConfined(confined[m]);
            modules.push_back(std::make_unique<bench::RunningModule>(paths[m]));
            runs.push_back(modules.back().get());
        }
        PacedAudio audio(runs);
        // The worst buffer with no save, over as long as the saves will take.
        audio.takeWorstShare();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        quietWorst = audio.takeWorstShare();
        int total = int(placements.size()) * saves;
        for (int i = 1; i <= total; ++i) {
            // Apart first with "both".
            size_t m = placements.size() == 2 && i % 2 == 1 ? 1 : 0;
            // Which of the two rows: the second module's is the second.
            size_t row = placements.size() == 2 ? m : placements[m];
            // The engine of the save's start is made apart or in the host's process.
            setScriptsRunApart(placements[m]);
            setEveryScriptConfined(confined[m]);
            std::string text = scriptNumbered(original, i);
            if (!saveInPlace(paths[m], text)) return 1;
            Clock::time_point closed = Clock::now();
            Clock::time_point deadline = closed + std::chrono::seconds(5);
            while (audio.seen[m].load(std::memory_order_acquire) != i && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            if (audio.seen[m].load(std::memory_order_acquire) != i) {
                ++missed;
                continue;
            }
            Clock::time_point switched(
                Clock::duration(audio.seenAt[m].load(std::memory_order_relaxed)));
            reloads[row].push_back(std::chrono::duration<double>(switched - closed).count());
            // The old engine fades out and is destroyed meanwhile, and the spare helper that
            // replaces a taken one loads: saves come seconds apart from a person.
            std::this_thread::sleep_for(std::chrono::milliseconds(savePauseMs));
            savingWorst[row] = std::max(savingWorst[row], audio.takeWorstShare());
            BareStart b = startBare(text);
            bare.push_back(b.total());
            create.push_back(b.create);
            compile.push_back(b.compile);
            start.push_back(b.start);
            firstPeriod.push_back(b.firstPeriod);
            destroy.push_back(b.destroy);
            // The bare instance ran beside the audio thread, not inside it: not a save's cost.
            audio.takeWorstShare();
        }
    }
    for (const std::string& path : paths)
        ::unlink(path.c_str());
    ::rmdir(folder);

    setEveryScriptConfined(false);
    const char* where = placement == HERE      ? "in process"
                        : placement == APART   ? "in processes of their own"
                        : placement == SANDBOX ? "two modules apart, one sandboxed, in turns"
                                               : "one module in process and one apart, in turns";
    std::printf("live reload, %s, %s, %d saves (%d never reached the engine), buffers of %d "
                "frames at 48 kHz:\n",
                scriptPath.substr(scriptPath.rfind('/') + 1).c_str(), where,
                int(placements.size()) * saves, missed, PacedAudio::BUFFER_FRAMES);
    for (int a = 0; a < 2; ++a)
        if (!reloads[a].empty())
            printRow(("close -> first sound, " + std::string(name[a])).c_str(), reloads[a]);
    printRow("bare create+compile+start+period", bare);
    printRow("  of which csoundCreate", create);
    printRow("  of which CompileCsdText", compile);
    printRow("  of which Start", start);
    printRow("  of which the first period", firstPeriod);
    // Off the audio thread now, after the switch.
    printRow("bare Reset + destroy", destroy);
    for (int a = 0; a < 2; ++a)
        if (!reloads[a].empty())
            std::printf("  median %-10s over bare       %+.2f ms\n", name[a],
                        (bench::median(reloads[a]) - bench::median(bare)) * 1e3);
    if (placement == BOTH)
        std::printf("  median apart over in process      %+.2f ms (target: at most 3 ms)\n",
                    (bench::median(reloads[1]) - bench::median(reloads[0])) * 1e3);
    if (placement == SANDBOX)
        std::printf("  median sandboxed over apart       %+.2f ms\n",
                    (bench::median(reloads[1]) - bench::median(reloads[0])) * 1e3);
    for (int a = 0; a < 2; ++a)
        if (!reloads[a].empty())
            std::printf("  worst buffer while saving %-9s %.0f%% of its time\n", name[a],
                        savingWorst[a] * 100);
    std::printf("  worst buffer with no save         %.0f%% of its time\n", quietWorst * 100);
    return missed == 0 ? 0 : 1;
}
