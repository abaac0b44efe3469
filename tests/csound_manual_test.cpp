// Every example of the Csound manual (Debian's csound-doc), each rendered for one second by the
// norvo program in a process of its own: whatever the example does, the host must end by itself
// and in time. The examples' data files are unpacked beside them so that they do their work.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "csound_support.hpp"

namespace fs = std::filesystem;

namespace {

const char* const MANUAL_EXAMPLES = "/usr/share/doc/csound-doc/html/examples";

// Examples that end the host whatever the engine does, because Csound's own code fails in
// them: bare Csound ends the same way.
struct KnownCrash {
    const char* example;
    const char* reason;
};
const KnownCrash KNOWN_CRASHES[] = {
    {"setcol.csd", "Csound's setcol writes past the end of its array and corrupts the heap"},
    {"tabifd.csd", "Csound's tabifd, with the example's sound file, reads out of bounds"},
};

bool isKnownCrash(const fs::path& example) {
    for (const KnownCrash& known : KNOWN_CRASHES)
        if (example.filename() == known.example) return true;
    return false;
}

// Copies the examples (and the folder of longer pieces beside them) into folder and unpacks
// their compressed data files and scripts there. The scripts to render, sorted.
std::vector<fs::path> unpackExamples(const std::string& folder) {
    fs::copy(MANUAL_EXAMPLES, folder, fs::copy_options::recursive);
    std::vector<std::string> packed{"-d", "-f"};
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().extension() == ".gz") packed.push_back(entry.path().string());
    csoundtest::ProgramResult unpacked = csoundtest::runProgram("/bin/gzip", packed);
    EXPECT_EQ(unpacked.status, 0) << unpacked.err;
    std::vector<fs::path> scripts;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().extension() == ".csd") scripts.push_back(entry.path());
    std::sort(scripts.begin(), scripts.end());
    return scripts;
}

// How one render ended, or empty when norvo ended by itself with status 0.
std::string renderFailure(const fs::path& script) {
    csoundtest::TempFolder home;
    // In a folder of its own, with a user folder of its own: scripts write files where they run.
    csoundtest::ProgramResult result =
        csoundtest::runProgram(NORVO_PROGRAM, {"render", script.string(), "--seconds", "1"},
                               {{"NORVO_USER_DIR", home.path}}, {}, 120, home.path);
    if (result.timedOut) return "hung for two minutes";
    if (result.signal) return std::string("ended by ") + strsignal(result.signal);
    // 1 says that the script did not run (it did not compile, say): the host ended well.
    if (result.status != 0 && result.status != 1) {
        std::string err = result.err.substr(0, 300);
        return "exit status " + std::to_string(result.status) + ": " + err;
    }
    return "";
}

TEST(CsoundManual, NoExampleEndsOrStallsTheHost) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Csound's own faults in a few examples would be reported as ours; the "
                    "plain build runs the manual";
#endif
    ASSERT_TRUE(fs::is_directory(MANUAL_EXAMPLES)) << "csound-doc is not installed";
    csoundtest::TempFolder folder;
    std::vector<fs::path> scripts = unpackExamples(folder.path + "/examples");
    ASSERT_GT(scripts.size(), 1000u);

    std::atomic<size_t> next{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    auto renderSome = [&] {
        for (size_t i = next++; i < scripts.size(); i = next++) {
            if (isKnownCrash(scripts[i])) continue;
            std::string failure = renderFailure(scripts[i]);
            if (failure.empty()) continue;
            std::lock_guard<std::mutex> lock(failuresMutex);
            failures.push_back(scripts[i].filename().string() + ": " + failure);
        }
    };
    unsigned workers = std::max(1u, std::min(6u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w)
        pool.emplace_back(renderSome);
    for (std::thread& worker : pool)
        worker.join();

    RecordProperty("examples", int(scripts.size()));
    std::sort(failures.begin(), failures.end());
    for (const std::string& failure : failures)
        ADD_FAILURE() << failure;
}

// An exception that an opcode throws through Csound (STK's, when it cannot find its data
// files) stops the engine with a message that names it; the host plays on.
TEST(CsoundManual, AnOpcodesExceptionStopsTheEngineNotTheHost) {
    ASSERT_TRUE(fs::is_directory(MANUAL_EXAMPLES)) << "csound-doc is not installed";
    csoundtest::TempFolder home;
    csoundtest::ProgramResult result = csoundtest::runProgram(
        NORVO_PROGRAM,
        {"render", std::string(MANUAL_EXAMPLES) + "/STKBeeThree.csd", "--seconds", "1"},
        {{"NORVO_USER_DIR", home.path}, {"RAWWAVE_PATH", home.path + "/missing/"}}, {}, 120,
        home.path);
    // The host ends well and says that the script stopped.
    ASSERT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.out.find("\nCsound stopped: FileRead::open: could not open or find file"),
              std::string::npos)
        << result.out;
}

} // namespace
