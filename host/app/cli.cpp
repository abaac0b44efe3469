#include "cli.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace norvo::cli {

bool parseDouble(const std::string& text, double& value) {
    if (text.empty()) return false;
    const char* begin = text.data();
    const char* end = begin + text.size();
    auto result = std::from_chars(begin, end, value);
    return result.ec == std::errc() && result.ptr == end && std::isfinite(value);
}

bool parseInt64(const std::string& text, int64_t& value) {
    if (text.empty()) return false;
    const char* begin = text.data();
    const char* end = begin + text.size();
    auto result = std::from_chars(begin, end, value);
    return result.ec == std::errc() && result.ptr == end;
}

bool parseIndexed(const std::string& option, const std::string& text, int maxIndex, int& index,
                  std::string& value, std::string& error) {
    size_t eq = text.find('=');
    int64_t n = 0;
    if (eq == std::string::npos || !parseInt64(text.substr(0, eq), n) || n < 1 || n > maxIndex) {
        error = option + " expects N=VALUE with N from 1 to " + std::to_string(maxIndex) +
                ", not \"" + text + "\"";
        return false;
    }
    index = int(n - 1);
    value = text.substr(eq + 1);
    return true;
}

bool ArgumentReader::value(const std::string& name, std::string& out, std::string& error) {
    if (done()) {
        error = name + " needs a value";
        return false;
    }
    out = take();
    return true;
}

bool takeFile(const char* command, const std::string& arg, std::string& file, std::string& error) {
    const std::string name = command;
    if (!arg.empty() && arg[0] == '-') {
        error = name + ": unknown option " + arg + " (see norvo " + name + " --help)";
        return false;
    }
    if (!file.empty()) {
        error = name + ": more than one file given (" + file + ", " + arg + ")";
        return false;
    }
    file = arg;
    return true;
}

bool wantsHelp(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

void printHelp(std::initializer_list<const char*> texts) {
    for (const char* text : texts)
        std::fputs(text, stdout);
}

void printError(const std::string& message) {
    std::fprintf(stderr, "norvo: %s\n", message.c_str());
}

} // namespace norvo::cli
