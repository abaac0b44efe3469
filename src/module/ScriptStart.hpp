#pragma once
// One start of a script, from its preparation off the audio thread to its retirement.
#include <cstdint>
#include <memory>
#include <string>

#include "ScriptEngine.hpp"
#include "ScriptLabels.hpp"
#include "ScriptLog.hpp"

// What a start sets up before it plays: the text, the engine that ran it (or none, with the
// reason in message) and the engine's block after its first step. At the switch the module
// takes these over and leaves its own in their place, so that the same record then carries
// the old engine out: through the crossfade, and to its destruction off the audio thread.
struct ScriptStart final : EngineHost {
    // Null for an empty text.
    std::shared_ptr<const std::string> script;
    // What the switch takes out of the module's pendingScript, freed with the record.
    std::shared_ptr<const std::string> pendingScript;
    std::string engineName;
    std::string message;
    // Owned by the record, except while the module plays it.
    ScriptEngine* engine = nullptr;
    // One of the module's two blocks; not owned.
    ProcessBlock* block = nullptr;
    int32_t frameDivider = 32;
    // The frame counting of the old engine while it fades out (audio thread only).
    int32_t frameCounter = 0;
    int32_t bufferIndex = 0;
    float playing[ROW_COUNT] = {};
    // The knobs as the first step found them, so that the switch moves the ones it changed.
    float knobsBefore[ROW_COUNT] = {};
    // What the started script says about its panel (none when it says nothing or failed).
    ScriptLabels labels;
    // A consented patch script: the switch empties the module's pendingScript in the same
    // hold of the lock that stores script, so that a patch save sees the text in one or the
    // other.
    bool fromPendingScript = false;
    // A reload of the file that plays: a text that does not compile leaves it playing.
    bool keepPlayingOnFailure = false;
    // The engine refused the text or did not start it (run failed, or it stayed inert).
    bool failedToStart = false;
    // Until the switch the record is the start being prepared, whose messages also go to
    // the host's log; from then on it carries the old engine out.
    bool preparing = true;
    // The module whose start this is (its errors go there), and the script's path for the log.
    EngineHost* module = nullptr;
    std::string path;

    // The engine of this record, inside its run, process or destructor: a start shows and logs
    // its words; an engine on its way out says nothing more.
    ProcessBlock* engineBlock() override { return block; }
    void engineDisplay(const char* text, size_t length, bool toLog) override;
    void engineReportError(const char* text) override;
    void engineMessage(uint8_t kind, const char* text, size_t length) override;
    void engineCountErrors(size_t count) override;
    void engineSetFrameDivider(int32_t divider) override { frameDivider = divider; }
    bool engineStarting() const override { return preparing; }
    void engineLog(const char* text) override;
    bool engineAbandoned() const override { return module && module->engineAbandoned(); }
    EngineHost* engineMessageSink() override { return module ? module : this; }
};
