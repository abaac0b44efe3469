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
    if (wasPatch) *wasPatch = true;
    std::vector<std::string> skipped;
    if (!loadPatch(session, path, skipped, error)) return OpenResult::USAGE_ERROR;
    if (session.modules().empty()) {
        error = norvo::string::printable(path) + " holds no module this host can run" +
                (skipped.empty() ? std::string() : " (" + skipped.front() + ")");
        return OpenResult::USAGE_ERROR;
    }
    for (const std::string& line : skipped)
        cli::printError("warning: " + line);
    return OpenResult::OPENED;
}

} // namespace norvo::host
