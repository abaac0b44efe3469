#include <norvo/string.hpp>

#include <cstdarg>
#include <cstdio>

namespace norvo::string {

std::string f(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // Measuring uses up an argument list, so it gets the copy and the real write keeps args.
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (size > 0) {
        out.resize(size_t(size));
        std::vsnprintf(&out[0], size_t(size) + 1, format, args);
    }
    va_end(args);
    return out;
}

std::string filename(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string filenameExtension(const std::string& path) {
    size_t dot = path.find_last_of('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

std::string directory(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // For "/song" the part before the slash would be empty, so the root is returned.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

namespace {

// The length of the UTF-8 sequence that starts at text[at] and its code point, or 0 when the
// bytes there are no well-formed sequence (a stray continuation, a cut sequence, an overlong
// form, a surrogate, a code point past U+10FFFF).
size_t utf8Sequence(const std::string& text, size_t at, unsigned& codePoint) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || at + length > text.size()) return 0;
    codePoint = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        codePoint = codePoint << 6 | (next & 0x3F);
    }
    static const unsigned smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < smallest[length] || codePoint > 0x10FFFF) return 0;
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
    return length;
}

// Code points past ASCII that move text rather than show it: the C1 controls, the line and
// paragraph separators and the marks, embeddings, overrides and isolates of text direction.
bool controlsText(unsigned codePoint) {
    return (codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x200E || codePoint == 0x200F ||
           (codePoint >= 0x2028 && codePoint <= 0x202E) ||
           (codePoint >= 0x2066 && codePoint <= 0x2069);
}

} // namespace

namespace {

// The text with its controls escaped; with keepLines, line breaks, tabs and backslashes stay.
std::string escaped(const std::string& text, bool keepLines) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            unsigned codePoint = 0;
            size_t length = utf8Sequence(text, at, codePoint);
            if (length == 0)
                out += f("\\x%02x", c);
            else if (controlsText(codePoint))
                out += f("\\u%04x", codePoint);
            else
                out.append(text, at, length);
            at += length == 0 ? 1 : length;
            continue;
        }
        ++at;
        if (keepLines && (c == '\n' || c == '\t' || c == '\\'))
            out += char(c);
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F)
            out += f("\\x%02x", c);
        else
            out += char(c);
    }
    return out;
}

} // namespace

std::string printable(const std::string& text) {
    return escaped(text, false);
}

std::string printableLines(const std::string& text) {
    return escaped(text, true);
}

} // namespace norvo::string
