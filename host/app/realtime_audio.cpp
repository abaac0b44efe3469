#include "realtime_audio.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include <norvo/engine.hpp>
#include <norvo/thread_checks.hpp>
#include <rtaudio/RtAudio.h>
#ifdef NORVO_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif
#ifdef NORVO_HAVE_JACK
#include <jack/jack.h>
#endif

#include "cli.hpp"
#include "denormals.hpp"
#include "host_modules.hpp"
#include "input_source.hpp"
#include "jack_shutdown.hpp"

namespace norvo::host {
namespace {

constexpr int MAX_CHANNELS = 8;
constexpr double RATE_WITHOUT_DEVICE = 48000.0;

struct DeviceChoice {
    RtAudio::Api api = RtAudio::UNSPECIFIED;
    unsigned index = 0;
    RtAudio::DeviceInfo info;
};

#ifdef NORVO_HAVE_ALSA
// ALSA reports every missing card of its configuration on stderr while RtAudio probes.
void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}
#endif

#ifdef NORVO_HAVE_JACK
// JACK says so on stderr when no server runs, which is an ordinary answer while probing.
void ignoreJackMessage(const char*) {}
#endif

std::vector<DeviceChoice> allDevices(RtAudio::Api only) {
    quietAudioLibraries();
    std::vector<DeviceChoice> out;
    std::vector<RtAudio::Api> apis;
    RtAudio::getCompiledApi(apis);
    for (RtAudio::Api api : apis) {
        if (only != RtAudio::UNSPECIFIED && api != only) continue;
        try {
            RtAudio probe(api);
            probe.showWarnings(false);
            unsigned count = probe.getDeviceCount();
            for (unsigned i = 0; i < count; ++i) {
                RtAudio::DeviceInfo info = probe.getDeviceInfo(i);
                if (info.probed && info.outputChannels > 0) out.push_back({api, i, info});
            }
        } catch (const std::exception&) {
            // An API whose server is not running has no devices.
        }
    }
    return out;
}

// The default output device of the first API that has one, unless a particular API is asked.
bool defaultDevice(RtAudio::Api api, DeviceChoice& choice) {
    for (const DeviceChoice& d : allDevices(api))
        if (d.info.isDefaultOutput) {
            choice = d;
            return true;
        }
    std::vector<DeviceChoice> any = allDevices(api);
    if (any.empty()) return false;
    choice = any.front();
    return true;
}

bool namedDevice(const std::string& wanted, DeviceChoice& choice) {
    std::vector<DeviceChoice> devices = allDevices(RtAudio::UNSPECIFIED);
    int64_t number = -1;
    if (cli::parseInt64(wanted, number)) {
        if (number < 0 || number >= int64_t(devices.size())) return false;
        choice = devices[size_t(number)];
        return true;
    }
    for (const DeviceChoice& d : devices)
        if (d.info.name.find(wanted) != std::string::npos) {
            choice = d;
            return true;
        }
    return false;
}

// libjack ends its process thread by asynchronous cancellation when a client is deactivated or
// closed, wherever the thread is. Cancelled inside a buffer, it would unwind through the engine
// and Csound, which are not made for that, or leave their locks held. So a buffer runs to its
// end, and a cancel that came meanwhile acts as it returns.
int audioCallback(void* out, void* in, unsigned frameCount, double, RtAudioStreamStatus status,
                  void* user) {
    int cancelState = PTHREAD_CANCEL_ENABLE;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    static_cast<RealtimeAudio*>(user)->processBuffer(
        static_cast<float*>(out), static_cast<const float*>(in), frameCount,
        (status & (RTAUDIO_OUTPUT_UNDERFLOW | RTAUDIO_INPUT_OVERFLOW)) != 0);
    ::pthread_setcancelstate(cancelState, nullptr);
    return 0;
}

// The rate asked for, else the device's own: a JACK server plays at one rate only.
double chosenRate(double asked, const RtAudio::DeviceInfo& info) {
    if (asked > 0) return asked;
    return info.preferredSampleRate > 0 ? info.preferredSampleRate : RATE_WITHOUT_DEVICE;
}

void atomicMax(std::atomic<int64_t>& target, int64_t value) {
    int64_t seen = target.load(std::memory_order_relaxed);
    while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed))
        ;
}

} // namespace

