/*
 * Turns the session into patch text and writes it out only when it differs from the text last
 * written; tick limits how often that is tried, flush does not.
 */
#include "autosave.hpp"

#include <norvo/asset.hpp>
#include <norvo/atomic_file.hpp>
#include <norvo/logger.hpp>

#include "patch.hpp"

namespace norvo::host {

std::string autosavePath() {
    return asset::user("autosave.json");
}

Autosave::Autosave(std::string path) : file(std::move(path)) {}

void Autosave::tick(Session& session) {
    auto now = std::chrono::steady_clock::now();
    if (now - lastCheck < std::chrono::seconds(1)) return;
    lastCheck = now;
    writeIfChanged(session);
}

void Autosave::flush(Session& session) {
    writeIfChanged(session);
}

void Autosave::writeIfChanged(Session& session) {
    std::string text = patchText(session);
    if (text.empty() || text == written) return;
    std::string error;
    if (!writeFileAtomically(file, text, error)) {
        // Once, not every second.
        if (!reportedFailure) NORVO_LOG(logger::WARN_LEVEL, "autosave failed: %s", error.c_str());
        reportedFailure = true;
        return;
    }
    reportedFailure = false;
    // Set only after a successful write, so text that failed still counts as changed and the next
    // call tries it again.
    written = std::move(text);
}

} // namespace norvo::host
