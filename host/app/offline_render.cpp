#include "offline_render.hpp"

#include <cmath>
#include <thread>

#include "denormals.hpp"

namespace norvo::host {
namespace {

// A single-producer, single-consumer ring of chunks: the audio thread fills, the main thread
// drains. The audio thread yields while the ring is full, which only an offline render may do.
class ChunkRing {
public:
    static constexpr size_t SIZE = 8;
    ChunkRing() {
        for (auto& c : chunks)
            c = std::make_unique<FrameChunk>();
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

void captureFrame(engine::Module* module, float* row) {
    for (int i = 0; i < 6; ++i)
        row[i] = module->outputs[i].getVoltage();
    for (int i = 0; i < 36; ++i)
        row[6 + i] = module->lights[i].getBrightness();
}

} // namespace

void OfflineRender::run() {
    ChunkRing ring;
    std::atomic<bool> finished{false};
    std::atomic<int64_t> framesDone{0};
    const bool capture = bool(consumeChunk);

    std::thread audio([&] {
        enableFlushToZero();
        engine::Module::ProcessArgs args;
        args.sampleRate = sampleRate;
        args.sampleTime = 1.f / sampleRate;
        OutputLevels local;
        for (int64_t first = 0; first < frames; first += CHUNK_FRAMES) {
            int count = int(std::min<int64_t>(CHUNK_FRAMES, frames - first));
            FrameChunk* chunk = capture ? ring.beginWrite() : nullptr;
            for (int i = 0; i < count; ++i) {
                args.frame = first + i;
                if (feedInputs) feedInputs(module, args.frame);
                module->process(args);
                for (int o = 0; o < 6; ++o) {
                    float v = module->outputs[o].getVoltage();
                    local.peak[o] = std::max(local.peak[o], std::fabs(v));
                    local.sumSquares[o] += double(v) * v;
                }
                if (chunk) captureFrame(module, &chunk->values[size_t(i) * FRAME_VALUES]);
            }
            if (chunk) {
                chunk->firstFrame = first;
                chunk->frameCount = count;
                ring.endWrite();
            }
            framesDone.store(first + count, std::memory_order_relaxed);
        }
        levels = local;
        finished.store(true, std::memory_order_release);
    });

    int64_t reported = -1;
    for (;;) {
        bool done = finished.load(std::memory_order_acquire);
        while (const FrameChunk* chunk = ring.beginRead()) {
            consumeChunk(*chunk);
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
}

} // namespace norvo::host
