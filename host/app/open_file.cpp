/*
 * Decides by content whether a path is a script or a patch, then hands it to the session or to
 * loadPatch. A single path goes through openFile; several are all checked first and then opened in
 * order, so a refusal leaves the session as it was.
 */
#include "open_file.hpp"

#include <norvo/string.hpp>

#include "cli.hpp"
#include "patch.hpp"

namespace norvo::host {

OpenResult openFile(Session& session, const std::string& path, std::string& error, bool* wasPatch) {
    if (!cli::readableFile(path, error)) return OpenResult::USAGE_ERROR;
    std::string detail;
    switch (classifyFile(path, detail)) {
    case FileKind::BROKEN_PATCH:
        error = norvo::string::printable(path) + " is not a readable patch (" + detail + ")";
        return OpenResult::USAGE_ERROR;
    case FileKind::SCRIPT:
        if (!storablePath(absolutePath(path), error)) return OpenResult::USAGE_ERROR;
        return session.openScript(path, error) ? OpenResult::OPENED : OpenResult::FAILED;
    case FileKind::PATCH:
        break;
    }
    // Set before loading, so it holds even when the load then fails. A script leaves it untouched:
    // the caller starts it at false.
    if (wasPatch) *wasPatch = true;
    std::vector<std::string> skipped;
    if (!loadPatch(session, path, skipped, error)) return OpenResult::USAGE_ERROR;
    // loadPatch succeeds even when it skips every module: with two unknown kinds, skipped has two
    // lines and the error quotes the first.
    if (session.modules().empty()) {
        error = norvo::string::printable(path) + " holds no module this host can run" +
                (skipped.empty() ? std::string() : " (" + skipped.front() + ")");
        return OpenResult::USAGE_ERROR;
    }
    for (const std::string& line : skipped)
        cli::printError("warning: " + line);
    return OpenResult::OPENED;
}

OpenResult openFiles(Session& session, const std::vector<std::string>& paths, std::string& error,
                     bool* wasPatch) {
    // A patch is accepted only through this path.
    if (paths.size() == 1) return openFile(session, paths[0], error, wasPatch);
    // With a limit of 3, three scripts pass and four are refused before a file is read.
    if (paths.size() > mostPatchModules()) {
        error = std::to_string(paths.size()) + " scripts given: a run plays at most " +
                std::to_string(mostPatchModules()) + " modules (" + MOST_MODULES_VARIABLE + ")";
        return OpenResult::USAGE_ERROR;
    }
    // Every file is looked at before any module is made: a patch among them is refused whole.
    for (const std::string& path : paths) {
        if (!cli::readableFile(path, error)) return OpenResult::USAGE_ERROR;
        std::string detail;
        if (classifyFile(path, detail) != FileKind::SCRIPT) {
            error = norvo::string::printable(path) +
                    " is a patch: a patch is given alone, several files are scripts";
            return OpenResult::USAGE_ERROR;
        }
        if (!storablePath(absolutePath(path), error)) return OpenResult::USAGE_ERROR;
    }
    // A failure here stops the loop, and the modules of earlier scripts are not taken back.
    for (const std::string& path : paths)
        if (!session.openScript(path, error)) return OpenResult::FAILED;
    return OpenResult::OPENED;
}

} // namespace norvo::host
