#include "script_errors.hpp"

#include <algorithm>

#include <norvo/string.hpp>

namespace norvo::host {

void ScriptErrorPrinter::printLine(size_t moduleIndex, size_t moduleCount, std::string line) {
    // One line break ends each error, whether or not Csound's text brought its own.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (alreadySaid && alreadySaid(moduleIndex, line)) return;
    if (!printed && beforePrinting) beforePrinting();
    printed = true;
    if (moduleCount > 1) line = "module " + std::to_string(moduleIndex + 1) + ": " + line;
    // The script's own words: shown as text, never as commands to the terminal.
    std::fprintf(to, "norvo: %s\n", norvo::string::printableLines(line).c_str());
}

void ScriptErrorPrinter::poll(const std::vector<engine::Module*>& modules) {
    printed = false;
    for (size_t m = 0; m < modules.size(); ++m) {
        if (!modules[m]) continue;
        taken.clear();
        size_t raised = modules[m]->takeScriptErrors(taken);
        for (const std::string& text : taken)
            printLine(m, modules.size(), text);
        // The module keeps a bounded number of texts between two polls; the rest are counts.
        if (raised > taken.size()) {
            size_t lost = raised - taken.size();
            printLine(m, modules.size(),
                      std::to_string(lost) + (lost == 1 ? " more error" : " more errors") +
                          " whose text was not kept (see log.txt)");
        }
        total += std::max(raised, taken.size());
    }
    if (printed) std::fflush(to);
}

std::string ScriptErrorPrinter::summary() const {
    if (total == 0) return std::string();
    return "the script raised " + std::to_string(total) + (total == 1 ? " error" : " errors") +
           " while it ran";
}

} // namespace norvo::host
