// The calls through which an engine reaches whoever runs it.
#include "ScriptEngine.hpp"

#include <cctype>
#include <cmath>
#include <cstring>

void ScriptEngine::display(const std::string& message) {
    if (host) host->engineDisplay(message.data(), message.size(), true);
}

void ScriptEngine::display(const char* message) {
    // A null message is shown as an empty text, because strlen must not be given null.
    if (!message) message = "";
    if (host) host->engineDisplay(message, std::strlen(message), true);
}

void ScriptEngine::displayOnly(const char* text, size_t length) {
    if (host) host->engineDisplay(text, length, false);
}

// Walks the text from one '\n' to the next without copying: each pass hands the host a pointer
// into the caller's buffer, so the bytes count only for the length passed with them.
void ScriptEngine::messageLines(uint8_t kind, const char* text, size_t length) {
    if (!host) return;
    size_t start = 0;
    while (start < length) {
        // A last line without a '\n' runs to the end of the text.
        const void* found = std::memchr(text + start, '\n', length - start);
        size_t end = found ? size_t(static_cast<const char*>(found) - text) : length;
        size_t last = end;
        // Trailing white space goes, the '\r' of a "\r\n" ending included, so "ab \r\n\ncd"
        // arrives as "ab" and "cd". The cast is needed because isspace is undefined for a negative
        // char.
        while (last > start && std::isspace((unsigned char)text[last - 1]))
            --last;
        if (last > start) host->engineMessage(kind, text + start, last - start);
        // Without a '\n' this gives length + 1, which ends the loop.
        start = end + 1;
    }
}

void ScriptEngine::countLostErrors(size_t count) {
    if (host && count) host->engineCountErrors(count);
}

void ScriptEngine::setFrameDivider(int frameDivider) {
    if (host) host->engineSetFrameDivider(frameDivider <= 0 ? 1 : frameDivider);
}

void ScriptEngine::setBufferSize(int bufferSize) {
    if (bufferSize > BUFFER_CAPACITY) bufferSize = BUFFER_CAPACITY;
    if (bufferSize < 1) bufferSize = 1;
    setBlockBufferSize(getProcessBlock(), bufferSize);
}

ProcessBlock* ScriptEngine::getProcessBlock() {
    return host ? host->engineBlock() : nullptr;
}

void ScriptEngine::reportError(const char* text) {
    if (host) host->engineReportError(text);
}

void resetProcessBlock(ProcessBlock* block) {
    block->sampleRate = 0.f;
    block->sampleTime = 0.f;
    setBlockBufferSize(block, 1);
    // Only slots that are not already +0 are written, so the pages of a mapped block that no
    // script has used stay unwritten and take no memory.
    auto clear = [](float& slot) {
        // -0 compares equal to 0, so only its sign bit shows that the slot needs writing; a NaN
        // differs from 0 and is cleared too.
        if (slot != 0.f || std::signbit(slot)) slot = 0.f;
    };
    for (int row = 0; row < ROW_COUNT; ++row) {
        for (int frame = 0; frame < BUFFER_CAPACITY; ++frame) {
            clear(block->inputs[row][frame]);
            clear(block->outputs[row][frame]);
        }
    }
    std::memset(block->knobs, 0, sizeof block->knobs);
    std::memset(block->switches, 0, sizeof block->switches);
    std::memset(block->lights, 0, sizeof block->lights);
    std::memset(block->switchLights, 0, sizeof block->switchLights);
}