void quietAudioLibraries() {
#ifdef NORVO_HAVE_ALSA
    snd_lib_error_set_handler(ignoreAlsaError);
#endif
#ifdef NORVO_HAVE_JACK
    jack_set_error_function(ignoreJackMessage);
    jack_set_info_function(ignoreJackMessage);
#endif
}

std::string listAudioDevices() {
    std::string out;
    int n = 0;
    for (const DeviceChoice& d : allDevices(RtAudio::UNSPECIFIED))
        out += std::to_string(n++) + ": " + RtAudio::getApiName(d.api) + ": " + d.info.name + " (" +
               std::to_string(d.info.inputChannels) + " in, " +
               std::to_string(d.info.outputChannels) + " out)\n";
    return out;
}

RealtimeAudio::RealtimeAudio() = default;

RealtimeAudio::~RealtimeAudio() {
    stop();
}

double RealtimeAudio::worstCallbackPercent() const {
    double budgetNanos = double(frames) / rate * 1e9;
    return budgetNanos > 0 ? 100.0 * double(counters.worstCallbackNanos.load()) / budgetNanos : 0;
}

void RealtimeAudio::processBuffer(float* out, const float* in, unsigned frameCount, bool xrun) {
    NORVO_STEPPING_SCOPE();
    buffersBegun.fetch_add(1, std::memory_order_relaxed);
    // pthread_self reads the thread's own pointer: no system call.
    if (!audioThreadNamed.load(std::memory_order_relaxed)) {
        audioThread = ::pthread_self();
        audioThreadNamed.store(true, std::memory_order_release);
    }
    auto begin = std::chrono::steady_clock::now();
    enableFlushToZero();
    if (xrun) counters.underruns.fetch_add(1, std::memory_order_relaxed);
    engine::Module::ProcessArgs args;
    args.sampleRate = float(rate);
    args.sampleTime = float(1.0 / rate);
    for (unsigned f = 0; f < frameCount; ++f) {
        // The rack's modules change while it plays (the window adds and removes them): the
        // device's modules are those of the set that the rack follows.
        const std::vector<engine::Port*>& fed = rack->fedJacks();
        const int fedChannels = std::min(inChannels, int(fed.size()));
        // A cable into one of these inputs writes over the device's channel in the step.
        for (int c = 0; c < fedChannels && in; ++c)
            fed[size_t(c)]->setVoltage(in[f * inChannels + c] * VOLTS_PER_FULL_SCALE);
        args.frame = frameNumber++;
        rack->step(args);
        const std::vector<engine::Port*>& heard = rack->heardJacks();
        const int heardChannels = std::min(outChannels, int(heard.size()));
        for (int c = 0; c < heardChannels && out; ++c)
            out[f * outChannels + c] = heard[size_t(c)]->getVoltage() / VOLTS_PER_FULL_SCALE;
        for (int c = heardChannels; c < outChannels && out; ++c)
            out[f * outChannels + c] = 0.f;
    }
    // The buffer's inputs are in: the modules' helper processes may start on them.
    engine::endBuffer();
    counters.frames.fetch_add(frameCount, std::memory_order_relaxed);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - begin)
                     .count();
    atomicMax(counters.worstCallbackNanos, nanos);
    buffersDone.fetch_add(1, std::memory_order_relaxed);
}

