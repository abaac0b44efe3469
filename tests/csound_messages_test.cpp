// The way of a script's messages: the bounded queues that carry texts off the audio thread,
// the joining of Csound's pieces into lines, and the module's history of them in both
// placements.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "CsoundMessages.hpp"
#include "IsolatedEngine.hpp"
#include "ScriptErrors.hpp"
#include "module_drivers.hpp"
#include "temp_files.hpp"

namespace {

// Tests how script messages travel, from the queue up to the module's history. The queue tests
// post numbered texts and drain them, so that a lost, reordered or wrongly tagged text shows in
// its number and every refused post shows in the dropped count. The joiner test feeds pieces of
// lines by hand and compares the lines that come out. The last test plays a real script through a
// module, polling a copy of the history while it runs the audio, then reloads and checks that the
// old lines are still there.
struct Taken {
    std::vector<std::string> texts;
    std::vector<int> tags;
    size_t dropped = 0;
};

// Drains the queue through its callback, copying each text by its reported length and not up to a
// zero, so a wrong length shows in the comparison. The return value of take becomes the count of
// lost texts.
template <class Queue> Taken takeAll(Queue& queue) {
    Taken taken;
    taken.dropped = queue.take([&](const char* text, size_t length, uint8_t tag) {
        taken.texts.emplace_back(text, length);
        taken.tags.push_back(tag);
    });
    return taken;
}

// Posts count numbered texts ("n0", "n1", ...) from first on; how many were queued.
template <class Queue> size_t postNumbered(Queue& queue, size_t first, size_t count) {
    size_t queued = 0;
    for (size_t n = first; n < first + count; ++n) {
        std::string text = "n" + std::to_string(n);
        // A post answers whether it was queued, which adds 1 or 0 here. The tag follows from the
        // number (n7 gets 1), so a reader can check it without keeping a list.
        queued += queue.post(text.data(), text.size(), uint8_t(n % 3));
    }
    return queued;
}

// Fills the queue past its capacity lap after lap, taking it in between: each take gives the
// texts that fitted, in order, and counts exactly the ones that did not.
template <size_t Capacity> void expectLapsKeepOrderAndCount() {
    SCOPED_TRACE("capacity " + std::to_string(Capacity));
    // Sixteen bytes leave room for these short numbered texts, so none is cut and only the
    // capacity limits what fits.
    BoundedTextQueue<Capacity, 16> queue;
    size_t next = 0;
    for (int lap = 0; lap < 5; ++lap) {
        // Under, at and over the capacity, so that the ring's end falls everywhere.
        size_t count = Capacity + size_t(lap % 3) - 1;
        // With capacity 3 the laps post 2, 3, 4, 2 and 3 texts; the third lap queues three and
        // refuses one.
        EXPECT_EQ(postNumbered(queue, next, count), std::min(count, Capacity));
        Taken taken = takeAll(queue);
        ASSERT_EQ(taken.texts.size(), std::min(count, Capacity)) << "lap " << lap;
        for (size_t i = 0; i < taken.texts.size(); ++i) {
            EXPECT_EQ(taken.texts[i], "n" + std::to_string(next + i));
            EXPECT_EQ(taken.tags[i], int((next + i) % 3));
        }
        EXPECT_EQ(taken.dropped, count > Capacity ? count - Capacity : 0) << "lap " << lap;
        // Advances by the texts posted, not by those kept, so the number of a dropped text is
        // never used again and could not pass for a later one.
        next += count;
        // Holds after a lap with drops too: a take clears the count along with the texts.
        EXPECT_FALSE(queue.mayHold());
    }
}

TEST(BoundedTextQueue, WrapsAroundAndCountsWhatFindsItFull) {
    expectLapsKeepOrderAndCount<1>();
    expectLapsKeepOrderAndCount<2>();
    expectLapsKeepOrderAndCount<3>();
    expectLapsKeepOrderAndCount<8>();
}

TEST(BoundedTextQueue, TakesMoreOnlyOnceTheOldestIsTaken) {
    BoundedTextQueue<2, 8> queue;
    postNumbered(queue, 0, 2);
    // Full: the third is counted, and a later post after a take gets the freed slot.
    EXPECT_FALSE(queue.post("x"));
    // Losses reported from outside join the queue's own: the refused "x" makes one and these two
    // make the 3 expected below.
    queue.countDropped(2);
    EXPECT_TRUE(queue.mayHold());
    Taken first = takeAll(queue);
    EXPECT_EQ(first.texts, (std::vector<std::string>{"n0", "n1"}));
    EXPECT_EQ(first.dropped, 3u);
    EXPECT_TRUE(queue.post("longer than eight bytes"));
    Taken second = takeAll(queue);
    // Cut to the slot, with its terminating zero.
    EXPECT_EQ(second.texts, (std::vector<std::string>{"longer "}));
    EXPECT_EQ(second.dropped, 0u);
}

// Here take returns one total, texts handed over plus texts lost: three refused posts and four
// reported losses give CAPACITY + 7. The oldest texts are the ones kept, so the last is number
// CAPACITY - 1.
TEST(ScriptErrorQueue, TakeCountsTheTextsKeptAndThoseLost) {
    ScriptErrorQueue queue;
    for (size_t n = 0; n < ScriptErrorQueue::CAPACITY + 3; ++n)
        queue.post(("error " + std::to_string(n)).c_str());
    queue.countDropped(4);
    std::vector<std::string> errors;
    EXPECT_EQ(queue.take(errors), ScriptErrorQueue::CAPACITY + 7);
    ASSERT_EQ(errors.size(), ScriptErrorQueue::CAPACITY);
    EXPECT_EQ(errors.front(), "error 0");
    EXPECT_EQ(errors.back(), "error " + std::to_string(ScriptErrorQueue::CAPACITY - 1));
    errors.clear();
    EXPECT_EQ(queue.take(errors), 0u);
    EXPECT_TRUE(errors.empty());
}

struct Joined {
    std::string text;
    int kind;
};

// Pieces are added in order, and flush is called only where a case asks for it. Lines keep their
// line break, and an unfinished rest, such as the "c" of the second case, stays inside the joiner
// and is not expected in the output.
TEST(MessageLines, JoinsPiecesIntoWholeLines) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> pieces;
        bool flushed;
        std::vector<std::pair<std::string, int>> lines;
    };
    // Ten bytes over the buffer: the first part takes MESSAGE_BUFFER_BYTES - 1 characters, and the
    // remaining 11 come out with the line break.
    const std::string longLine(MESSAGE_BUFFER_BYTES + 10, 'x');
    const Case cases[] = {
        {"a warning in three pieces",
         {{MESSAGE_SHOWN, "WARNING: "},
          {MESSAGE_SHOWN, "Cannot Find Instrument 5"},
          {MESSAGE_SHOWN, "\n"}},
         false,
         {{"WARNING: Cannot Find Instrument 5\n", MESSAGE_SHOWN}}},
        {"a print that names two lines at once, and the start of a third",
         {{MESSAGE_SHOWN, "a\nb\nc"}},
         false,
         {{"a\nb\n", MESSAGE_SHOWN}}},
        {"a print without a line break, ended by its period",
         {{MESSAGE_SHOWN, "x = 1"}},
         true,
         {{"x = 1", MESSAGE_SHOWN}}},
        {"chatter on the line of a warning starts a line of its own",
         {{MESSAGE_SHOWN, "WARNING: "},
          {MESSAGE_SHOWN, "No action."},
          {MESSAGE_CHATTER, "new alloc"},
          {MESSAGE_CHATTER, " for instr 2:\n"}},
         false,
         {{"WARNING: No action.", MESSAGE_SHOWN}, {"new alloc for instr 2:\n", MESSAGE_CHATTER}}},
        {"a line longer than the joiner holds",
         {{MESSAGE_CHATTER, longLine + "\n"}},
         false,
         {{longLine.substr(0, MESSAGE_BUFFER_BYTES - 1), MESSAGE_CHATTER},
          {longLine.substr(MESSAGE_BUFFER_BYTES - 1) + "\n", MESSAGE_CHATTER}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MessageLines lines;
        std::vector<std::pair<std::string, int>> got;
        auto done = [&](const char* text, size_t length, uint8_t kind) {
            got.emplace_back(std::string(text, length), kind);
        };
        for (const auto& piece : c.pieces)
            lines.add(uint8_t(piece.first), piece.second.c_str(), done);
        if (c.flushed) lines.flush(done);
        EXPECT_EQ(got, c.lines);
    }
}

// A script's prints, warnings and errors, not Csound's chatter, in the module's history, which
// a reload keeps. Naming a control in the header is not warned of, though Csound does.
const char* const TALKING_ORCHESTRA = R"(
chnset "Pitch", "k1.name"
instr 1
  prints "first print\n"
  schedule 5, 0, 1
  schedule 2, 0, 1
endin
instr 2
  ival table 0, 99
endin
)";

