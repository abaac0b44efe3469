// Reload latency: from the close of a plain save of a running script file to the first engine
// step of the engine that the module starts for the new text, against creating, compiling and
// starting a bare Csound instance on the same text, measured in the same run.
//
//   reload_bench [SAVES]
//
// A module runs examples/template.csd from a file in a temporary folder on an audio thread
// paced at 48 kHz (32 frames, then a sleep to the next period's time). Each save rewrites the
// file in place (open with truncation, write, close) with the template plus a line that sets
// light l1r to the save's number, so the first engine step of the new engine shows the number.
// SAVES saves (default 50); after each, a bare instance is made on the same text.
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <thread>

#include "bench_support.hpp"

namespace {

using bench::Clock;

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

// The audio thread: frames at the pace of a 48 kHz host, noting when light l1r first shows
// a new value.
struct PacedAudio {
    bench::RunningModule& run;
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    std::atomic<int64_t> seenAt{0};
    std::thread thread;

    explicit PacedAudio(bench::RunningModule& run) : run(run) {
        thread = std::thread([this] { loop(); });
    }
    ~PacedAudio() {
        stop = true;
        thread.join();
    }
    void loop() {
        const auto period = std::chrono::nanoseconds(1000000000LL * 32 / 48000);
        Clock::time_point next = Clock::now();
        int last = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            for (int f = 0; f < 32; ++f) {
                run.frame();
                int value = int(run.module.lights[Scriblet::ROW_LIGHT].getBrightness());
                if (value != last) {
                    last = value;
                    seenAt.store(Clock::now().time_since_epoch().count(),
                                 std::memory_order_relaxed);
                    seen.store(value, std::memory_order_release);
                }
            }
            next += period;
            std::this_thread::sleep_until(next);
        }
    }
};

struct BareStart {
    double create = 0, compile = 0, start = 0, destroy = 0;
    double total() const { return create + compile + start; }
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
    int saves = args.empty() ? 50 : std::atoi(args[0].c_str());
    if (saves < 1) {
        std::fprintf(stderr, "usage: reload_bench [SAVES]\n");
        return 2;
    }
    char folder[] = "/tmp/scriblet-reload-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    std::string path = std::string(folder) + "/reload.csd";
    std::string templ = bench::readText(bench::templatePath());
    saveInPlace(path, scriptNumbered(templ, 100000));

    std::vector<double> reload, bare, create, compile, start, destroy;
    int missed = 0;
    {
        bench::RunningModule run(path);
        PacedAudio audio(run);
        for (int i = 1; i <= saves; ++i) {
            std::string text = scriptNumbered(templ, i);
            if (!saveInPlace(path, text)) return 1;
            Clock::time_point closed = Clock::now();
            Clock::time_point deadline = closed + std::chrono::seconds(5);
            while (audio.seen.load(std::memory_order_acquire) != i && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            if (audio.seen.load(std::memory_order_acquire) != i) {
                ++missed;
                continue;
            }
            Clock::time_point stepped(
                Clock::duration(audio.seenAt.load(std::memory_order_relaxed)));
            reload.push_back(std::chrono::duration<double>(stepped - closed).count());
            // Let the watcher's later events for this save (it may report one save more than
            // once) pass before the bare start and the next save.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            BareStart b = startBare(text);
            bare.push_back(b.total());
            create.push_back(b.create);
            compile.push_back(b.compile);
            start.push_back(b.start);
            destroy.push_back(b.destroy);
        }
    }
    ::unlink(path.c_str());
    ::rmdir(folder);

    std::printf("reload latency, examples/template.csd, %d saves (%d never reached the "
                "engine):\n",
                saves, missed);
    printRow("close -> first step of new engine", reload);
    printRow("bare create + compile + start", bare);
    printRow("  of which csoundCreate", create);
    printRow("  of which CompileCsdText", compile);
    printRow("  of which Start", start);
    // Not part of the bare figure, but a reload stops the old engine before it starts the new.
    printRow("bare Reset + destroy", destroy);
    double target = bench::median(bare) + 0.010;
    std::printf("  median over target (bare + 10 ms)  %.3f\n", bench::median(reload) / target);
    return missed == 0 ? 0 : 1;
}