// A script's first frames do its start-up work (Csound runs its first init pass there, and
// touches its buffers for the first time), which can take several buffers' time. One buffer
// is run before the device starts, on a thread set up as the audio thread is, so that the
// work never lands in a real-time callback; its frames are not played or counted.
void RealtimeAudio::prime() {
    std::thread primer;
    try {
        primer = std::thread([this] {
            NORVO_STEPPING_SCOPE();
            enableFlushToZero();
            engine::Module::ProcessArgs args;
            args.sampleRate = float(rate);
            args.sampleTime = float(1.0 / rate);
            engine::setSteppedOffline(true);
            for (unsigned f = 0; f < frames; ++f) {
                args.frame = frameNumber++;
                rack->step(args);
            }
            engine::endBuffer();
            engine::setSteppedOffline(false);
        });
    } catch (const std::system_error&) {
        // The first buffer then runs in the device's first callback, late but whole.
        return;
    }
    primer.join();
}

RealtimeAudio::Result RealtimeAudio::open(const AudioSettings& settings, std::string& error) {
    rate = settings.sampleRate > 0 ? settings.sampleRate : RATE_WITHOUT_DEVICE;
    frames = settings.bufferFrames;
    if (settings.device == "none") {
        openedName = "none";
        outChannels = 0;
        inChannels = 0;
        return Result::DONE;
    }
    return openDevice(settings, error);
}

RealtimeAudio::Result RealtimeAudio::openDevice(const AudioSettings& settings, std::string& error) {
    DeviceChoice choice;
    bool found = settings.device == "jack" ? defaultDevice(RtAudio::UNIX_JACK, choice)
                 : settings.device.empty() ? defaultDevice(RtAudio::UNSPECIFIED, choice)
                                           : namedDevice(settings.device, choice);
    if (!found) {
        error = settings.device == "jack" ? "no JACK server is running"
                : settings.device.empty() ? "no audio device found (--audio none runs without one)"
                                          : "no audio device matches \"" + settings.device +
                                                "\" (norvo run --audio list shows them)";
        return settings.device.empty() || settings.device == "jack" ? Result::FAILED
                                                                    : Result::NO_SUCH_DEVICE;
    }
    rate = chosenRate(settings.sampleRate, choice.info);
    outChannels = int(std::min<unsigned>(choice.info.outputChannels, MAX_CHANNELS));
    inChannels = int(std::min<unsigned>(choice.info.inputChannels, MAX_CHANNELS));
    openedName = RtAudio::getApiName(choice.api) + ": " + choice.info.name;
    RtAudio::StreamParameters outParams, inParams;
    outParams.deviceId = inParams.deviceId = choice.index;
    outParams.nChannels = unsigned(outChannels);
    inParams.nChannels = unsigned(inChannels);
    jack::forgetShutdown();
    RtAudio::StreamOptions options;
    options.streamName = "norvo";
    options.flags = RTAUDIO_SCHEDULE_REALTIME;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            device = std::make_unique<RtAudio>(choice.api);
            device->showWarnings(false);
            unsigned bufferFrames = frames;
            device->openStream(&outParams, inChannels > 0 ? &inParams : nullptr, RTAUDIO_FLOAT32,
                               unsigned(rate), &bufferFrames, audioCallback, this, &options);
            frames = bufferFrames;
            rate = device->getStreamSampleRate() > 0 ? device->getStreamSampleRate() : rate;
            return Result::DONE;
        } catch (const std::exception& e) {
            error = "cannot open " + openedName + ": " + e.what();
            device.reset();
            // Some devices refuse a duplex stream; play without their inputs then.
            inChannels = 0;
        }
    }
    return Result::FAILED;
}