// Prints a text that the first script never does, so finding it in the history proves that the new
// script ran.
const char* const RELOADED_ORCHESTRA = R"(
instr 1
  prints "after the reload\n"
endin
)";

// Compares whole entries, so a line that was cut, joined to another or left with its line break
// does not count.
bool holds(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(MessageHistory, KeepsPrintsWarningsAndErrorsOverAReloadInBothPlacements) {
    for (bool apart : {false, true}) {
        SCOPED_TRACE(apart ? "apart" : "in the host's process");
        // Declared before the driver, so the placement is set before the module loads and outlives
        // it.
        csoundtest::RunApart placement(apart);
        csoundtest::ModuleDriver driver;
        driver.load(csoundtest::document(TALKING_ORCHESTRA, 32, "1", "i1 0 3600"));
        std::vector<std::string> history;
        // Matches only the start of the line, since Csound's error goes on after the instrument
        // number. It reads the history that waitFor refreshes.
        auto hasError = [&] {
            return std::any_of(history.begin(), history.end(), [](const std::string& line) {
                return line.rfind("INIT ERROR in instr 2", 0) == 0;
            });
        };
        // Each try performs 32 more frames and then copies the history anew. Without the run the
        // script would not advance, and the conditions would keep looking at the same lines.
        auto waitFor = [&](const std::function<bool()>& shown) {
            return testfiles::waitFor(
                [&] {
                    driver.run(32);
                    history = driver.module->messageHistoryCopy();
                    return shown();
                },
                std::chrono::seconds(20));
        };
        ASSERT_TRUE(waitFor([&] {
            return holds(history, "first print") && hasError() &&
                   holds(history, "WARNING: Cannot Find Instrument 5. No action.");
        })) << testing::PrintToString(history);
        for (const std::string& line : history) {
            EXPECT_EQ(line.find("new alloc"), std::string::npos) << line;
            EXPECT_EQ(line.find("global space"), std::string::npos) << line;
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        }
        size_t before = history.size();
        // Written to the driver's script.csd and picked up by loadPath on the same module, whose
        // history must survive.
        testfiles::writeFile(driver.folder.file("script.csd"),
                             csoundtest::document(RELOADED_ORCHESTRA, 32, "1", "i1 0 3600"));
        ASSERT_TRUE(driver.module->loadPath());
        ASSERT_TRUE(waitFor([&] { return holds(history, "after the reload"); }))
            << testing::PrintToString(history);
        ASSERT_GT(history.size(), before);
        // The first entry is still the first script's print, so the reload added to the history
        // instead of starting it again.
        EXPECT_EQ(history[0], "first print");
        EXPECT_TRUE(holds(history, "(the script was reloaded)"));
    }
}

} // namespace
