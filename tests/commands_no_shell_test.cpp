// No source in the tree starts a program through a shell: no call of system() or popen().
#include <cctype>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The cast keeps bytes above 127, as in UTF-8 text, from reaching isalnum as negative values, for
// which its behaviour is undefined.
bool isIdentifier(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}
bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c));
}

// Whether the code calls system or popen, plain, std:: or :: qualified. A function of the same
// name in another namespace (asset::system) or its declaration after a return type is not a
// call.
bool callsShell(const std::string& code) {
    for (std::string name : {"system", "popen"}) {
        for (size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
            size_t after = at + name.size();
            // The name must be a whole word: filesystem( contains system but has an identifier
            // character before it.
            if ((at > 0 && isIdentifier(code[at - 1])) ||
                (after < code.size() && isIdentifier(code[after])))
                continue;
            while (after < code.size() && isBlank(code[after]))
                ++after;
            if (after >= code.size() || code[after] != '(') continue;
            // What stands before the name is not looked at here: popen with a parenthesis after it
            // counts at once, qualified or not.
            if (name == "popen") return true;
            size_t before = at;
            if (before >= 2 && code.compare(before - 2, 2, "::") == 0) {
                before -= 2;
                // Checks that std is a word of its own, so that mystd::system does not pass for
                // the standard one. The index before - 4 is read only when before is above 3.
                bool standard = before >= 3 && code.compare(before - 3, 3, "std") == 0 &&
                                (before == 3 || !isIdentifier(code[before - 4]));
                // std:: is stepped over and a bare :: falls through; a name before the :: means
                // another namespace, as in asset::system, and the search moves on.
                if (standard)
                    before -= 3;
                else if (before > 0 && isIdentifier(code[before - 1]))
                    continue;
            }
            while (before > 0 && isBlank(code[before - 1]))
                --before;
            // Punctuation or the start of the text before the name makes it a call, as in f(a,
            // system(b)).
            if (before == 0 || !isIdentifier(code[before - 1])) return true;
            // After a word: a keyword starts a call, a type makes a declaration.
            size_t wordStart = before;
            while (wordStart > 0 && isIdentifier(code[wordStart - 1]))
                --wordStart;
            std::string word = code.substr(wordStart, before - wordStart);
            // With int before the name the word is a type and the search goes on; with return it
            // is a call.
            if (word == "return" || word == "else" || word == "do") return true;
        }
    }
    return false;
}

// The source with comments and the contents of string and character literals blanked, line
// breaks kept, so that only code is scanned.
std::string codeOnly(const std::string& source) {
    // Characters are replaced, not removed, so line numbers found in the result fit the source.
    std::string code = source;
    size_t i = 0, n = code.size();
    auto blank = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < n; ++k)
            if (code[k] != '\n') code[k] = ' ';
    };
    while (i < n) {
        if (code.compare(i, 2, "//") == 0) {
            size_t end = code.find('\n', i);
            end = end == std::string::npos ? n : end;
            blank(i, end);
            i = end;
        } else if (code.compare(i, 2, "/*") == 0) {
            size_t end = code.find("*/", i + 2);
            end = end == std::string::npos ? n : end + 2;
            blank(i, end);
            i = end;
        } else if (code.compare(i, 2, "R\"") == 0) {
            // A raw string may hold quotes and backslashes as they are, so it is recognised before
            // the plain quote branch and its end is found by its delimiter: R"x(...)x" ends at
            // )x".
            size_t open = code.find('(', i + 2);
            if (open == std::string::npos) break;
            std::string close = ")" + code.substr(i + 2, open - i - 2) + "\"";
            size_t end = code.find(close, open);
            end = end == std::string::npos ? n : end + close.size();
            blank(i + 1, end);
            i = end;
        } else if (code[i] == '"' || code[i] == '\'') {
            char quote = code[i];
            size_t k = i + 1;
            // An escape takes two characters, so an escaped quote does not end the literal; a line
            // break does. The step of two can carry k past n, which blank allows for.
            while (k < n && code[k] != quote && code[k] != '\n')
                k += code[k] == '\\' ? 2 : 1;
            blank(i + 1, k);
            i = k + 1;
        } else {
            ++i;
        }
    }
    return code;
}

bool isSource(const std::string& name) {
    for (const char* ext : {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp"}) {
        std::string e(ext);
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
            return true;
    }
    return false;
}

// An unreadable folder adds nothing. Links to folders are not followed, as their type is not
// DT_DIR.
void collectSources(const std::string& dir, std::vector<std::string>& files) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* entry = ::readdir(d)) {
        // The dot test below also drops "." and "..", without which the recursion would not end.
        std::string name = entry->d_name;
        // Hidden folders (.git) and build trees are not sources.
        if (name[0] == '.' || name == "build" || name.rfind("build-", 0) == 0) continue;
        std::string path = dir + "/" + name;
        if (entry->d_type == DT_DIR)
            collectSources(path, files);
        else if (isSource(name))
            files.push_back(path);
    }
    ::closedir(d);
}

TEST(NoShell, TheScannerTellsCallsFromOtherUses) {
    struct Case {
        const char* line;
        bool call;
    };
    // Each sample goes through codeOnly first, as the files do. The samples are themselves string
    // literals, so they do not count as calls when this file is scanned.
    for (Case c : {Case{"    system(\"ls\");", true}, Case{"int r = std::system(cmd);", true},
                   Case{"if (x) ::system(cmd);", true}, Case{"return system (cmd);", true},
                   Case{"FILE* p = popen(cmd, \"r\");", true}, Case{"(void)system(cmd);", true},
                   Case{"f(a, system(b));", true},
                   Case{"std::string system(const std::string& filename);", false},
                   Case{"return norvo::asset::system(\"res\");", false},
                   Case{"std::string path = asset::system(name);", false},
                   Case{"int filesystem(int);", false}, Case{"// system(cmd)", false},
                   Case{"/* popen(cmd) */ x = 1;", false}, Case{"puts(\"system(cmd)\");", false},
                   Case{"c = ')'; system(cmd);", true}, Case{"else system(cmd);", true},
                   Case{"x = popen (cmd, mode);", true}}) {
        EXPECT_EQ(callsShell(codeOnly(c.line)), c.call) << c.line;
    }
}

TEST(NoShell, NoSourceCallsSystemOrPopen) {
    std::vector<std::string> files;
    collectSources(SCRIBLET_SOURCE_DIR, files);
    // An empty list would make the test pass without having read a thing.
    ASSERT_FALSE(files.empty());
    std::vector<std::string> found;
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The whole file is blanked before it is split, since a block comment or raw string may
        // run over several lines.
        std::istringstream code(codeOnly(source));
        std::string line;
        for (int number = 1; std::getline(code, line); ++number)
            if (callsShell(line))
                found.push_back(file + ":" + std::to_string(number) + ": " + line);
    }
    EXPECT_EQ(found, std::vector<std::string>{});
}

} // namespace
