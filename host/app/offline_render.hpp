#pragma once
// Runs a rack of modules offline on an audio thread of their own, as fast as they go, handing
// each frame's values of the module heard to the main thread in fixed chunks.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <norvo/engine.hpp>

#include "control_options.hpp"
#include "output_levels.hpp"
#include "rack.hpp"

namespace norvo::host {

// What the host holds for one module in one frame: six outputs (OUTPUT_COUNT) and 36 lights.
constexpr int LIGHT_COUNT = 36;
constexpr int CHUNK_FRAMES = 4096;

// Main thread. Removes path, a file for the frames that a writer made and could not write whole
// (what is left would pass for a render), when removable: a regular file, never a device. What
// to add to the writer's error: that the file was removed, or why it could not be.
std::string removeUnfinished(const std::string& path, bool removable);

struct FrameChunk {
    int64_t firstFrame = 0;
    int frameCount = 0;
    // The six output voltages of each frame, frame after frame.
    std::array<float, CHUNK_FRAMES * OUTPUT_COUNT> outputs;
    // The 36 light brightnesses of each frame (row lights, then switch lights), frame after
    // frame; filled only when the render captures lights.
    std::array<float, CHUNK_FRAMES * LIGHT_COUNT> lights;
};

// On the audio thread, ahead of the frames: writes the voltages of the inputs it feeds for
// count frames from first into rows, one a fed input a frame (rows[frame * fed + k], frame
// counted from first, k the input's place in OfflineRender::inputsFed).
using InputFeeder = std::function<void(int64_t first, int count, float* rows)>;

// On the audio thread, before frame is processed (frames in increasing order): sets the
// controls whose step falls on frame or before it, and returns the frame of the next step
// (INT64_MAX when none is left).
using ControlStepper = std::function<int64_t(int64_t frame)>;

struct OfflineRender {
    // The modules and their cables, borrowed; and the module whose heard jacks (heardPorts:
    // its outputs, an Audio module's inputs) and lights the chunks and levels hold, one of the
    // rack's.
    Rack* rack = nullptr;
    engine::Module* heard = nullptr;
    int64_t frames = 0;
    float sampleRate = 48000.f;
    InputFeeder feedInputs;
    // When set, called on the audio thread before the frames from first to first + count - 1
    // run, so that it can queue what they play (a MIDI file's messages); allocates nothing.
    std::function<void(int64_t first, int count)> beforeFrames;
    // The inputs that feedInputs feeds, in its order; the others keep their voltage (or their
    // cable's).
    std::vector<FedInput> inputsFed;
    // When set, changes the controls at their frames; first called for frame 0.
    ControlStepper stepControls;
    // When set, each frame's values reach this on the calling (main) thread, chunk by chunk.
    // False when they could not be kept (a full disk): the render then stops early.
    std::function<bool(const FrameChunk&)> consumeChunk;
    // Whether the chunks also carry the lights (a CSV needs them, a WAV file does not).
    bool captureLights = false;
    // Main thread, every few chunks: frames done so far.
    std::function<void(int64_t)> progress;
    // Audio thread, before each chunk; allocates nothing. True ends the render early: the
    // chunks done so far are still handed over and counted.
    bool (*shouldStop)() = nullptr;

    OutputLevels levels;
    // The frames rendered: frames, or fewer when shouldStop or a failed consumeChunk ended
    // the render.
    int64_t framesRendered = 0;

    // Main thread. Runs the render and returns when the audio thread has finished; false, with
    // the reason in error, when that thread could not start.
    bool run(std::string& error);
};

} // namespace norvo::host
