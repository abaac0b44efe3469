#pragma once
// The live instrument's autosave: its patch in the user folder, rewritten atomically at most
// once a second while something changed, so that a crash loses at most a second of work.
#include <chrono>
#include <string>

#include "session.hpp"

namespace norvo::host {

class Autosave {
public:
    // Main thread. path is the autosave file.
    explicit Autosave(std::string path);
    // Main thread, every user-interface frame. Writes when the patch changed and the last
    // write is a second old.
    void tick(Session& session);
    // Main thread. Writes now when the patch changed since the last write.
    void flush(Session& session);
    const std::string& path() const { return file; }

private:
    void writeIfChanged(Session& session);

    std::string file;
    std::string written;
    std::chrono::steady_clock::time_point lastCheck;
    bool reportedFailure = false;
};

// The autosave file in the user folder.
std::string autosavePath();

} // namespace norvo::host
