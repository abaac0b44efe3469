// A small reader of a Csound document's text: enough of its orchestra's words to see which
// channels its channel opcodes name and at what rate, and where a string is left open.
#include "ChannelNames.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>

#include "ScriptEngine.hpp"

namespace {

struct Token {
    enum Kind { WORD, NUMBER, STRING, PUNCT };
    Kind kind;
    std::string text;
    int line;
};

// The tokens of one statement (one line, or more joined by a backslash).
using Statement = std::vector<Token>;

// The tokens kept of one statement: a longer one (which no script writes by hand) is cut, so
// that a hostile script of millions of brackets costs little memory.
const size_t STATEMENT_TOKENS = 4096;

using StatementHandler = std::function<void(const Statement&)>;

bool isWordStart(char c) {
    return std::isalpha((unsigned char)c) || c == '_';
}

bool isWordChar(char c) {
    return std::isalnum((unsigned char)c) || c == '_';
}

// The statements of text[from, to), whose first character is on line firstLine. Comments
// (; and // to the end of the line, /* ... */) are skipped; a string ends at its closing
// quote (a quote after a backslash is part of it) or at the end of its line, which Csound
// refuses; {{ ... }} is one string over any number of lines. Each statement goes to
// handle in turn; the result is the line of the first string whose line ends before its
// closing quote, or 0.
int lex(const std::string& text, size_t from, size_t to, int firstLine,
        const StatementHandler& handle) {
    int unclosedLine = 0;
    Statement current;
    int line = firstLine;
    auto endStatement = [&] {
        if (!current.empty()) handle(current);
        current.clear();
    };
    auto keep = [&](Token token) {
        if (current.size() < STATEMENT_TOKENS) current.push_back(std::move(token));
    };
    size_t i = from;
    while (i < to) {
        char c = text[i];
        char next = i + 1 < to ? text[i + 1] : '\0';
        if (c == '\n') {
            endStatement();
            ++line;
            ++i;
        } else if (c == ';' || (c == '/' && next == '/')) {
            while (i < to && text[i] != '\n')
                ++i;
        } else if (c == '/' && next == '*') {
            size_t end = text.find("*/", i + 2);
            end = end == std::string::npos || end + 2 > to ? to : end + 2;
            line += int(std::count(text.begin() + long(i), text.begin() + long(end), '\n'));
            i = end;
        } else if (c == '\\' && text.find_first_not_of(" \t\r", i + 1) < to &&
                   text[text.find_first_not_of(" \t\r", i + 1)] == '\n') {
            // A line that continues on the next.
            i = text.find('\n', i) + 1;
            ++line;
        } else if (c == '{' && next == '{') {
            size_t end = text.find("}}", i + 2);
            end = end == std::string::npos || end + 2 > to ? to : end + 2;
            keep({Token::STRING, text.substr(i + 2, end - i - 2), line});
            line += int(std::count(text.begin() + long(i), text.begin() + long(end), '\n'));
            i = end;
        } else if (c == '"') {
            std::string value;
            size_t j = i + 1;
            for (; j < to && text[j] != '"' && text[j] != '\n'; ++j) {
                if (text[j] == '\\' && j + 1 < to && text[j + 1] != '\n') ++j;
                value += text[j];
            }
            if (j >= to || text[j] == '\n') {
                if (!unclosedLine) unclosedLine = line;
                i = j;
            } else {
                i = j + 1;
            }
            keep({Token::STRING, value, line});
        } else if (isWordStart(c)) {
            size_t j = i;
            while (j < to && isWordChar(text[j]))
                ++j;
            keep({Token::WORD, text.substr(i, j - i), line});
            i = j;
        } else if (std::isdigit((unsigned char)c) ||
                   (c == '.' && std::isdigit((unsigned char)next))) {
            size_t j = i;
            while (j < to && (std::isalnum((unsigned char)text[j]) || text[j] == '.'))
                ++j;
            keep({Token::NUMBER, text.substr(i, j - i), line});
            i = j;
        } else if (std::isspace((unsigned char)c)) {
            ++i;
        } else {
            keep({Token::PUNCT, std::string(1, c), line});
            ++i;
        }
    }
    endStatement();
    return unclosedLine;
}

// The line on which position at of text lies, counted from 1.
int lineAt(const std::string& text, size_t at) {
    return 1 + int(std::count(text.begin(), text.begin() + long(std::min(at, text.size())), '\n'));
}

// Each section [start, end) of the document between <tag> and </tag>, the end of the text
// where the end tag is missing.
std::vector<std::pair<size_t, size_t>> sections(const std::string& document, const char* tag) {
    std::vector<std::pair<size_t, size_t>> found;
    const std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
    for (size_t at = document.find(open); at != std::string::npos;) {
        size_t start = at + open.size();
        size_t end = document.find(close, start);
        found.push_back({start, end == std::string::npos ? document.size() : end});
        if (end == std::string::npos) break;
        at = document.find(open, end);
    }
    return found;
}

// Each statement of every <CsInstruments> section of the document to handle, in order.
void forEachOrchestraStatement(const std::string& document, const StatementHandler& handle) {
    for (const auto& section : sections(document, "CsInstruments"))
        lex(document, section.first, section.second, lineAt(document, section.first), handle);
}

enum class NamePlace { FIRST, LAST, EVERY };

struct ChannelOpcode {
    const char* name;
    NamePlace place;
    // The rate that the opcode itself gives, or UNKNOWN when its values decide.
    ChannelRate rate;
    bool writes;
};

const ChannelOpcode CHANNEL_OPCODES[] = {
    {"chnget", NamePlace::FIRST, ChannelRate::UNKNOWN, false},
    {"chngeti", NamePlace::FIRST, ChannelRate::CONTROL, false},
    {"chngetk", NamePlace::FIRST, ChannelRate::CONTROL, false},
    {"chngeta", NamePlace::FIRST, ChannelRate::AUDIO, false},
    {"chngets", NamePlace::FIRST, ChannelRate::STRING, false},
    {"chngetks", NamePlace::FIRST, ChannelRate::STRING, false},
    {"chnexport", NamePlace::FIRST, ChannelRate::UNKNOWN, false},
    {"chnparams", NamePlace::FIRST, ChannelRate::UNKNOWN, false},
    {"chn_k", NamePlace::FIRST, ChannelRate::CONTROL, false},
    {"chn_a", NamePlace::FIRST, ChannelRate::AUDIO, false},
    {"chn_S", NamePlace::FIRST, ChannelRate::STRING, false},
    {"chnset", NamePlace::LAST, ChannelRate::UNKNOWN, true},
    {"chnseti", NamePlace::LAST, ChannelRate::CONTROL, true},
    {"chnsetk", NamePlace::LAST, ChannelRate::CONTROL, true},
    {"chnseta", NamePlace::LAST, ChannelRate::AUDIO, true},
    {"chnsets", NamePlace::LAST, ChannelRate::STRING, true},
    {"chnsetks", NamePlace::LAST, ChannelRate::STRING, true},
    {"chnmix", NamePlace::LAST, ChannelRate::AUDIO, true},
    {"chnclear", NamePlace::EVERY, ChannelRate::AUDIO, true},
};

const ChannelOpcode* channelOpcode(const std::string& word) {
    for (const ChannelOpcode& opcode : CHANNEL_OPCODES)
        if (word == opcode.name) return &opcode;
    return nullptr;
}

bool isPunct(const Statement& s, size_t i, char c) {
    return i < s.size() && s[i].kind == Token::PUNCT && s[i].text[0] == c;
}

// The rate of a type letter (a, k, i, S), UNKNOWN for any other word.
ChannelRate rateOfType(const std::string& type) {
    if (type == "a") return ChannelRate::AUDIO;
    if (type == "k" || type == "i") return ChannelRate::CONTROL;
    if (type == "S") return ChannelRate::STRING;
    return ChannelRate::UNKNOWN;
}

// The rate of a variable from its name: a global's type follows its g.
ChannelRate rateOfVariable(const std::string& name) {
    size_t at = name.size() > 1 && name[0] == 'g' ? 1 : 0;
    return rateOfType(name.substr(at, 1));
}

// The type that s[i], a word, is given with a colon (chnget:k, kval:k), or UNKNOWN.
ChannelRate annotatedRate(const Statement& s, size_t i) {
    if (!isPunct(s, i + 1, ':') || i + 2 >= s.size() || s[i + 2].kind != Token::WORD)
        return ChannelRate::UNKNOWN;
    return rateOfType(s[i + 2].text);
}

// The index past the parenthesis that closes the one at s[open].
size_t pastClosing(const Statement& s, size_t open) {
    int depth = 0;
    for (size_t i = open; i < s.size(); ++i) {
        if (isPunct(s, i, '(') || isPunct(s, i, '[')) ++depth;
        if ((isPunct(s, i, ')') || isPunct(s, i, ']')) && --depth == 0) return i + 1;
    }
    return s.size();
}

// The rate of the value s[from, to): audio when an audio variable or call is part of it,
// else a string's or control; UNKNOWN when a call whose rate the text does not give (an
// opcode of its own choosing, such as lfo) is part of it.
ChannelRate rateOfValue(const Statement& s, size_t from, size_t to) {
    bool audio = false, control = false, string = false;
    for (size_t i = from; i < to;) {
        const Token& t = s[i];
        if (t.kind == Token::NUMBER) {
            control = true;
        } else if (t.kind == Token::STRING) {
            string = true;
        } else if (t.kind == Token::WORD) {
            ChannelRate rate = ChannelRate::UNKNOWN;
            size_t open = 0;
            if (isPunct(s, i + 1, '(')) {
                rate = rateOfType(t.text);
                open = i + 1;
            } else if (annotatedRate(s, i) != ChannelRate::UNKNOWN && isPunct(s, i + 3, '(')) {
                rate = annotatedRate(s, i);
                open = i + 3;
            } else {
                rate = annotatedRate(s, i);
                if (rate == ChannelRate::UNKNOWN) rate = rateOfVariable(t.text);
                if (annotatedRate(s, i) != ChannelRate::UNKNOWN) i += 2;
            }
            if (rate == ChannelRate::UNKNOWN) return rate;
            audio = audio || rate == ChannelRate::AUDIO;
            control = control || rate == ChannelRate::CONTROL;
            string = string || rate == ChannelRate::STRING;
            // What a call is given does not change what it gives.
            if (open) {
                i = pastClosing(s, open);
                continue;
            }
        }
        ++i;
    }
    if (audio) return ChannelRate::AUDIO;
    if (string) return ChannelRate::STRING;
    return control ? ChannelRate::CONTROL : ChannelRate::UNKNOWN;
}

// The arguments of s[from, to) as index ranges, split at its outermost commas.
std::vector<std::pair<size_t, size_t>> arguments(const Statement& s, size_t from, size_t to) {
    std::vector<std::pair<size_t, size_t>> args;
    int depth = 0;
    size_t start = from;
    for (size_t i = from; i < to; ++i) {
        if (isPunct(s, i, '(') || isPunct(s, i, '[')) ++depth;
        if (isPunct(s, i, ')') || isPunct(s, i, ']')) --depth;
        if (depth == 0 && isPunct(s, i, ',')) {
            args.push_back({start, i});
            start = i + 1;
        }
    }
    if (start < to) args.push_back({start, to});
    return args;
}

// The channel names that the opcode at s[at] takes, with the rate at which it uses them.
void addUses(const Statement& s, size_t at, const ChannelOpcode& opcode,
             std::vector<ChannelUse>& uses) {
    ChannelRate rate = opcode.rate;
    size_t from = at + 1, to = s.size();
    ChannelRate annotation = annotatedRate(s, at);
    size_t open = annotation != ChannelRate::UNKNOWN ? at + 3 : at + 1;
    if (isPunct(s, open, '(')) {
        // A call within an expression: chnget:k("k1").
        from = open + 1;
        to = pastClosing(s, open) - 1;
        if (rate == ChannelRate::UNKNOWN) rate = annotation;
    } else if (at > 0 && rate == ChannelRate::UNKNOWN && !opcode.writes) {
        // A statement: the first of its outputs gives the rate.
        rate = annotatedRate(s, 0);
        if (rate == ChannelRate::UNKNOWN && s[0].kind == Token::WORD)
            rate = rateOfVariable(s[0].text);
    }
    std::vector<std::pair<size_t, size_t>> args = arguments(s, from, to);
    if (args.empty()) return;
    if (opcode.writes && rate == ChannelRate::UNKNOWN && args.size() > 1)
        rate = rateOfValue(s, args[0].first, args[0].second);
    auto add = [&](std::pair<size_t, size_t> arg) {
        if (arg.second != arg.first + 1 || s[arg.first].kind != Token::STRING) return;
        uses.push_back({s[arg.first].text, s[arg.first].line, rate, opcode.writes});
    };
    if (opcode.place == NamePlace::FIRST) add(args.front());
    if (opcode.place == NamePlace::LAST) add(args.back());
    if (opcode.place == NamePlace::EVERY)
        for (const auto& arg : args)
            add(arg);
}

// One kind of the module's channels: its prefix, then a row from 1 to ROW_COUNT, then for the
// lights a colour.
struct Family {
    const char* prefix;
    bool coloured;
    const char* plural;
    const char* first;
    const char* last;
    // Whether it is a control channel only.
    bool control;
};

const Family FAMILIES[] = {
    {"in", false, "inputs", "in1", "in6", false},
    {"out", false, "outputs", "out1", "out6", false},
    {"k", false, "knobs", "k1", "k6", true},
    {"s", false, "switches", "s1", "s6", true},
    {"l", true, "row lights", "l1r", "l6b", true},
    {"sl", true, "switch lights", "sl1r", "sl6b", true},
};

// The family whose pattern name follows, with any number and colour; null for none. exact
// tells whether it is one of the module's channels as it stands.
const Family* familyOf(const std::string& name, bool& exact) {
    for (const Family& family : FAMILIES) {
        size_t n = std::strlen(family.prefix);
        if (name.compare(0, n, family.prefix) != 0) continue;
        size_t digits = name.find_first_not_of("0123456789", n);
        if (digits == n) continue;
        std::string rest = digits == std::string::npos ? "" : name.substr(digits);
        if (!rest.empty() && !(family.coloured && rest.size() == 1 && std::strchr("rgb", rest[0])))
            continue;
        std::string number = name.substr(n, digits == std::string::npos ? digits : digits - n);
        exact = number.size() == 1 && number[0] >= '1' && number[0] <= '0' + ROW_COUNT &&
                (!family.coloured || rest.size() == 1);
        return &family;
    }
    return nullptr;
}

std::string lower(const std::string& text) {
    std::string lowered = text;
    for (char& c : lowered)
        c = char(std::tolower((unsigned char)c));
    return lowered;
}

const char* rateWords(ChannelRate rate) {
    switch (rate) {
    case ChannelRate::AUDIO:
        return "at audio rate";
    case ChannelRate::CONTROL:
        return "at control rate";
    case ChannelRate::STRING:
        return "as a string";
    default:
        return "";
    }
}

const char* verb(const ChannelUse& use) {
    return use.writes ? "written" : "read";
}

} // namespace

