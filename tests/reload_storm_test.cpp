// A reload storm: a Csound script runs on an audio thread at full speed while another thread
// rewrites its file hundreds of times (plain and atomic-rename saves; valid, broken and empty
// texts), a third resets the module and saves its state, and this thread reads the display
// texts as the panel does. SCRIBLET_STORM_SECONDS sets the storm's length (20 by default).
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "csound_support.hpp"
#include "spine_test_engine.hpp"

using csoundtest::document;

namespace {

// Every valid generation prints one whole line each period, "storm N xxx...x end\n" with
// 200 x, and writes N to out1, so that a torn message and a stale script both show.
const std::string STORM_TAIL = " " + std::string(200, 'x') + " end\n";

bool isStormLine(const std::string& message) {
    const std::string head = "storm ";
    if (message.compare(0, head.size(), head) != 0) return false;
    size_t digits = head.size();
    while (digits < message.size() && std::isdigit(static_cast<unsigned char>(message[digits])))
        ++digits;
    return digits > head.size() && message.compare(digits, std::string::npos, STORM_TAIL) == 0;
}

std::string validScript(int generation) {
    std::string orchestra = "instr 1\n  printks \"storm %d " + std::string(200, 'x') +
                            " end\\n\", 0, " + std::to_string(generation) + "\n  chnset a(" +
                            std::to_string(generation) + "), \"out1\"\nendin\n";
    return document(orchestra, 32);
}

const std::vector<std::string>& brokenScripts() {
    static const std::vector<std::string> texts = {
        document("instr 1\n  aout oscil 1, \nendin\n"),
        "<CsoundSynthesizer><CsInstruments>instr 1",
        std::string("\xff\xfe\x00 not a document", 18),
    };
    return texts;
}

void saveInPlace(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// As editors save: a new file beside the old one, renamed over it.
void saveByRename(const std::string& file, const std::string& text) {
    std::string temporary = file + ".saving";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
    std::rename(temporary.c_str(), file.c_str());
}

// Under ThreadSanitizer every Csound start takes about a second, so a free storm would leave
// the watcher's thread with a backlog of hundreds of reloads. There the writer saves in bursts
// of four and waits for the last of each burst to be taken in.
#if defined(__SANITIZE_THREAD__)
const bool PACED_STORM = true;
#else
const bool PACED_STORM = false;
#endif

double stormSeconds() {
    const char* text = std::getenv("SCRIBLET_STORM_SECONDS");
    double seconds = text ? std::atof(text) : 0.0;
    return seconds > 0.0 ? seconds : 20.0;
}

bool isWholeMessage(const std::string& message) {
    if (message.size() > 4095) return false;
    // A compile error names the file, storm.csd; the script's own line starts "storm ".
    if (message.find("storm ") == std::string::npos) return true;
    return isStormLine(message);
}

// Resident memory may grow while allocators and sanitizer quarantines fill, but a leak per
// reload would pass these bounds within a few hundred reloads.
long memoryGrowthBoundKilobytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 600 * 1024;
#else
    return 150 * 1024;
#endif
}

TEST(ReloadStorm, ModuleSurvivesAndEndsOnTheLastValidScript) {
    csoundtest::TempFolder folder;
    // Not named "storm": the messages about the file itself (an empty one) name it.
    const std::string file = folder.write("gale.csd", validScript(0));
    Scriblet module;
    module.setPath(file);
    ASSERT_EQ(module.scriptCopy(), validScript(0));

    std::atomic<bool> stop{false};
    std::atomic<int64_t> audioFrames{0};
    // As a host says while its audio runs: each start then leaves the switch to this thread.
    norvo::engine::setAudioRunning(true);
    std::thread audio([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            runFrames(module, 256);
            audioFrames.fetch_add(256, std::memory_order_relaxed);
            // Full speed, but a thread waiting for the engine lock gets its turn: a sound card
            // would leave it far more time than this.
            std::this_thread::yield();
        }
    });

    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(stormSeconds());
    std::atomic<bool> writing{true};
    int writes = 0, validWrites = 0, lastGeneration = 0;
    std::thread writer([&] {
        std::mt19937 random(7);
        int generation = 0;
        while (std::chrono::steady_clock::now() < end) {
            int kind = random() % 10;
            std::string text;
            if (kind < 6) {
                text = validScript(++generation);
                lastGeneration = generation;
                ++validWrites;
            } else if (kind < 9) {
                text = brokenScripts()[random() % brokenScripts().size()];
            }
            if (random() % 2)
                saveByRename(file, text);
            else
                saveInPlace(file, text);
            ++writes;
            if (PACED_STORM && writes % 4 == 0)
                waitFor([&] { return module.scriptCopy() == text; }, 30.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
        }
        // The storm ends on a valid text, so that there is a last one to wait for.
        lastGeneration = ++generation;
        ++validWrites;
        ++writes;
        saveByRename(file, validScript(lastGeneration));
        writing = false;
    });
    std::atomic<int> resets{0};
    std::thread resetter([&] {
        while (writing.load()) {
            module.onReset();
            json_t* saved = module.dataToJson();
            // A text that is not UTF-8 has no "script" member; the path is always there.
            EXPECT_TRUE(json_is_string(json_object_get(saved, "path")));
            json_decref(saved);
            ++resets;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });

    long memoryAfterWarmUp = -1;
    int64_t framesSeen = audioFrames.load();
    auto lastProgress = std::chrono::steady_clock::now();
    int reads = 0, tornMessages = 0;
    std::string engineName, message, firstTorn;
    while (writing.load()) {
        if (module.tryCopyDisplayTexts(engineName, message)) {
            ++reads;
            EXPECT_TRUE(engineName.empty() || engineName == "Csound") << engineName;
            if (!isWholeMessage(message)) {
                if (tornMessages++ == 0) firstTorn = message;
            }
        }
        auto now = std::chrono::steady_clock::now();
        if (memoryAfterWarmUp < 0 && now - start > std::chrono::seconds(2))
            memoryAfterWarmUp = csoundtest::residentKilobytes();
        int64_t frames = audioFrames.load();
        if (frames != framesSeen) {
            framesSeen = frames;
            lastProgress = now;
        }
        // An audio thread that stops for this long is hung, not slow; joining it would hang
        // the test as well.
        if (now - lastProgress > std::chrono::seconds(30)) {
            std::fprintf(stderr, "reload storm: the audio thread hung\n");
            std::abort();
        }
        std::this_thread::yield();
    }
    writer.join();
    resetter.join();

    stop = true;
    audio.join();
    long memoryAtEnd = csoundtest::residentKilobytes();

    // The watcher may still deliver late events for the last saves, each restarting the same
    // text; the module has settled once it runs the last text and plays its generation. This
    // thread is the audio thread from here on, so the host's audio still runs.
    const std::string last = validScript(lastGeneration);
    EXPECT_TRUE(waitFor(
        [&] {
            runFrames(module, 256);
            return module.scriptCopy() == last &&
                   module.outputs[0].getVoltage() == float(lastGeneration) &&
                   isStormLine(module.messageCopy());
        },
        120.0))
        << "the module did not end on generation " << lastGeneration << "; it shows "
        << module.messageCopy();
    // This thread stepped the module as the audio thread: a host says that its audio stopped
    // only once no thread steps it.
    norvo::engine::setAudioRunning(false);

    EXPECT_EQ(tornMessages, 0) << "first torn message: " << firstTorn;
    EXPECT_GT(reads, 0);
    EXPECT_GT(resets.load(), 0);
    if (!PACED_STORM) {
        EXPECT_GE(writes, 10 * stormSeconds()) << "the storm was too small to mean much";
    }
    EXPECT_LT(memoryAtEnd - memoryAfterWarmUp, memoryGrowthBoundKilobytes())
        << "resident memory went from " << memoryAfterWarmUp << " kB to " << memoryAtEnd << " kB";

    std::printf("reload storm: %.0f s%s, %d writes (%d valid), %d resets, %d display reads, "
                "%lld audio frames, resident memory %ld -> %ld kB\n",
                stormSeconds(), PACED_STORM ? " (paced)" : "", writes, validWrites, resets.load(),
                reads, static_cast<long long>(audioFrames.load()), memoryAfterWarmUp, memoryAtEnd);
}

} // namespace
