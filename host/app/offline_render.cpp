#include "offline_render.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <norvo/thread_checks.hpp>

#include "denormals.hpp"
#include "host_modules.hpp"

namespace norvo::host {
namespace {

// A single-producer, single-consumer ring of chunks: the audio thread fills, the main thread
// drains. The audio thread yields while the ring is full, which only an offline render may do.
class ChunkRing {
public:
    static constexpr size_t SIZE = 8;
    // The chunks are left uninitialised: the lights of a render that does not capture them,
    // most of the memory, are then never touched.
    ChunkRing() {
        for (auto& c : chunks)
            c.reset(new (std::nothrow) FrameChunk);
    }
    // False when memory ran out for a chunk.
    bool made() const {
        return std::all_of(std::begin(chunks), std::end(chunks), [](auto& c) { return bool(c); });
    }
    FrameChunk* beginWrite() {
        while (head.load(std::memory_order_relaxed) - tail.load(std::memory_order_acquire) >= SIZE)
            std::this_thread::yield();
        return chunks[head.load(std::memory_order_relaxed) % SIZE].get();
    }
    void endWrite() { head.fetch_add(1, std::memory_order_release); }
    const FrameChunk* beginRead() {
        if (tail.load(std::memory_order_relaxed) == head.load(std::memory_order_acquire))
            return nullptr;
        return chunks[tail.load(std::memory_order_relaxed) % SIZE].get();
    }
    void endRead() { tail.fetch_add(1, std::memory_order_release); }

private:
    std::unique_ptr<FrameChunk> chunks[SIZE];
    std::atomic<size_t> head{0};
    std::atomic<size_t> tail{0};
};

// Frames between two updates of the levels: their outputs are still in the L1 cache.
constexpr int LEVEL_FRAMES = 256;

// Runs the rack frame by frame and keeps each frame's values of the module heard. Made and
// used on the audio thread; it borrows the render's rack, feed and the rows for the inputs fed
// (LEVEL_FRAMES frames of the fed inputs, made before the thread starts).
class FrameRunner {
public:
    FrameRunner(const OfflineRender& render, engine::Port* const* fedInputs, float* inputRows,
                const engine::Port* const* heardJacks, int heardCount)
        : rack(render.rack), heard(heardJacks), heardCount(heardCount),
          lights(render.heard->lights.size() >= size_t(LIGHT_COUNT) ? render.heard->lights.data()
                                                                    : nullptr),
          feedInputs(render.feedInputs ? &render.feedInputs : nullptr),
          beforeFrames(render.beforeFrames ? &render.beforeFrames : nullptr),
          stepControls(render.stepControls ? &render.stepControls : nullptr),
          nextStep(stepControls ? 0 : std::numeric_limits<int64_t>::max()), fed(fedInputs),
          fedCount(render.inputsFed.size()), inputRows(inputRows) {
        args.sampleRate = render.sampleRate;
        args.sampleTime = 1.f / render.sampleRate;
    }

    // Runs count (at most LEVEL_FRAMES) frames from first; writes six outputs a frame to
    // outputRows and, when not null, 36 lights a frame to lightRows. The frames are run in
    // stretches that end where a control steps, so that each step lands on its own frame.
    void run(int64_t first, int count, float* outputRows, float* lightRows) {
        bool feed = feedInputs && fedCount > 0;
        if (feed) (*feedInputs)(first, count, inputRows);
        if (beforeFrames) (*beforeFrames)(first, count);
        for (int done = 0; done < count;) {
            int64_t frame = first + done;
            if (frame >= nextStep) nextStep = (*stepControls)(frame);
            int n = int(std::min<int64_t>(count - done, nextStep - frame));
            float* lightsAt = lightRows ? lightRows + size_t(done) * LIGHT_COUNT : nullptr;
            float* outputsAt = outputRows + size_t(done) * OUTPUT_COUNT;
            const float* inputsAt = feed ? inputRows + size_t(done) * fedCount : nullptr;
            if (feed && lightsAt)
                runFrames<true, true>(frame, n, inputsAt, outputsAt, lightsAt);
            else if (feed)
                runFrames<true, false>(frame, n, inputsAt, outputsAt, nullptr);
            else if (lightsAt)
                runFrames<false, true>(frame, n, nullptr, outputsAt, lightsAt);
            else
                runFrames<false, false>(frame, n, nullptr, outputsAt, nullptr);
            done += n;
        }
    }

private:
    // Without inputs to feed or lights to keep, the frame loop has nothing else: no test, and
    // no register that the call of process would make it save and restore. Kept out of line
    // so that each version gets the registers to itself.
    template <bool FEED, bool LIGHTS>
    __attribute__((noinline)) void runFrames(int64_t first, int count, const float* inputRowsAt,
                                             float* outputRows, float* lightRows) {
        Rack* const r = rack;
        engine::Module::ProcessArgs frameArgs = args;
        for (int i = 0; i < count; ++i) {
            frameArgs.frame = first + i;
            if (FEED) setInputs(inputRowsAt + size_t(i) * fedCount);
            r->step(frameArgs);
            // Read after the call: kept across it, GCC would hold six addresses in registers
            // and save and restore them around every call.
            const engine::Port* const* const out = heard;
            float* row = outputRows + size_t(i) * OUTPUT_COUNT;
#pragma GCC unroll 6
            for (int o = 0; o < OUTPUT_COUNT; ++o)
                row[o] = o < heardCount ? out[o]->getVoltage() : 0.f;
            if (LIGHTS) copyLights(lightRows + size_t(i) * LIGHT_COUNT);
        }
    }

