#pragma once
// The module's exchange of frames with its playing engine: the two blocks, the playing engine's
// track, and the one per-frame path, which also switches to a published start at the playing
// engine's period boundary and crossfades the old engine out.
//
// Threads: the thread that steps the module (the audio thread, or a render thread offline)
// owns the playing track while a thread of the host steps; the switch is made there. When no
// thread steps, the starting thread switches itself. Other threads read the playing engine
// only under the module's texts' lock, which the stepping thread never takes.
#include <atomic>
#include <cstdint>

#include <norvo/engine.hpp>

#include "ScriptEngine.hpp"
#include "ScriptHandover.hpp"
#include "ScriptStart.hpp"

class FrameExchange {
public:
    typedef norvo::engine::Module::ProcessArgs ProcessArgs;
    // The module's parameters and lights, in the order that Scriblet configures them.
    static constexpr int KNOB_PARAM = 0;
    static constexpr int SWITCH_PARAM = ROW_COUNT;
    static constexpr int ROW_LIGHT = 0;
    static constexpr int SWITCH_LIGHT = 3 * ROW_COUNT;

    // The user-interface thread: both blocks are allocated here, freed by the destructor. Not
    // owned: the module (its jacks, knobs, switches and lights, and the host of the engine
    // that plays), and the start runner's hand-over and leaving record.
    FrameExchange(norvo::engine::Module& module, EngineHost& moduleHost, ScriptHandover& handover,
                  LeavingEngine& leaving);
    ~FrameExchange();
    FrameExchange(const FrameExchange&) = delete;
    FrameExchange& operator=(const FrameExchange&) = delete;

    // The stepping thread, once per frame.
    void process(const ProcessArgs& args);

    // Any thread; the engine is owned by the exchange while it plays. Off the stepping
    // thread, read it under the texts' lock.
    ScriptEngine* playingEngine() const { return playing.engine.load(std::memory_order_acquire); }
    // The stepping thread (or any while nothing steps). The playing engine's block.
    ProcessBlock* playingBlock() const { return playing.block; }
    int32_t stepDivider() const { return playing.divider.load(std::memory_order_relaxed); }
    int32_t blockIndex() const { return playing.index.load(std::memory_order_relaxed); }
    int32_t framesSinceStep() const { return playing.counter.load(std::memory_order_relaxed); }
    // The playing engine, inside its run or step.
    void setStepDivider(int32_t divider) {
        playing.divider.store(divider, std::memory_order_relaxed);
    }
    // The stepping thread: the generation of the start that plays (PreparedStart::generation).
    uint32_t playingGeneration() const { return generation; }
    // Any thread. A press of switch row that reaches the playing engine's next step.
    void notePress(int row);
    // Any thread but the stepping one: an engine whose step failed, left to the caller to
    // destroy (owned by the caller), or null.
    ScriptEngine* takeFailedEngine() {
        return failedEngine.exchange(nullptr, std::memory_order_acq_rel);
    }

    // The starting thread, between starts: the block that no engine plays, for the next start.
    ProcessBlock* spareBlock() const { return spare; }
    // The starting thread. The panel's values and the host's rate into a start's block, as
    // its run and first step see them; knobsGiven gets the knob values.
    void fillForStart(ProcessBlock* block, float* knobsGiven) const;
    // The starting thread: the first step of start's engine in its block; false when it failed.
    bool firstStep(PreparedStart& start) const;
    // The switcher (the hand-over in SWITCHING), the stepping thread or the starting thread
    // when none steps. Makes start's engine and block the playing ones and puts the old ones
    // in leaving; the old engine fades out over the crossfade when fade is set and it played.
    void switchTo(PreparedStart& start, bool fade, float sampleRate);
    // The starting thread, after the hand-over's DONE: the leaving block becomes the spare.
    void takeBackLeavingBlock();

private:
    norvo::engine::Module& module;
    EngineHost& moduleHost;
    ScriptHandover& handover;
    LeavingEngine& leaving;
    EngineTrack playing;
    ProcessBlock* spare = nullptr;
    uint32_t generation = 0;
    // One bit per switch pressed since the playing engine's last step: a press released before
    // the next step still reaches the script for one step.
    std::atomic<uint32_t> pressedSwitches{0};
    // An engine whose step failed on the stepping thread, left for another thread to destroy.
    std::atomic<ScriptEngine*> failedEngine{nullptr};

    // The playing track's frame, with the switch when one is due (handingOver); true when
    // the frame at the playing block's index plays now.
    bool advancePlaying(const ProcessArgs& args, bool handingOver);
    void switchIfNothingPlays(const ProcessArgs& args);
    void playSilence(bool handingOver);
    // The step at the end of the playing block, and the switch after it when one is due.
    bool stepPlaying(const ProcessArgs& args, bool handingOver);
    // The fading track's frame.
    void advanceLeaving(const ProcessArgs& args);
    // One frame of a track: false when its divider skips it.
    static bool countFrame(EngineTrack& track);
    // The frame's inputs into the track's block; true when that filled the block (the index
    // back at 0, where the frame that plays after the step is). Otherwise the frame at the
    // index plays now.
    bool collectFrame(EngineTrack& track);
    // The track's frame that plays now, into track.frame (in a hand-over) or to the outputs.
    static void readFrame(EngineTrack& track);
    void playOutputs(const EngineTrack& track);
    // One step of the track's engine in its block with the panel's values: the playing one
    // also takes the latched presses, moves knobs and copies lights.
    bool step(EngineTrack& track, const ProcessArgs& args, bool isPlaying);
    void fillPanelValues(ProcessBlock* block, float sampleRate, float sampleTime, float* knobsGiven,
                         uint32_t pressed) const;
    void moveChangedKnobs(const float* now, const float* before);
    void copyLights(const ProcessBlock* block);
    void silence();
    void mixOutputs(const float* from, const float* to, float gain);
    // The stepping thread: the playing engine failed its step.
    void stopFailedEngine(ScriptEngine* engine);
    static ProcessBlock* allocateBlock();
    static void freeBlock(ProcessBlock* block);
};
