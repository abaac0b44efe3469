// Csound's messages as the engine passes them on.
#include "CsoundMessages.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <csound/csound.h>

// Long enough for any error line of Csound's; a longer one is cut.
static const size_t ERROR_LINE_BYTES = 400;

// The text without the ESC [ ... sequences that colour it on a terminal.
static std::string withoutTerminalCodes(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\033') {
            plain += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && !(text[i] >= '@' && text[i] <= '~'))
                ++i;
        }
    }
    return plain;
}

// The text with every run of white space one space, and none at either end.
static std::string onOneLine(const std::string& text) {
    std::string line;
    for (char c : text) {
        bool space = std::isspace((unsigned char)c);
        if (space && (line.empty() || line.back() == ' ')) continue;
        line += space ? ' ' : c;
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == ',' || line.back() == ':'))
        line.pop_back();
    return line;
}

// The line of text around position at.
static std::string lineAround(const std::string& text, size_t at) {
    size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, text.find('\n', at) - start);
}

// One error of the parser's on one line. Csound follows some with its verdict on the whole
// parse, which says nothing of this error, and gives the line of some on a line of its own
// ("Line: 9") with the file after it: the line then comes first, as "line 9: ...".
static std::string parserError(std::string error) {
    for (const char* verdict : {"Parsing failed", "Stopping on parser failure"}) {
        size_t at = error.find(verdict);
        if (at != std::string::npos) error.erase(at);
    }
    size_t at = error.find("\nLine: ");
    if (at == std::string::npos) return onOneLine(error);
    int line = std::atoi(error.c_str() + at + 7);
    std::string reason = error.substr(0, at);
    if (reason.rfind("error:", 0) == 0) reason.erase(0, 6);
    return "line " + std::to_string(line) + ": " + onOneLine(reason);
}

std::string firstCsoundError(const std::string& errorText) {
    static const std::string marker = "error:";
    // Csound prints much besides errors as errors (its banner, its rates); its errors start
    // with "error:", or else name an error somewhere in their line.
    std::string text = withoutTerminalCodes(errorText);
    size_t start = text.find(marker);
    if (start == std::string::npos) {
        for (const char* word : {"error", "Error"}) {
            size_t at = text.find(word);
            if (at != std::string::npos && (start == std::string::npos || at < start)) start = at;
        }
        if (start != std::string::npos)
            return onOneLine(lineAround(text, start)).substr(0, ERROR_LINE_BYTES);
        // Some of Csound's reasons name no error ("Missing end tag </CsInstruments>"): its
        // first line then, unless that is only its banner.
        std::string first = onOneLine(lineAround(text, 0));
        if (first.rfind("--Csound version", 0) == 0) return "";
        return first.substr(0, ERROR_LINE_BYTES);
    }
    // An error comes in pieces: the error, "from file ...", "line N:", then the line itself
    // between >>> and <<<, then the next error. Csound's parser prints a bare "error:" before
    // the marker that starts its reason, which is skipped.
    for (;;) {
        size_t next = text.find(marker, start + marker.size());
        size_t end = std::min(text.find(">>>", start), next);
        std::string error = text.substr(start, end == std::string::npos ? end : end - start);
        bool bare = error.find_first_not_of(" \t\n", marker.size()) == std::string::npos;
        if (!bare || next == std::string::npos)
            return parserError(error).substr(0, ERROR_LINE_BYTES);
        start = next;
    }
}

void LatestMessage::postText(const char* text, size_t length) {
    while (busy.test_and_set(std::memory_order_acquire))
        std::this_thread::yield();
    latest.assign(text, length);
    fresh.store(true, std::memory_order_relaxed);
    busy.clear(std::memory_order_release);
}

bool LatestMessage::take(char* text) {
    if (!fresh.load(std::memory_order_relaxed)) return false;
    if (busy.test_and_set(std::memory_order_acquire)) return false;
    std::memcpy(text, latest.text, latest.length + 1);
    fresh.store(false, std::memory_order_relaxed);
    busy.clear(std::memory_order_release);
    return true;
}

static bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

static const char* withoutLeadingSpace(const char* text) {
    while (*text && std::isspace((unsigned char)*text))
        ++text;
    return text;
}

bool CsoundMessageSorter::isShown(int attr, const char* text) {
    int type = attr & CSOUNDMSG_TYPE_MASK;
    // Some of Csound's warnings come as plain messages ("WARNING: Cannot Find Instrument 5.
    // No action."), without the warning's type.
    return type == CSOUNDMSG_ORCH || type == CSOUNDMSG_WARNING ||
           startsWith(withoutLeadingSpace(text), "WARNING");
}

CsoundMessageSorter::Verdict CsoundMessageSorter::sort(int attr, const char* text) {
    int type = attr & CSOUNDMSG_TYPE_MASK;
    if (type != CSOUNDMSG_ERROR) {
        // The listing of the failed line that follows an error, or anything else, ends it.
        complete();
        return isShown(attr, text) ? SHOWN : CHATTER;
    }
    const char* trimmed = withoutLeadingSpace(text);
    if (*trimmed) {
        int length = std::snprintf(last, sizeof last, "%s", trimmed);
        for (int i = std::min(length, int(sizeof last) - 1) - 1;
             i >= 0 && std::isspace((unsigned char)last[i]); --i)
            last[i] = '\0';
    }
    // Csound prints its progress as errors too; its run-time errors start their first piece
    // with these words.
    if (startsWith(text, "INIT ERROR") || startsWith(text, "PERF ERROR")) {
        complete();
        startError(text);
        return ERROR_PIECE;
    }
    if (startsWith(trimmed, "- note deleted")) {
        complete();
        // After an init error, which said why.
        if (std::strstr(trimmed, "init error")) return CHATTER;
        // A score event that could not start (an instrument that does not exist).
        startError(trimmed + 2);
        complete();
        return ERROR_PIECE;
    }
    if (collecting) {
        // Where the failed line is: the first piece named its line already.
        if (startsWith(trimmed, "from file")) {
            complete();
            return CHATTER;
        }
        append(text);
        return ERROR_PIECE;
    }
    return startsWith(trimmed, "error:") || startsWith(trimmed, "WARNING") ? SHOWN : CHATTER;
}

void CsoundMessageSorter::startError(const char* text) {
    collecting = true;
    joined = 0;
    joining[0] = '\0';
    append(text);
}

void CsoundMessageSorter::append(const char* text) {
    // Every run of white space becomes one space, none at the start.
    for (const char* c = text; *c && joined + 1 < sizeof joining; ++c) {
        bool space = std::isspace((unsigned char)*c);
        if (space && (joined == 0 || joining[joined - 1] == ' ')) continue;
        joining[joined++] = space ? ' ' : *c;
    }
    joining[joined] = '\0';
}

void CsoundMessageSorter::complete() {
    if (!collecting) return;
    collecting = false;
    while (joined > 0 &&
           (joining[joined - 1] == ' ' || joining[joined - 1] == ':' || joining[joined - 1] == ','))
        joining[--joined] = '\0';
    if (joined > 0) whole.post(joining, joined);
}

bool isHeaderOnlyWarning(const char* line) {
    return std::strstr(line, "perf-time code in global space, ignored") != nullptr;
}
