#pragma once
// The two records of a start: the start being prepared off the audio thread, and the old
// engine that the switch let go, on its way out.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ScriptEngine.hpp"
#include "ScriptLabels.hpp"
#include "ScriptLog.hpp"

// One engine with the block that it steps in and its frame counting: the module's playing
// engine, or the old one while it fades out. The thread that steps the module owns it; the
// switcher replaces what it holds, and other threads read engine only (acquire).
struct EngineTrack {
    std::atomic<ScriptEngine*> engine{nullptr};
    // One of the module's two blocks; not owned.
    ProcessBlock* block = nullptr;
    // Steps happen every divider frames; counter counts the frames since the last one when
    // divider is above 1; index is the block's next frame.
    std::atomic<int32_t> divider{32};
    std::atomic<int32_t> counter{0};
    std::atomic<int32_t> index{0};
    // The outputs that the engine plays from its latest counted frame on.
    float frame[ROW_COUNT] = {};
};

// A host that hands the engine's messages, errors and going away on to the module whose engine
// it holds for a while (none when module is null, as for an engine destroyed at once).
struct ModuleRelay : EngineHost {
    EngineHost* module = nullptr;

    void engineReportError(const char* text) override {
        if (module) module->engineReportError(text);
    }
    void engineMessage(uint8_t kind, const char* text, size_t length) override {
        if (module) module->engineMessage(kind, text, length);
    }
    void engineCountErrors(size_t count) override {
        if (module) module->engineCountErrors(count);
    }
    bool engineAbandoned() const override { return module && module->engineAbandoned(); }
    EngineHost* engineMessageSink() override { return module ? module : this; }

protected:
    ~ModuleRelay() = default;
};

// A start as the starting thread prepares it, with no lock held: the text, the engine that ran
// it (or none, with the reason in message) and the engine's block after its first step. The
// switch takes its engine and block; the starting thread then takes its texts, and frees the
// record with the texts that the module let go.
struct PreparedStart final : ModuleRelay {
    // Null for an empty text.
    std::shared_ptr<const std::string> script;
    // What the module's pendingScript held, once the start has taken it.
    std::shared_ptr<const std::string> pendingScript;
    std::string engineName;
    std::string message;
    // Owned by the record until the switch.
    ScriptEngine* engine = nullptr;
    // The module's spare block; not owned.
    ProcessBlock* block = nullptr;
    int32_t frameDivider = 32;
    // The knobs as the first step found them, so that the switch moves the ones it changed.
    float knobsBefore[ROW_COUNT] = {};
    // What the started script says about its panel (none when it says nothing or failed).
    ScriptLabels labels;
    // Tells the playing engine's display apart from its predecessor's.
    uint32_t generation = 0;
    // A consented patch script: the texts' hand-over empties the module's pendingScript in
    // the same hold of the lock that stores script, so that a patch save sees the text in one
    // or the other.
    bool fromPendingScript = false;
    // A reload of the file that plays: a text that does not compile leaves it playing.
    bool keepPlayingOnFailure = false;
    // The start failed: the engine refused the text or did not start it (run returned false,
    // or the engine failed).
    bool failed = false;
    // The script's path for the log; module is the module whose start this is.
    std::string path;

    // The engine of this record, inside its run or first step: its words are shown from the
    // switch on and logged.
    ProcessBlock* engineBlock() override { return block; }
    void engineDisplay(const char* text, size_t length, bool toLog) override;
    void engineSetFrameDivider(int32_t divider) override { frameDivider = divider; }
    bool engineStarting() const override { return true; }
    void engineLog(const char* text) override { logStartMessage(path, text); }
};

// The engine that the switch let go: it fades out on the thread that steps, then the starting
// thread destroys it. It says nothing more on display; its messages and errors still reach the
// module.
struct LeavingEngine final : ModuleRelay {
    EngineTrack track;

    ProcessBlock* engineBlock() override { return track.block; }
    // A leaving engine's words are not shown, and would allocate on the audio thread.
    void engineDisplay(const char*, size_t, bool) override {}
    void engineSetFrameDivider(int32_t divider) override {
        track.divider.store(divider, std::memory_order_relaxed);
    }
};
