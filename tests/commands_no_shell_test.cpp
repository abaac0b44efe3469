// No source in the tree starts a program through a shell: no call of system() or popen().
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A call of system or popen, plain, std:: or :: qualified. A function of the same name in
// another namespace (asset::system) or its declaration after a return type is not a call.
bool callsShell(const std::string& line) {
    static const std::regex call(
        R"((^|[^A-Za-z0-9_:\s]|\breturn|\bstd::|[^A-Za-z0-9_]::)\s*(std::|::)?(system|popen)\s*\()");
    static const std::regex anyPopen(R"(\bpopen\s*\()");
    return std::regex_search(line, call) || std::regex_search(line, anyPopen);
}

// The source with comments and the contents of string and character literals blanked, line
// breaks kept, so that only code is scanned.
std::string codeOnly(const std::string& source) {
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

void collectSources(const std::string& dir, std::vector<std::string>& files) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* entry = ::readdir(d)) {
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
    for (Case c : {Case{"    system(\"ls\");", true}, Case{"int r = std::system(cmd);", true},
                   Case{"if (x) ::system(cmd);", true}, Case{"return system (cmd);", true},
                   Case{"FILE* p = popen(cmd, \"r\");", true}, Case{"(void)system(cmd);", true},
                   Case{"f(a, system(b));", true},
                   Case{"std::string system(const std::string& filename);", false},
                   Case{"return norvo::asset::system(\"res\");", false},
                   Case{"std::string path = asset::system(name);", false},
                   Case{"int filesystem(int);", false}, Case{"// system(cmd)", false},
                   Case{"/* popen(cmd) */ x = 1;", false}, Case{"puts(\"system(cmd)\");", false},
                   Case{"c = ')'; system(cmd);", true}}) {
        EXPECT_EQ(callsShell(codeOnly(c.line)), c.call) << c.line;
    }
}

TEST(NoShell, NoSourceCallsSystemOrPopen) {
    std::vector<std::string> files;
    collectSources(SCRIBLET_SOURCE_DIR, files);
    ASSERT_FALSE(files.empty());
    std::vector<std::string> found;
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream code(codeOnly(source));
        std::string line;
        for (int number = 1; std::getline(code, line); ++number)
            if (callsShell(line))
                found.push_back(file + ":" + std::to_string(number) + ": " + line);
    }
    EXPECT_EQ(found, std::vector<std::string>{});
}

} // namespace
