// norvo: the stand-alone host that loads the Scriblet plug-in and runs it.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <norvo/host/log.hpp>
#include <norvo/host/runtime.hpp>

#include "cli.hpp"
#include "commands.hpp"

namespace {

const char* const USAGE = R"(usage: norvo COMMAND [ARGS...]

The Norvo host for the Scriblet module: a module whose behaviour is a script file.

commands:
  render FILE... [options]
                          run scripts (one module each, joined by --cable) or a patch
                          offline and report their outputs (norvo render --help)
  run [FILE...] [options] play them live: real-time audio and the first panel in a window
                          (norvo run --help)
  screenshot FILE... -o PNG
                          run them offline and draw their panels (norvo screenshot --help)
  --version               print the program's version

Environment:
  NORVO_USER_DIR    the user folder (default ~/.config/norvo): settings and log.txt
  NORVO_PLUGIN_DIR  the Scriblet plug-in folder (default: beside the program)
)";

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// The program ends with GLib's and Pango's worker threads still running, and LeakSanitizer's
// thread tracer now and then crashes while it stops them. So the program's own exit is not
// leak-checked in the sanitizer build; the test programs that drive the same code in-process
// are. An ASAN_OPTIONS that sets detect_leaks overrides this.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}
#endif

int main(int argc, char** argv) {
    // Numbers the host and the plug-in format read the same in every locale.
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(USAGE, args.empty() ? stderr : stdout);
        return args.empty() ? norvo::cli::USAGE_ERROR : 0;
    }
    if (args[0] == "--version" || args[0] == "version") {
        std::printf("norvo %s\n", NORVO_VERSION);
        return 0;
    }
    // The terminal shows what the panel shows and the program's own words: warnings that
    // nothing else says, without the log's source lines; the routine lines stay in log.txt.
    norvo::logger::setTerminalLevel(norvo::logger::WARN_LEVEL);
    norvo::logger::setPlainTerminalLines(true);
    std::string error;
    if (!norvo::host::initUserFolder("", error)) {
        norvo::cli::printError(error);
        return 1;
    }
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "render") return norvo::commands::render(args);
    if (command == "run") return norvo::commands::run(args);
    if (command == "screenshot") return norvo::commands::screenshot(args);
    norvo::cli::printError("unknown command \"" + command + "\" (see norvo --help)");
    return norvo::cli::USAGE_ERROR;
}
