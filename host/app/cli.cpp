/*
 * Turns command-line words into numbers, indexes and file lists, checks the files a command is
 * given, and prints what went wrong. The number parsers only return false, and their callers word
 * the message; the file checks fill error themselves. sameFile is the ground for outputsApart, and
 * the two report functions at the end print through printError.
 */
#include "cli.hpp"

#include <norvo/engine.hpp>
#include <norvo/host/trust.hpp>
#include <norvo/string.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo::cli {

// The whole text must be used up, so "1.5V" fails although its start is a number. from_chars also
// accepts "inf" and "nan", which isfinite turns away. On failure value may already have changed.
bool parseDouble(const std::string& text, double& value) {
    if (text.empty()) return false;
    const char* begin = text.data();
    const char* end = begin + text.size();
    auto result = std::from_chars(begin, end, value);
    return result.ec == std::errc() && result.ptr == end && std::isfinite(value);
}

// A number too large for 64 bits fails through result.ec instead of wrapping.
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
    // The range is checked while n still has 64 bits, so the cast to int below cannot cut it.
    // "3=0.5" gives index 2 and value "0.5"; "3=" gives an empty value, left to the caller to
    // judge.
    if (eq == std::string::npos || !parseInt64(text.substr(0, eq), n) || n < 1 || n > maxIndex) {
        error = option + " expects N=VALUE with N from 1 to " + std::to_string(maxIndex) +
                ", not \"" + text + "\"";
        return false;
    }
    index = int(n - 1);
    value = text.substr(eq + 1);
    return true;
}

// The next argument is taken whatever it looks like, so a value may begin with a dash.
bool ArgumentReader::value(const std::string& name, std::string& out, std::string& error) {
    if (done()) {
        error = name + " needs a value";
        return false;
    }
    out = take();
    return true;
}

bool takeFile(const char* command, const std::string& arg, std::vector<std::string>& files,
              std::string& error) {
    const std::string name = command;
    if (!arg.empty() && arg[0] == '-') {
        error = name + ": unknown option " + arg + " (see norvo " + name + " --help)";
        return false;
    }
    files.push_back(arg);
    return true;
}

bool readableFile(const std::string& path, std::string& error, unsigned long long* bytes) {
    struct stat status;
    // stat follows links, so a link to a regular file passes.
    if (::stat(path.c_str(), &status) != 0 || ::access(path.c_str(), R_OK) != 0) {
        error = "cannot read " + norvo::string::printable(path);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        error = "cannot read " + norvo::string::printable(path) + ": it is a folder";
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        error = "cannot read " + norvo::string::printable(path) + ": not a regular file";
        return false;
    }
    if (bytes) *bytes = static_cast<unsigned long long>(status.st_size);
    return true;
}

bool folderWritable(const std::string& option, const std::string& path, std::string& error) {
    std::string folder = norvo::string::directory(path);
    if (::access(folder.c_str(), W_OK) == 0) return true;
    error = option + ": cannot write into " + norvo::string::printable(folder);
    return false;
}

// The absolute path of a file that may not exist yet: its folder resolved, its name kept.
static std::string resolvedPath(const std::string& path) {
    // Only the folder is resolved, because realpath fails on a file that does not exist. It
    // allocates the result, which is freed below.
    char* resolved = ::realpath(norvo::string::directory(path).c_str(), nullptr);
    if (!resolved) return path;
    std::string full = std::string(resolved) + "/" + norvo::string::filename(path);
    std::free(resolved);
    return full;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat first, second;
    bool firstExists = ::stat(a.c_str(), &first) == 0;
    bool secondExists = ::stat(b.c_str(), &second) == 0;
    // An inode number is unique only within its device, so both must match.
    if (firstExists && secondExists)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    return !firstExists && !secondExists && resolvedPath(a) == resolvedPath(b);
}

bool outputsApart(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs,
                  std::string& error) {
    for (size_t i = 0; i < outputs.size(); ++i) {
        const NamedFile& out = outputs[i];
        if (out.path.empty()) continue;
        for (const NamedFile& in : inputs) {
            if (in.path.empty() || !sameFile(out.path, in.path)) continue;
            error = out.role + " would overwrite " + in.role + " (" +
                    norvo::string::printable(out.path) + ")";
            return false;
        }
        // Looking only at earlier outputs compares each pair once and never an output with itself.
        for (size_t j = 0; j < i; ++j) {
            if (outputs[j].path.empty() || !sameFile(out.path, outputs[j].path)) continue;
            error = outputs[j].role + " and " + out.role + " name the same file (" +
                    norvo::string::printable(out.path) + ")";
            return false;
        }
    }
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
    // A script's words among them: shown as text, never as commands to the terminal.
    std::fprintf(stderr, "norvo: %s\n", norvo::string::printableLines(message).c_str());
}

bool reportRefusedConsent() {
    if (!host::consentRefused()) return false;
    printError("the script kept in the patch was not run (it runs with --trust or a yes on a "
               "terminal)");
    return true;
}

bool reportFailedToRun(engine::Module* module, const std::string& prefix) {
    std::string reason;
    if (!module || !module->failedToRun(reason)) return false;
    // printError ends the line itself, so the reason's own line ends are dropped first.
    while (!reason.empty() && reason.back() == '\n')
        reason.pop_back();
    printError(prefix + (reason.empty() ? "the script did not run" : reason));
    return true;
}

} // namespace norvo::cli
