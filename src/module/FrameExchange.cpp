// The per-frame exchange with the playing engine, the switch and the crossfade.
#include "FrameExchange.hpp"
#include "ThreadChecks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <sys/mman.h>

// How long the old engine's outputs take to fade into the new ones.
static const double CROSSFADE_SECONDS = 0.005;

// Each block is a mapping of its own: fresh pages hold zeros and take memory only once
// written, so a script with a period of 32 frames touches a few pages of its rows instead of
// all 196 KB. ProcessBlock is an aggregate of numbers, so the zeroed pages are one in its reset
// state but for bufferSize.
//
// Mappings start on page boundaries and the rows are 16 KB apart, so the frame that every
// module touches in the same moment would sit at one offset of a page in every block, and a
// patch of many modules would compete for a sixty-fourth of the cache's sets. Each block
// therefore starts one cache line further into its first page than the one made before it.
static const size_t BLOCK_OFFSET_STEP = 64;
static const size_t PAGE_BYTES = 4096;
static const size_t BLOCK_MAPPING_BYTES = sizeof(ProcessBlock) + PAGE_BYTES;

static size_t nextBlockOffset() {
    static std::atomic<size_t> blocksMade{0};
    return blocksMade.fetch_add(1, std::memory_order_relaxed) * BLOCK_OFFSET_STEP % PAGE_BYTES;
}