std::vector<ChannelUse> channelUses(const std::string& document) {
    std::vector<ChannelUse> uses;
    forEachOrchestraStatement(document, [&](const Statement& s) {
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i].kind != Token::WORD) continue;
            if (const ChannelOpcode* opcode = channelOpcode(s[i].text))
                addUses(s, i, *opcode, uses);
        }
    });
    return uses;
}

ChannelFindings checkChannels(const std::string& document) {
    ChannelFindings findings;
    std::vector<ChannelUse> uses = channelUses(document);
    std::vector<std::string> warned;
    // The uses of each of the module's channels, at each rate that the text shows.
    std::map<std::string, std::vector<const ChannelUse*>> ofChannel;
    for (const ChannelUse& use : uses) {
        bool exact = false;
        const Family* family = familyOf(use.name, exact);
        if (family && exact) {
            if (use.rate != ChannelRate::UNKNOWN) ofChannel[use.name].push_back(&use);
            continue;
        }
        bool caseOnly = false;
        const Family* near = familyOf(lower(use.name), caseOnly);
        if (!near || std::find(warned.begin(), warned.end(), use.name) != warned.end()) continue;
        warned.push_back(use.name);
        findings.warnings.push_back("line " + std::to_string(use.line) + ": channel \"" + use.name +
                                    "\" is not one of the module's: " + near->plural + " are \"" +
                                    near->first + "\" to \"" + near->last + "\"" +
                                    (caseOnly ? ", in lower case" : ""));
    }
    for (const auto& entry : ofChannel) {
        const std::string& name = entry.first;
        const std::vector<const ChannelUse*>& used = entry.second;
        bool exact = false;
        const Family* family = familyOf(name, exact);
        if (family->control) {
            auto wrong = std::find_if(used.begin(), used.end(), [](const ChannelUse* use) {
                return use->rate != ChannelRate::CONTROL;
            });
            if (wrong == used.end()) continue;
            const ChannelUse& use = **wrong;
            std::string what = "channel \"" + name + "\" " + verb(use) + " " + rateWords(use.rate) +
                               ": " + family->plural + " take control or init rate only";
            findings.warnings.push_back("line " + std::to_string(use.line) + ": " + what);
            findings.notes.push_back({use.line, what});
            continue;
        }
        const ChannelUse* first = used.front();
        auto other = std::find_if(used.begin(), used.end(),
                                  [&](const ChannelUse* use) { return use->rate != first->rate; });
        if (other == used.end()) continue;
        const ChannelUse& second = **other;
        const char* jack = family->prefix == std::string("in") ? "an input" : "an output";
        std::string what = "channel \"" + name + "\" used " + rateWords(first->rate) + " on line " +
                           std::to_string(first->line) + " and " + rateWords(second.rate) +
                           " on line " + std::to_string(second.line) + ": " + jack +
                           " takes one rate in a script, audio or control";
        findings.warnings.push_back("line " + std::to_string(second.line) + ": " + what);
        for (const ChannelUse* use : used)
            if (use->rate == first->rate || use->rate == second.rate)
                findings.notes.push_back({use->line, what});
    }
    return findings;
}

