#pragma once
// Runs a rack of modules in real time: through an audio device with RtAudio (ALSA, PulseAudio
// or JACK), or, with no device, on a thread of its own paced by the clock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include <norvo/engine.hpp>

#include "rack.hpp"

class RtAudio;

namespace norvo::host {

struct AudioSettings {
    // Empty: the first API with a device; "jack"; "none"; or a device's number or (part of)
    // its name, as `norvo run --audio list` shows them.
    std::string device;
    // Hertz; 0 takes the device's own rate (a JACK server's rate), or 48000 with no device.
    double sampleRate = 0;
    unsigned bufferFrames = 256;
};

// Written by the audio thread, read by any thread.
struct AudioStats {
    std::atomic<int64_t> frames{0};
    std::atomic<int64_t> underruns{0};
    std::atomic<int64_t> worstCallbackNanos{0};
};

class RealtimeAudio {
public:
    enum class Result { DONE, NO_SUCH_DEVICE, FAILED };

    RealtimeAudio();
    ~RealtimeAudio();
    // Main thread. Opens the device without starting it, so that its rate is known before
    // anything plays: the rate, the buffer and the channels below hold from then on. error
    // says why when not DONE.
    Result open(const AudioSettings& settings, std::string& error);
    // Main thread, after a successful open. Starts stepping the rack once per frame; the rack
    // and its modules must outlive stop(). The device's first inputs feed the jacks of `fed`
    // in order (marked connected; an input with a cable follows its cable instead), and the
    // jacks of `heard` play on its channels: a module's inputs and outputs, or an Audio
    // module's outputs and inputs (fedPorts, heardPorts). Both are modules of the rack, which
    // then follows the ones that Rack::setPatch gives. error says why when not DONE.
    Result start(Rack* rack, engine::Module* fed, engine::Module* heard, std::string& error);
    // Main thread. Stops the audio thread, then says that the audio stopped; no process call
    // happens after it returns.
    void stop();

    // Main thread, after open: what was opened.
    std::string deviceName() const { return openedName; }
    double sampleRate() const { return rate; }
    unsigned bufferFrames() const { return frames; }
    int inputChannels() const { return inChannels; }
    int outputChannels() const { return outChannels; }
    const AudioStats& stats() const { return counters; }
    // Main thread, after start. Whether the device closed the stream by itself (a device that
    // went away), its JACK server shut it down, or it stopped calling for buffers for
    // STALL_SECONDS between two buffers: nothing plays any more.
    bool deviceLost();
    static constexpr double STALL_SECONDS = 2.0;
    // The slowest callback as a percentage of the time one buffer lasts.
    double worstCallbackPercent() const;

    // Audio thread. One buffer: inputs in, frames processed, outputs out (interleaved).
    void processBuffer(float* out, const float* in, unsigned frameCount, bool xrun);

private:
    Result openDevice(const AudioSettings& settings, std::string& error);
    void prime();
    void runWithoutDevice();
    // Main thread: ends the clock thread or the device's stream, whose callbacks end with it.
    void stopAudioThread();
    // Main thread, while the stream plays: tells the modules the audio thread's real-time
    // priority once its first buffer has named the thread.
    void publishAudioThreadPriority();

    Rack* rack = nullptr;
    std::unique_ptr<RtAudio> device;
    std::thread clockThread;
    std::atomic<bool> clockRunning{false};
    std::string openedName;
    double rate = 48000.0;
    unsigned frames = 256;
    int inChannels = 0;
    int outChannels = 0;
    int64_t frameNumber = 0;
    AudioStats counters;
    // Audio thread writes: buffers begun and finished; one in progress may wait on a long
    // engine step (a script's start-up work), which is no fault of the device.
    std::atomic<int64_t> buffersBegun{0};
    std::atomic<int64_t> buffersDone{0};
    // Main thread: the buffer count last seen to move, and when.
    int64_t buffersSeen = -1;
    std::chrono::steady_clock::time_point buffersMoved;
    // A stream that stalled, or whose JACK server shut it down, is left alone (see stop).
    bool leftAlone = false;
    // The thread of the first buffer, written by it before audioThreadNamed; the main thread
    // asks for its priority once (audioPriorityPublished), while the stream keeps it alive.
    pthread_t audioThread{};
    std::atomic<bool> audioThreadNamed{false};
    bool audioPriorityPublished = false;
};

// Main thread. Keeps ALSA's and JACK's own complaints off stderr, for the process: a server
// that does not run is an ordinary answer while the audio and MIDI APIs are probed.
void quietAudioLibraries();

// Main thread. One line per device of every compiled API: "N: API: name (I in, O out)";
// empty when there is none.
std::string listAudioDevices();

} // namespace norvo::host
