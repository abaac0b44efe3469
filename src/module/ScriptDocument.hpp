#pragma once
// The module's script as the user and the patch know it: the file's path and how it was last
// read, the text that plays, the text that a patch keeps until the user agrees to run it, that
// consent, the message that the panel shows (with the playing engine's latest display), the
// engine's name and the history of the script's messages.
//
// The document has no lock of its own: what is marked "engineMutex" is guarded by the module's
// engineMutex, which the caller holds, so that the switch exchanges the texts and the engine
// in one hold of one lock. The consent is atomic; the read and the history belong to the
// user-interface thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "DisplaySlot.hpp"
#include "ScriptEngine.hpp"
#include "ScriptWatcher.hpp"

// A script's text: immutable once made, so that a reader copies the pointer under the lock and
// the text outside it. Null (or empty) for none.
using ScriptText = std::shared_ptr<const std::string>;

class ScriptDocument {
public:
    // The most lines that historyCopy gives.
    static constexpr size_t HISTORY_LINES = 500;

    // The script file's path. Written by the user-interface thread under engineMutex; read
    // under the lock, or on the user-interface thread. The document owns what it returns.
    const std::string& path() const { return path_; }
    void setPath(const std::string& path) { path_ = path; }
    // User-interface thread. How the last read of the path went, and why the file was not read
    // (empty when it was).
    void noteRead(ScriptRead read, const std::string& problem);
    ScriptRead pathRead() const { return pathRead_; }
    const std::string& pathProblem() const { return pathProblem_; }

    // engineMutex. The text that plays (or that failed to start), and the one that a patch
    // keeps for consent; shared, never changed in place.
    const ScriptText& script() const { return script_; }
    const ScriptText& pendingScript() const { return pendingScript_; }
    // engineMutex. Whether a text plays or failed to start.
    bool hasScript() const { return script_ && !script_->empty(); }
    // engineMutex, off the audio thread. Keeps a patch's text until the user agrees.
    void keepPending(std::string text);
    // engineMutex, on whichever thread switches; swaps move no text and never allocate.
    void swapScript(ScriptText& other) { script_.swap(other); }
    void swapPendingScript(ScriptText& other) { pendingScript_.swap(other); }
    void swapEngineName(std::string& other) { engineName_.swap(other); }
    void swapMessage(std::string& other) { message_.swap(other); }
    // engineMutex. From now on the texts are those of the start of generation: its engine's
    // displays show, an older engine's are dropped.
    void takeGeneration(uint32_t generation);

    // engineMutex. The name of the engine that plays the script.
    const std::string& engineName() const { return engineName_; }

    // The thread that steps the playing engine (of start generation), without the lock; never
    // allocates, never waits. Replaces the message from the next read of currentMessage on.
    void showDisplayed(const char* text, size_t length, uint32_t generation) {
        display_.write(text, length, generation);
    }
    // engineMutex, off the audio thread: the message with the latest display in it.
    const std::string& currentMessage();
    // engineMutex, off the audio thread. Replaces the message and drops an unread display.
    void setMessage(const std::string& text);

    // Any thread. The patch's text waits for the user's answer (the panel asks on its next
    // frame).
    void requestConsent() { consentRequested_.store(true, std::memory_order_release); }
    bool consentRequested() const { return consentRequested_.load(std::memory_order_acquire); }
    // Any thread. The user's answer: a yes grants consent; either answers the request.
    void answerConsent(bool granted);
    bool consentGranted() const { return consentGranted_.load(std::memory_order_acquire); }
    // Any thread. A new patch's text was not agreed to.
    void forgetConsent() { consentGranted_.store(false, std::memory_order_release); }

    // User-interface thread. Keeps a line of the script's messages, dropping the oldest beyond
    // HISTORY_LINES.
    void addToHistory(const char* text, size_t length);
    // User-interface thread. The lines kept, oldest first; the caller owns the copy.
    std::vector<std::string> historyCopy() const;
    // User-interface thread. How many lines the history has taken in so far.
    uint64_t historyAdded() const { return historyTaken_; }

private:
    std::string path_;
    ScriptRead pathRead_ = ScriptRead::TEXT;
    std::string pathProblem_;
    ScriptText script_;
    ScriptText pendingScript_;
    std::string engineName_;
    std::string message_;
    // The playing engine's latest display, not yet moved into message_, and the start whose
    // texts the document holds: a display of an older engine is dropped, one of a newer waits
    // for its texts.
    DisplaySlot display_;
    uint32_t textsGeneration_ = 0;
    std::atomic<bool> consentRequested_{false};
    std::atomic<bool> consentGranted_{false};
    std::deque<std::string> history_;
    uint64_t historyTaken_ = 0;
};