namespace {

// The text of error after prefix up to the next space or quote, or empty without prefix.
std::string wordAfter(const std::string& error, const std::string& prefix) {
    size_t at = error.find(prefix);
    if (at == std::string::npos) return "";
    at += prefix.size();
    return error.substr(at, error.find_first_of(" '\n", at) - at);
}

// The line of the first string that its line ends before it is closed, or 0.
int unclosedStringLine(const std::string& document) {
    for (const char* tag : {"CsInstruments", "CsScore"}) {
        for (const auto& section : sections(document, tag)) {
            int line = lex(document, section.first, section.second, lineAt(document, section.first),
                           [](const Statement&) {});
            if (line) return line;
        }
    }
    return 0;
}

// For "instr 3 redefined": the line of the second instr statement that names 3, or 0.
int redefinedInstrumentLine(const std::string& error, const std::string& document) {
    std::string name = wordAfter(error, "instr ");
    if (name.empty() || error.find(" redefined") == std::string::npos) return 0;
    bool seen = false;
    int line = 0;
    forEachOrchestraStatement(document, [&](const Statement& s) {
        if (line || s[0].kind != Token::WORD || s[0].text != "instr") return;
        for (size_t i = 1; i < s.size() && !line; ++i) {
            if (s[i].text != name || s[i].kind == Token::PUNCT) continue;
            if (seen) line = s[i].line;
            seen = true;
        }
    });
    return line;
}

// For "Cannot open #include'd file x.inc": the line that includes it, or 0.
int includeLine(const std::string& error, const std::string& document) {
    static const std::string prefix = "#include'd file ";
    size_t at = error.find(prefix);
    if (at == std::string::npos) return 0;
    std::string file = error.substr(at + prefix.size());
    file = file.substr(0, file.find_last_not_of(" \n") + 1);
    for (size_t line = 0, n = 1; line < document.size(); ++n) {
        size_t end = std::min(document.find('\n', line), document.size());
        std::string text = document.substr(line, end - line);
        if (text.find("#include") != std::string::npos && text.find(file) != std::string::npos)
            return int(n);
        line = end + 1;
    }
    return 0;
}

// The type letters of the arguments of an xout statement as Csound lists them: a variable's
// type, c for a constant.
std::string argumentTypes(const Statement& s, size_t from) {
    std::string types;
    for (const auto& arg : arguments(s, from, s.size())) {
        const Token& t = s[arg.first];
        if (t.kind == Token::NUMBER) types += 'c';
        if (t.kind == Token::WORD)
            types += t.text.size() > 1 && t.text[0] == 'g' ? t.text[1] : t.text[0];
    }
    return types;
}

// For "invalid xout statement for UDO: defined 'a', found 'k'": the line of the first xout
// whose arguments have the types found in an opcode whose outputs are those defined, or of
// the first xout in such an opcode; 0 when there is none.
int xoutLine(const std::string& error, const std::string& document) {
    if (error.find("invalid xout statement") == std::string::npos) return 0;
    std::string defined = wordAfter(error, "defined '"), found = wordAfter(error, "found '");
    bool inside = false;
    int matching = 0, first = 0;
    forEachOrchestraStatement(document, [&](const Statement& s) {
        if (matching || s[0].kind != Token::WORD) return;
        if (s[0].text == "opcode") {
            std::vector<std::pair<size_t, size_t>> args = arguments(s, 1, s.size());
            inside = args.size() > 1 && s[args[1].first].text == defined;
        } else if (s[0].text == "endop") {
            inside = false;
        } else if (inside && s[0].text == "xout") {
            if (argumentTypes(s, 1) == found) matching = s[0].line;
            if (!first) first = s[0].line;
        }
    });
    return matching ? matching : first;
}

} // namespace