RealtimeAudio::Result RealtimeAudio::start(Rack* r, engine::Module* fed, engine::Module* heard,
                                           std::string& error) {
    rack = r;
    rack->setDeviceModules(fed, heard);
    // The stream's channels stay as opened; only those that a jack takes are carried.
    const std::vector<engine::Port*> fedJacks = fedPorts(fed);
    const std::vector<engine::Port*> heardJacks = heardPorts(heard);
    for (int c = 0; c < std::min(inChannels, int(fedJacks.size())); ++c)
        fedJacks[size_t(c)]->setConnected(true);
    for (int c = 0; c < std::min(outChannels, int(heardJacks.size())); ++c)
        heardJacks[size_t(c)]->setConnected(true);
    prime();
    // From here on a script's start waits for the audio thread to switch to it.
    engine::setAudioRunning(true);
    if (!device) {
        clockRunning.store(true);
        try {
            clockThread = std::thread([this] { runWithoutDevice(); });
        } catch (const std::system_error& e) {
            engine::setAudioRunning(false);
            error = std::string("cannot start the audio thread: ") + e.what();
            return Result::FAILED;
        }
        return Result::DONE;
    }
    try {
        device->startStream();
        return Result::DONE;
    } catch (const std::exception& e) {
        engine::setAudioRunning(false);
        error = "cannot start " + openedName + ": " + e.what();
        try {
            if (device->isStreamOpen()) device->closeStream();
        } catch (const std::exception&) {
            // The reason above is the one worth telling.
        }
        device.reset();
        return Result::FAILED;
    }
}

void RealtimeAudio::runWithoutDevice() {
    using Clock = std::chrono::steady_clock;
    auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frames / rate));
    auto deadline = Clock::now() + period;
    while (clockRunning.load(std::memory_order_relaxed)) {
        processBuffer(nullptr, nullptr, frames, Clock::now() > deadline + period);
        std::this_thread::sleep_until(deadline);
        deadline += period;
        // After a stall, pick up from now rather than rushing to catch up.
        if (Clock::now() > deadline + 4 * period) deadline = Clock::now() + period;
    }
}

void RealtimeAudio::publishAudioThreadPriority() {
    if (audioPriorityPublished || !audioThreadNamed.load(std::memory_order_acquire)) return;
    audioPriorityPublished = true;
    int policy = SCHED_OTHER;
    sched_param param{};
    if (::pthread_getschedparam(audioThread, &policy, &param) != 0) return;
    bool realTime = policy == SCHED_FIFO || policy == SCHED_RR;
    engine::setAudioThreadPriority(realTime ? param.sched_priority : 0);
}

bool RealtimeAudio::deviceLost() {
    if (!device) {
        // The clock's own thread, at the policy it started with.
        if (clockRunning.load(std::memory_order_relaxed)) publishAudioThreadPriority();
        return false;
    }
    if (jack::shutDown()) leftAlone = true;
    if (leftAlone || !device->isStreamOpen()) return true;
    publishAudioThreadPriority();
    // A server that hangs while shutting down may leave the stream open and silent for good.
    auto now = std::chrono::steady_clock::now();
    int64_t begun = buffersBegun.load(std::memory_order_relaxed);
    if (begun != buffersSeen || begun != buffersDone.load(std::memory_order_relaxed)) {
        buffersSeen = begun;
        buffersMoved = now;
        return false;
    }
    leftAlone = now - buffersMoved > std::chrono::duration<double>(STALL_SECONDS);
    return leftAlone;
}

void RealtimeAudio::stop() {
    stopAudioThread();
    engine::setAudioThreadPriority(0);
    audioThreadNamed.store(false, std::memory_order_relaxed);
    audioPriorityPublished = false;
    // Only now, with no thread stepping the modules, may a start that waits for the audio
    // thread switch by itself.
    engine::setAudioRunning(false);
}

void RealtimeAudio::stopAudioThread() {
    if (clockThread.joinable()) {
        clockRunning.store(false);
        clockThread.join();
    }
    if (device && leftAlone) {
        // Calling into a stream that its API may be closing could hang, and closing one whose
        // JACK server is gone cancels libjack's threads wherever they are: it is left to the end
        // of the process, and with its server gone it calls back no more.
        static_cast<void>(device.release());
        return;
    }
    if (device) {
        try {
            // Abort rather than stop: RtAudio's JACK stop waits for a drain on a condition with
            // a mutex it does not hold, which can hang; nothing is lost by not draining.
            if (device->isStreamRunning()) device->abortStream();
            if (device->isStreamOpen()) device->closeStream();
        } catch (const std::exception&) {
            // Closing a stream whose server went away is not worth reporting.
        }
        device.reset();
    }
}

} // namespace norvo::host
