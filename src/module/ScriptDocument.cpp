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

void ScriptDocument::swapMessage(std::string& other) {
    message_.swap(other);
    // The old engine's last words are not the new script's.
    displayedFresh_ = false;
}

void ScriptDocument::showDisplayed(const char* text, size_t length) {
    displayed_.assign(text, length);
    displayedFresh_ = true;
}

const std::string& ScriptDocument::currentMessage() {
    if (displayedFresh_) {
        message_.assign(displayed_.text, displayed_.length);
        displayedFresh_ = false;
    }
    return message_;
}

void ScriptDocument::setMessage(const std::string& text) {
    message_ = text;
    displayedFresh_ = false;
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