std::string withLineOfError(const std::string& error, const std::string& document) {
    if (error.rfind("line ", 0) == 0) return error;
    static const std::string missingTag = "Missing end tag </";
    size_t at = error.find(missingTag);
    size_t end = at == std::string::npos ? at : error.find('>', at + missingTag.size());
    if (end != std::string::npos) {
        std::string tag = error.substr(at + missingTag.size(), end - at - missingTag.size());
        // The last line that holds anything: a final line break ends a line.
        size_t last = document.find_last_not_of(" \t\r\n");
        std::string text = "line " +
                           std::to_string(lineAt(document, last == std::string::npos ? 0 : last)) +
                           " (the last): Missing end tag </" + tag + ">";
        size_t open = document.find("<" + tag + ">");
        if (open != std::string::npos)
            text += " for the <" + tag + "> of line " + std::to_string(lineAt(document, open));
        return text;
    }
    int line = 0;
    if (error.find("missing \" to terminate string") != std::string::npos)
        line = unclosedStringLine(document);
    if (!line) line = redefinedInstrumentLine(error, document);
    if (!line) line = includeLine(error, document);
    if (!line) line = xoutLine(error, document);
    if (!line) return error;
    size_t reason = error.rfind("error:", 0) == 0 ? error.find_first_not_of(' ', 6) : 0;
    return "line " + std::to_string(line) + ": " +
           (reason == std::string::npos ? error : error.substr(reason));
}