    void setInputs(const float* row) {
        for (size_t k = 0; k < fedCount; ++k)
            fed[k]->setVoltage(row[k]);
    }

    void copyLights(float* row) const {
        for (int l = 0; l < LIGHT_COUNT; ++l)
            row[l] = lights ? lights[l].getBrightness() : 0.f;
    }

    Rack* rack;
    // The jacks heard, of which the first OUTPUT_COUNT are kept.
    const engine::Port* const* heard;
    int heardCount;
    // The module's array, which keeps its size while it runs; null for a module without
    // a script's lights.
    const engine::Light* lights;
    const InputFeeder* feedInputs;
    const std::function<void(int64_t, int)>* beforeFrames;
    const ControlStepper* stepControls;
    // The frame of the next control step.
    int64_t nextStep;
    // The inputs fed, and their voltages for the frames of one run.
    engine::Port* const* fed;
    size_t fedCount;
    float* inputRows;
    engine::Module::ProcessArgs args;
};

} // namespace

bool OfflineRender::run(std::string& error) {
    ChunkRing ring;
    if (!ring.made()) {
        error = "cannot make the render's buffers (" +
                std::to_string(ChunkRing::SIZE * sizeof(FrameChunk) / 1024) +
                " KB): " + std::strerror(ENOMEM);
        return false;
    }
    // The inputs fed and their rows, made here: the audio thread allocates nothing.
    std::vector<engine::Port*> fed;
    std::vector<float> inputRows;
    std::vector<engine::Port*> heardJacks;
    for (const FedInput& f : inputsFed) {
        engine::Module* m = rack->module(f.module);
        if (m && f.input >= 0 && size_t(f.input) < fedPorts(m).size()) continue;
        error = "the render feeds input " + std::to_string(f.input + 1) + " of module " +
                std::to_string(f.module) + ", which it does not have";
        return false;
    }
    try {
        for (const FedInput& f : inputsFed)
            fed.push_back(fedPorts(rack->module(f.module))[size_t(f.input)]);
        heardJacks = heardPorts(heard);
        inputRows.resize(size_t(LEVEL_FRAMES) * std::max<size_t>(1, fed.size()));
    } catch (const std::bad_alloc&) {
        error = std::string("cannot make the render's input buffers: ") + std::strerror(ENOMEM);
        return false;
    }
    std::atomic<bool> finished{false};
    std::atomic<int64_t> framesDone{0};
    std::atomic<bool> sinkFailed{false};
    const bool capture = bool(consumeChunk);
    const bool withLights = capture && captureLights;

    std::thread audio;
    try {
        audio = std::thread([&] {
            NORVO_STEPPING_SCOPE();
            enableFlushToZero();
            // A script saved meanwhile switches on this thread, at a period's end, as live.
            engine::setSteppedOffline(true);
            FrameRunner runner(*this, fed.data(), inputRows.data(), heardJacks.data(),
                               int(std::min<size_t>(heardJacks.size(), OUTPUT_COUNT)));
            float scratch[LEVEL_FRAMES * OUTPUT_COUNT];
            OutputLevels local;
            int64_t first = 0;
            for (; first < frames; first += CHUNK_FRAMES) {
                if ((shouldStop && shouldStop()) || sinkFailed.load(std::memory_order_relaxed))
                    break;
                int count = int(std::min<int64_t>(CHUNK_FRAMES, frames - first));
                FrameChunk* chunk = capture ? ring.beginWrite() : nullptr;
                for (int done = 0; done < count; done += LEVEL_FRAMES) {
                    int n = std::min(LEVEL_FRAMES, count - done);
                    float* rows = chunk ? &chunk->outputs[size_t(done) * OUTPUT_COUNT] : scratch;
                    float* lightRows =
                        withLights ? &chunk->lights[size_t(done) * LIGHT_COUNT] : nullptr;
                    runner.run(first + done, n, rows, lightRows);
                    local.add(rows, n);
                }
                if (chunk) {
                    chunk->firstFrame = first;
                    chunk->frameCount = count;
                    ring.endWrite();
                }
                framesDone.store(first + count, std::memory_order_relaxed);
            }
            engine::setSteppedOffline(false);
            levels = local;
            framesRendered = std::min(first, frames);
            finished.store(true, std::memory_order_release);
        });
    } catch (const std::system_error& e) {
        error = std::string("cannot start the render's thread: ") + e.what();
        return false;
    }

    int64_t reported = -1;
    for (;;) {
        bool done = finished.load(std::memory_order_acquire);
        while (const FrameChunk* chunk = ring.beginRead()) {
            // After a failure the rest is only drained: nothing more can be kept.
            if (!sinkFailed.load(std::memory_order_relaxed) && !consumeChunk(*chunk))
                sinkFailed.store(true, std::memory_order_relaxed);
            ring.endRead();
        }
        int64_t now = framesDone.load(std::memory_order_relaxed);
        if (progress && now != reported) {
            progress(now);
            reported = now;
        }
        if (done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(capture ? 1 : 20));
    }
    audio.join();
    return true;
}

std::string removeUnfinished(const std::string& path, bool removable) {
    if (!removable) return "";
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return "; the unfinished file was removed";
    return std::string("; the unfinished file could not be removed: ") + std::strerror(errno);
}

} // namespace norvo::host
