// The module's script document: its texts, its message and display, consent and history.
#include "ScriptDocument.hpp"

#include <algorithm>
#include <cstring>

void ScriptDocument::noteRead(ScriptRead read, const std::string& problem) {
    pathRead_ = read;
    pathProblem_ = problem;
}

void ScriptDocument::keepPending(std::string text) {
    pendingScript_ = std::make_shared<const std::string>(std::move(text));
}

void ScriptDocument::takeGeneration(uint32_t generation) {
    textsGeneration_ = generation;
    // The new engine's first words may be waiting already.
    currentMessage();
}

const std::string& ScriptDocument::currentMessage() {
    if (const DisplaySlot::Entry* shown = display_.take(textsGeneration_))
        message_.assign(shown->text, shown->length);
    return message_;
}

void ScriptDocument::setMessage(const std::string& text) {
    message_ = text;
    display_.discard(textsGeneration_);
}

void ScriptDocument::answerConsent(bool granted) {
    // Granted before the request is answered, so that a thread that sees no request sees the yes.
    if (granted) consentGranted_.store(true, std::memory_order_release);
    consentRequested_.store(false, std::memory_order_release);
}

void ScriptDocument::addToHistory(const char* text, size_t length) {
    if (history_.size() == HISTORY_LINES) history_.pop_front();
    history_.emplace_back(text, length);
    ++historyTaken_;
}

std::vector<std::string> ScriptDocument::historyCopy() const {
    return std::vector<std::string>(history_.begin(), history_.end());
}