ProcessBlock* FrameExchange::allocateBlock() {
    void* pages = ::mmap(nullptr, BLOCK_MAPPING_BYTES, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    ProcessBlock* b =
        reinterpret_cast<ProcessBlock*>(static_cast<char*>(pages) + nextBlockOffset());
    b->bufferSize = 1;
    return b;
}

void FrameExchange::freeBlock(ProcessBlock* b) {
    if (!b) return;
    // The offset is less than a page: the mapping starts at the block's page.
    uintptr_t mapping = reinterpret_cast<uintptr_t>(b) & ~uintptr_t(PAGE_BYTES - 1);
    ::munmap(reinterpret_cast<void*>(mapping), BLOCK_MAPPING_BYTES);
}

FrameExchange::FrameExchange(norvo::engine::Module& module, EngineHost& moduleHost,
                             ScriptHandover& handover, LeavingEngine& leaving)
    : module(module), moduleHost(moduleHost), handover(handover), leaving(leaving) {
    playing.block = allocateBlock();
    spare = allocateBlock();
}

FrameExchange::~FrameExchange() {
    freeBlock(playing.block);
    freeBlock(spare);
    freeBlock(leaving.track.block);
}

void FrameExchange::notePress(int row) {
    if (row >= 0 && row < ROW_COUNT) pressedSwitches.fetch_or(1u << row, std::memory_order_relaxed);
}

// The per-frame path, from the smallest parts up: process calls advancePlaying on every frame,
// so these are written to be inlined there; the rare turns (no engine, an engine step, the
// switch) are calls of their own.

inline bool FrameExchange::countFrame(EngineTrack& track) {
    // Most engines take every frame: their counter stays at 0 and is left alone.
    int32_t divider = track.divider.load(std::memory_order_relaxed);
    if (divider > 1) {
        int32_t counted = track.counter.load(std::memory_order_relaxed) + 1;
        if (counted < divider) {
            track.counter.store(counted, std::memory_order_relaxed);
            return false;
        }
        track.counter.store(0, std::memory_order_relaxed);
    }
    return true;
}

inline bool FrameExchange::collectFrame(EngineTrack& track) {
    ProcessBlock* b = track.block;
    int32_t index = track.index.load(std::memory_order_relaxed);
    const norvo::engine::Input* in = module.inputs.data();
    // Written out, with the outputs' copy below, 56 instructions fewer a frame at ksmps 32
    // (docs/performance.md, section 9).
#pragma GCC unroll 6
    for (int i = 0; i < ROW_COUNT; ++i)
        b->inputs[i][index] = in[i].getVoltage();
    ++index;
    bool full = index >= b->bufferSize;
    track.index.store(full ? 0 : index, std::memory_order_relaxed);
    return full;
}

inline void FrameExchange::playOutputs(const EngineTrack& track) {
    const ProcessBlock* b = track.block;
    int32_t index = track.index.load(std::memory_order_relaxed);
    norvo::engine::Output* out = module.outputs.data();
#pragma GCC unroll 6
    for (int i = 0; i < ROW_COUNT; ++i)
        out[i].setVoltage(b->outputs[i][index]);
}

inline bool FrameExchange::advancePlaying(const ProcessArgs& args, bool handingOver) {
    if (handingOver) switchIfNothingPlays(args);
    if (!countFrame(playing)) return false;
    if (!playing.engine.load(std::memory_order_acquire)) {
        playSilence(handingOver);
        return false;
    }
    return !collectFrame(playing) || stepPlaying(args, handingOver);
}

// One frame. Outside a hand-over only the playing track counts, and its block's frame plays;
// in one, the switch falls at the playing engine's period boundary and the old engine steps
// beside the new one while it fades, each track's frame kept aside for the mix.
void FrameExchange::process(const ProcessArgs& args) {
    bool handingOver = handover.isActive();
    // An engine that starts fading in this frame has taken its step as the playing one.
    bool fadingBefore = handingOver && handover.isFading();
    bool played = advancePlaying(args, handingOver);
    if (!handingOver) {
        if (played) playOutputs(playing);
        return;
    }
    if (played) readFrame(playing);
    if (fadingBefore && handover.isFading()) advanceLeaving(args);
    if (!handover.isFading()) {
        if (played) playOutputs(playing);
        return;
    }
    mixOutputs(leaving.track.frame, playing.frame, handover.nextFadeGain());
    // The old engine's record goes back to the starting thread only once this thread is done
    // with it.
    if (handover.fadeComplete()) handover.endFade();
}

void FrameExchange::switchIfNothingPlays(const ProcessArgs& args) {
    // Nothing plays, so nothing fades: a published start switches before this frame, which
    // it collects as the first of its block, as the frames after any switch do.
    if (playing.engine.load(std::memory_order_relaxed)) return;
    if (PreparedStart* start = handover.takePublished()) switchTo(*start, false, args.sampleRate);
}

void FrameExchange::playSilence(bool handingOver) {
    silence();
    // Nothing new will play: the old engine fades into silence from now on.
    if (handingOver && handover.isFading()) {
        std::fill(playing.frame, playing.frame + ROW_COUNT, 0.f);
        handover.beginFadeIn();
    }
}

bool FrameExchange::stepPlaying(const ProcessArgs& args, bool handingOver) {
    // The failing frame keeps the outputs.
    if (!step(playing, args, true)) return false;
    // The old engine's period has just begun to play: the switch falls here, and the new
    // start's first step plays from this frame on while the old fades out.
    if (handingOver) {
        if (PreparedStart* start = handover.takePublished())
            switchTo(*start, true, args.sampleRate);
        else if (handover.isFading())
            handover.beginFadeIn();
    }
    return true;
}

void FrameExchange::advanceLeaving(const ProcessArgs& args) {
    EngineTrack& old = leaving.track;
    if (!countFrame(old)) return;
    // An old engine that fails while it fades is let go at once.
    if (collectFrame(old) && !step(old, args, false)) {
        handover.endFade();
        return;
    }
    readFrame(old);
}

void FrameExchange::readFrame(EngineTrack& track) {
    const ProcessBlock* b = track.block;
    int32_t index = track.index.load(std::memory_order_relaxed);
    for (int i = 0; i < ROW_COUNT; ++i)
        track.frame[i] = b->outputs[i][index];
}

void FrameExchange::mixOutputs(const float* from, const float* to, float gain) {
    norvo::engine::Output* out = module.outputs.data();
    for (int i = 0; i < ROW_COUNT; ++i)
        out[i].setVoltage(from[i] + (to[i] - from[i]) * gain);
}

void FrameExchange::silence() {
    for (norvo::engine::Output& output : module.outputs)
        output.setVoltage(0.f);
    for (norvo::engine::Light& light : module.lights)
        light.setBrightness(0.f);
}

bool FrameExchange::step(EngineTrack& track, const ProcessArgs& args, bool isPlaying) {
    ProcessBlock* b = track.block;
    ScriptEngine* engine = track.engine.load(std::memory_order_relaxed);
    float knobsGiven[ROW_COUNT];
    // Taken by this step: a press that comes during it is seen by the next.
    uint32_t pressed = 0;
    if (isPlaying && pressedSwitches.load(std::memory_order_relaxed) != 0)
        pressed = pressedSwitches.exchange(0, std::memory_order_relaxed);
    fillPanelValues(b, args.sampleRate, args.sampleTime, knobsGiven, pressed);
    handover.beginStep();
    bool stepped = engine->process();
    handover.endStep();
    if (!stepped) {
        if (isPlaying) stopFailedEngine(engine);
        return false;
    }
    if (isPlaying) {
        moveChangedKnobs(b->knobs, knobsGiven);
        copyLights(b);
    }
    return true;
}

// The rate and the panel's knobs and switches into the block, as an engine step sees them;
// knobsGiven gets the knob values.
void FrameExchange::fillPanelValues(ProcessBlock* b, float sampleRate, float sampleTime,
                                    float* knobsGiven, uint32_t pressed) const {
    const norvo::engine::Param* param = module.params.data();
    b->sampleRate = sampleRate;
    b->sampleTime = sampleTime;
    for (int i = 0; i < ROW_COUNT; ++i) {
        knobsGiven[i] = param[KNOB_PARAM + i].getValue();
        b->knobs[i] = knobsGiven[i];
        // NaN compares false, so it reads as released.
        b->switches[i] = param[SWITCH_PARAM + i].getValue() > 0.f;
    }
    // Presses released before this step still count once; they are rare.
    if (pressed != 0) {
        for (int i = 0; i < ROW_COUNT; ++i)
            b->switches[i] = b->switches[i] || (pressed >> i & 1);
    }
}

void FrameExchange::moveChangedKnobs(const float* now, const float* before) {
    // Engines seldom move a knob. Equal bits mean an equal value, NaNs included, so one
    // compare of the bytes spares the six tests.
    if (std::memcmp(now, before, ROW_COUNT * sizeof(float)) == 0) return;
    norvo::engine::Param* knobs = module.params.data() + KNOB_PARAM;
    for (int i = 0; i < ROW_COUNT; ++i) {
        // Inequality also catches a NaN on either side.
        if (now[i] != before[i]) knobs[i].setValue(now[i]);
    }
}

void FrameExchange::copyLights(const ProcessBlock* b) {
    // Light 3r + c is block->lights[r][c], and 18 + 3r + c is switchLights[r][c]: both
    // arrays are their lights in order.
    norvo::engine::Light* light = module.lights.data();
    const float* rowLights = &b->lights[0][0];
    const float* switchLights = &b->switchLights[0][0];
    // Every period, so once a frame at ksmps 1: written out, the copy is straight stores, 73
    // instructions fewer a frame there (docs/performance.md, section 9).
#pragma GCC unroll 18
    for (int i = 0; i < 3 * ROW_COUNT; ++i) {
        light[ROW_LIGHT + i].setBrightness(rowLights[i]);
        light[SWITCH_LIGHT + i].setBrightness(switchLights[i]);
    }
}

void FrameExchange::stopFailedEngine(ScriptEngine* engine) {
    playing.engine.store(nullptr, std::memory_order_release);
    // Logged and destroyed off the audio thread, by the panel's next frame, the next start or
    // the destructor. The track is empty: no other engine plays until a start.
    failedEngine.store(engine, std::memory_order_release);
}

void FrameExchange::fillForStart(ProcessBlock* b, float* knobsGiven) const {
    float rate = norvo::engine::getSampleRate();
    fillPanelValues(b, rate, rate > 0.f ? 1.f / rate : 0.f, knobsGiven, 0);
}

bool FrameExchange::firstStep(PreparedStart& start) const {
    ProcessBlock* b = start.block;
    fillPanelValues(b, b->sampleRate, b->sampleTime, start.knobsBefore, 0);
    SCRIBLET_EXPECT_THREAD(handover.isStartingThread(), "ScriptEngine::process");
    return start.engine->process();
}

void FrameExchange::switchTo(PreparedStart& start, bool fade, float sampleRate) {
    EngineTrack& old = leaving.track;
    ScriptEngine* oldEngine = playing.engine.load(std::memory_order_relaxed);
    ScriptEngine* engine = start.engine;
    old.block = playing.block;
    old.divider.store(playing.divider.load(std::memory_order_relaxed), std::memory_order_relaxed);
    old.counter.store(playing.counter.load(std::memory_order_relaxed), std::memory_order_relaxed);
    old.index.store(playing.index.load(std::memory_order_relaxed), std::memory_order_relaxed);
    old.engine.store(oldEngine, std::memory_order_relaxed);
    readFrame(old);
    playing.block = start.block;
    playing.divider.store(start.frameDivider, std::memory_order_relaxed);
    playing.counter.store(0, std::memory_order_relaxed);
    playing.index.store(0, std::memory_order_relaxed);
    readFrame(playing);
    generation = start.generation;
    // The exchange owns them from here on.
    start.engine = nullptr;
    start.block = nullptr;
    if (engine) {
        engine->host = &moduleHost;
        moveChangedKnobs(playing.block->knobs, start.knobsBefore);
    }
    copyLights(playing.block);
    if (oldEngine) oldEngine->host = &leaving;
    playing.engine.store(engine, std::memory_order_release);
    if (fade && oldEngine)
        handover.fadeOut(int32_t(std::lround(double(sampleRate) * CROSSFADE_SECONDS)));
    else
        handover.finish();
}

void FrameExchange::takeBackLeavingBlock() {
    if (!leaving.track.block) return;
    spare = leaving.track.block;
    leaving.track.block = nullptr;
}
