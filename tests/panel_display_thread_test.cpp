// The display reads the module's texts on the user-interface thread while the engine rewrites
// them on the audio thread: every text shown is one the module really held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_registration.hpp"
#include "panel_fixture.hpp"
#include "session.hpp"

using panel_test::PanelTest;

namespace {

const std::string FIRST(200, 'a');
const std::string SECOND(300, 'b');

// Reports one of two long messages on every step, in turn.
struct AlternatingMessageEngine : ScriptEngine {
    bool flip = false;
    std::string getEngineName() override { return "Alternating"; }
    bool run(const std::string&, const std::string&) override { return true; }
    bool process() override {
        flip = !flip;
        display(flip ? FIRST : SECOND);
        return true;
    }
};

} // namespace

TEST_F(PanelTest, TheDisplayShowsOnlyWholeMessagesWhileTheEngineWrites) {
    addScriptEngine<AlternatingMessageEngine>("alternating");
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    module->setPath(writeFile("a.alternating", "any text\n"));

    std::atomic<bool> stop{false};
    std::atomic<long> steps{0};
    std::thread audio([&] {
        norvo::engine::Module::ProcessArgs args;
        args.sampleRate = 48000.f;
        args.sampleTime = 1.f / 48000.f;
        while (!stop.load(std::memory_order_relaxed)) {
            module->process(args);
            steps.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // Stops the audio thread however the test ends, a failed assertion included.
    struct StopOnExit {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~StopOnExit() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } stopOnExit{stop, audio};
    int changes = 0;
    bool rowComposed = false;
    std::string last;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (changes < 200 && std::chrono::steady_clock::now() < deadline) {
        panel->step();
        std::vector<std::string> texts = norvo::host::displayTexts(panel);
        ASSERT_EQ(texts.size(), 2u);
        // Until the first frame that finds the lock free the row has no text yet; after it,
        // a busy frame keeps the last one. So does the message, once the engine wrote one.
        if (!texts[0].empty()) rowComposed = true;
        ASSERT_EQ(texts[0], rowComposed ? "Alternating: a.alternating" : "");
        const std::string& message = texts[1];
        ASSERT_TRUE((message.empty() && last.empty()) || message == FIRST || message == SECOND)
            << "a torn or blanked message of " << message.size() << " bytes";
        if (message != last) ++changes;
        last = message;
    }
    stop = true;
    audio.join();
    EXPECT_TRUE(rowComposed);
    EXPECT_GE(changes, 200) << "the message changed only " << changes << " times in "
                            << steps.load() << " frames";
}

TEST_F(PanelTest, WhileTheEngineHoldsTheLockTheDisplayKeepsItsTexts) {
    Scriblet* module = addModule();
    ScribletWidget* panel = addPanel(module);
    module->setPath(writeFile("a.paneltest", "l1r=1\n"));
    module->setMessage("the engine's last word");
    panel->step();
    const std::vector<std::string> shown = norvo::host::displayTexts(panel);
    ASSERT_EQ(shown,
              (std::vector<std::string>{"PanelTest: a.paneltest", "the engine's last word"}));

    // The audio thread in the middle of an engine step.
    std::mutex state;
    std::condition_variable changed;
    bool locked = false, release = false;
    std::thread engine([&] {
        std::lock_guard<std::mutex> busy(module->textsMutex());
        std::unique_lock<std::mutex> lock(state);
        locked = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    });
    bool busy = false;
    {
        std::unique_lock<std::mutex> lock(state);
        busy = changed.wait_for(lock, std::chrono::seconds(10), [&] { return locked; });
    }
    EXPECT_TRUE(busy) << "the engine's thread never took the lock";
    for (int frame = 0; busy && frame < 3; ++frame) {
        panel->step();
        EXPECT_EQ(norvo::host::displayTexts(panel), shown) << "frame " << frame;
    }
    {
        std::lock_guard<std::mutex> lock(state);
        release = true;
    }
    changed.notify_all();
    engine.join();
}
