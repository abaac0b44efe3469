#pragma once
// Runs modules offline on an audio thread of their own, as fast as they go, handing each
// frame's values to the main thread in fixed chunks.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <norvo/engine.hpp>

namespace norvo::host {

// Every value the host holds for one module in one frame: six outputs, then 36 lights.
constexpr int FRAME_VALUES = 6 + 36;
constexpr int CHUNK_FRAMES = 4096;

struct FrameChunk {
    int64_t firstFrame = 0;
    int frameCount = 0;
    std::array<float, CHUNK_FRAMES * FRAME_VALUES> values;
};

// Per output: peak and sum of squares over the run.
struct OutputLevels {
    float peak[6] = {};
    double sumSquares[6] = {};
};

// Fills the module's inputs for a frame, on the audio thread.
using InputFeeder = std::function<void(engine::Module* module, int64_t frame)>;

struct OfflineRender {
    engine::Module* module = nullptr;
    int64_t frames = 0;
    float sampleRate = 48000.f;
    InputFeeder feedInputs;
    // When set, each frame's values reach this on the calling (main) thread, chunk by chunk.
    std::function<void(const FrameChunk&)> consumeChunk;
    // Main thread, every few chunks: frames done so far.
    std::function<void(int64_t)> progress;

    OutputLevels levels;

    // Main thread. Runs the whole render and returns when the audio thread has finished.
    void run();
};

} // namespace norvo::host
