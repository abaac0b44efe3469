#pragma once
// Command-line parsing shared by the norvo commands. Failures are results: a parse function
// returns false and fills error with one line for the user.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace norvo::engine {
struct Module;
}

namespace norvo::cli {

// Exit status for bad arguments, a missing file or an unreadable patch.
const int USAGE_ERROR = 2;

bool parseDouble(const std::string& text, double& value);
bool parseInt64(const std::string& text, int64_t& value);

// "N=VALUE" with N in 1..maxIndex; index is returned 0-based.
bool parseIndexed(const std::string& option, const std::string& text, int maxIndex, int& index,
                  std::string& value, std::string& error);

// Walks argv: an option's value is the next argument (or after '=' in --name=value).
struct ArgumentReader {
    std::vector<std::string> args;
    size_t next = 0;
    explicit ArgumentReader(std::vector<std::string> arguments) : args(std::move(arguments)) {}
    bool done() const { return next >= args.size(); }
    const std::string& peek() const { return args[next]; }
    std::string take() { return args[next++]; }
    // The value of option name; false with error when it is missing.
    bool value(const std::string& name, std::string& out, std::string& error);
};

// Main thread. An argument that is no known option of command: one more file, after those
// given before; false with error for an unknown option.
bool takeFile(const char* command, const std::string& arg, std::vector<std::string>& files,
              std::string& error);

// Any thread. Whether path is a regular file that this process may read: a folder, a device
// or a pipe is not a script or a patch. false with error ("cannot read PATH", and why); its
// size into bytes when given.
bool readableFile(const std::string& path, std::string& error, unsigned long long* bytes = nullptr);

// Any thread. Whether a and b name the same file: one existing file, by links too, or one
// absolute path where neither exists yet.
bool sameFile(const std::string& a, const std::string& b);

// Main thread. Whether the folder that path would be written into exists and may be written;
// false with error ("OPTION: cannot write into FOLDER").
bool folderWritable(const std::string& option, const std::string& path, std::string& error);

// A file that a command reads or writes, and what the user calls it ("-o", "--input 2").
struct NamedFile {
    std::string role;
    std::string path;
};

// Main thread. False with error when an output names the same file as an input (which it
// would destroy) or as another output (sameFile); empty paths are left out.
bool outputsApart(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs,
                  std::string& error);

// Whether the arguments ask for help (-h or --help anywhere).
bool wantsHelp(const std::vector<std::string>& args);

// Prints the texts, in order, on stdout: a command's help.
void printHelp(std::initializer_list<const char*> texts);

// Prints "norvo: message" on stderr.
void printError(const std::string& message);

// Main thread, after the run. Whether a script kept in a patch was refused its consent, which
// is then said on stderr: what was made did not come from the script.
bool reportRefusedConsent();

// Main thread, after the run. Whether the module's script did not run (Module::failedToRun),
// which is then said on stderr with the module's reason, after prefix ("module 2: ").
bool reportFailedToRun(engine::Module* module, const std::string& prefix = "");

} // namespace norvo::cli
