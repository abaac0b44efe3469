// The display reads the module's texts on the user-interface thread while the engine rewrites
// them on the audio thread: every text shown is one the module really held.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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
    int run(const std::string&, const std::string&) override { return 0; }
    int process() override {
        flip = !flip;
        display(flip ? FIRST : SECOND);
        return 0;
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
    int changes = 0;
    bool rowComposed = false;
    std::string last;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (changes < 200 && std::chrono::steady_clock::now() < deadline) {
        panel->step();
        std::vector<std::string> texts = norvo::host::displayTexts(panel);
        ASSERT_EQ(texts.size(), 2u);
        // Until the first frame that finds the lock free the row has no text yet; after it,
        // a busy frame keeps the last one.
        if (!texts[0].empty()) rowComposed = true;
        ASSERT_EQ(texts[0], rowComposed ? "Alternating: a.alternating" : "");
        const std::string& message = texts[1];
        ASSERT_TRUE(message.empty() || message == FIRST || message == SECOND)
            << "a torn message of " << message.size() << " bytes";
        if (message != last) ++changes;
        last = message;
    }
    stop = true;
    audio.join();
    EXPECT_TRUE(rowComposed);
    EXPECT_GE(changes, 200) << "the message changed only " << changes << " times in "
                            << steps.load() << " frames";
}
