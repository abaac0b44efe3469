// The hand-over's state machine on its own: every move from every state, allowed or refused,
// the start that a publication carries, and the fade's gains.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <norvo/log_sink.hpp>

#include "ScriptHandover.hpp"
#include "ScriptStart.hpp"

namespace {

// Drives one hand-over object directly, with no module or engine around it. A table of start
// state, event and result feeds a parameterized test, which first walks a fresh object to the
// start state through allowed moves and then makes the one move under test. A log sink set for
// each test collects the lines that refusals write. The remaining tests check that the table is
// complete, and call the named operations for publishing, taking, fading and retiring, two of them
// with a second thread.
typedef ScriptHandover H;
// A refused move.
const H::State REFUSED = H::STATE_COUNT;

struct Case {
    H::State from;
    H::Event event;
    // REFUSED here means that the move returns false and the state stays at from.
    H::State to;
};

// Every state with every event: where the move leads, or REFUSED.
const Case CASES[] = {
    {H::NONE, H::PUBLISH, H::PUBLISHED},
    {H::NONE, H::TAKE_PUBLISHED, REFUSED},
    {H::NONE, H::FADE_OUT, REFUSED},
    {H::NONE, H::FINISH, REFUSED},
    {H::NONE, H::END_FADE, REFUSED},
    {H::NONE, H::KEEP_PLAYING, H::DONE},
    {H::NONE, H::TAKE_RETIRED, REFUSED},
    {H::PUBLISHED, H::PUBLISH, REFUSED},
    {H::PUBLISHED, H::TAKE_PUBLISHED, H::SWITCHING},
    {H::PUBLISHED, H::FADE_OUT, REFUSED},
    {H::PUBLISHED, H::FINISH, REFUSED},
    {H::PUBLISHED, H::END_FADE, REFUSED},
    {H::PUBLISHED, H::KEEP_PLAYING, REFUSED},
    {H::PUBLISHED, H::TAKE_RETIRED, REFUSED},
    {H::SWITCHING, H::PUBLISH, REFUSED},
    {H::SWITCHING, H::TAKE_PUBLISHED, REFUSED},
    {H::SWITCHING, H::FADE_OUT, H::FADING},
    {H::SWITCHING, H::FINISH, H::DONE},
    {H::SWITCHING, H::END_FADE, REFUSED},
    {H::SWITCHING, H::KEEP_PLAYING, REFUSED},
    {H::SWITCHING, H::TAKE_RETIRED, REFUSED},
    {H::FADING, H::PUBLISH, REFUSED},
    {H::FADING, H::TAKE_PUBLISHED, REFUSED},
    {H::FADING, H::FADE_OUT, REFUSED},
    {H::FADING, H::FINISH, REFUSED},
    {H::FADING, H::END_FADE, H::DONE},
    {H::FADING, H::KEEP_PLAYING, REFUSED},
    {H::FADING, H::TAKE_RETIRED, REFUSED},
    {H::DONE, H::PUBLISH, REFUSED},
    {H::DONE, H::TAKE_PUBLISHED, REFUSED},
    {H::DONE, H::FADE_OUT, REFUSED},
    {H::DONE, H::FINISH, REFUSED},
    {H::DONE, H::END_FADE, REFUSED},
    {H::DONE, H::KEEP_PLAYING, REFUSED},
    {H::DONE, H::TAKE_RETIRED, H::NONE},
};

// Brings handover from NONE to state through the moves that a start makes.
void reach(H& handover, H::State state) {
    // Indexed by the state's own value, so the rows must follow the enum's order: NONE needs no
    // move, FADING needs three. A state inserted in the enum shifts the rows after it.
    static const std::vector<H::Event> paths[] = {
        {},
        {H::PUBLISH},
        {H::PUBLISH, H::TAKE_PUBLISHED},
        {H::PUBLISH, H::TAKE_PUBLISHED, H::FADE_OUT},
        {H::PUBLISH, H::TAKE_PUBLISHED, H::FINISH},
    };
    // A failed ASSERT leaves only this function, not the test that called it; the test then goes
    // on from the wrong state and its own checks fail too.
    for (H::Event event : paths[state])
        ASSERT_TRUE(handover.move(event));
    ASSERT_EQ(handover.current(), state);
}

class HandoverTableTest : public ::testing::TestWithParam<Case> {
protected:
    std::vector<std::string> lines;
    void SetUp() override {
        norvo::logger::setSink(
            [this](int, const char*, int, const char* text) { lines.emplace_back(text); });
    }
    // The sink's lambda holds this fixture's address, so it must be gone before the fixture is
    // destroyed.
    void TearDown() override { norvo::logger::setSink(nullptr); }
};

TEST_P(HandoverTableTest, AMoveLeadsWhereTheTableSaysOrIsRefusedAndLogged) {
    const Case& c = GetParam();
    H handover;
    // Makes this thread the starting one, so that a refusal is logged at once and not held back
    // until endStart.
    handover.beginStart();
    reach(handover, c.from);
    bool refused = c.to == REFUSED;
    EXPECT_EQ(handover.move(c.event), !refused);
    EXPECT_EQ(handover.current(), refused ? c.from : c.to);
    EXPECT_EQ(handover.isActive(), handover.current() == H::PUBLISHED ||
                                       handover.current() == H::SWITCHING ||
                                       handover.current() == H::FADING);
    // The moves in reach are all allowed, so the count comes from the tested move alone.
    EXPECT_EQ(handover.refusedMoves(), refused ? 1u : 0u);
    ASSERT_EQ(lines.size(), refused ? 1u : 0u);
    if (refused) {
        EXPECT_NE(lines[0].find(H::eventName(c.event)), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(H::stateName(c.from)), std::string::npos) << lines[0];
    }
    handover.endStart();
    EXPECT_EQ(lines.size(), refused ? 1u : 0u) << "logged once";
}

// The suffix joins state and event, which is unique as long as no pair stands twice in the table;
// gtest needs distinct test names.
INSTANTIATE_TEST_SUITE_P(EveryStateAndEvent, HandoverTableTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(H::stateName(info.param.from)) + "_" +
                                    H::eventName(info.param.event);
                         });

// Five states by seven events make 35 rows. A state or event added to the enums without its rows
// leaves a cell false and fails here.
TEST(HandoverTable, TheCasesCoverEveryStateAndEventOnce) {
    bool seen[H::STATE_COUNT][H::EVENT_COUNT] = {};
    for (const Case& c : CASES) {
        EXPECT_FALSE(seen[c.from][c.event]);
        seen[c.from][c.event] = true;
    }
    for (int s = 0; s < H::STATE_COUNT; ++s)
        for (int e = 0; e < H::EVENT_COUNT; ++e)
            EXPECT_TRUE(seen[s][e])
                << H::stateName(H::State(s)) << " " << H::eventName(H::Event(e));
}

// The thread that steps writes no log line: its refusal is counted, and the starting thread
// logs it when its start ends.
TEST(HandoverTable, ARefusalOffTheStartingThreadIsLoggedWhenTheStartEnds) {
    std::vector<std::string> lines;
    norvo::logger::setSink(
        [&](int, const char*, int, const char* text) { lines.emplace_back(text); });
    H handover;
    handover.beginStart();
    // The object is still in NONE, where a fade cannot end, and this thread is not the one that
    // called beginStart.
    std::thread stepping([&] { EXPECT_FALSE(handover.endFade()); });
    stepping.join();
    EXPECT_EQ(handover.refusedMoves(), 1u);
    EXPECT_TRUE(lines.empty());
    handover.endStart();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("endFade"), std::string::npos) << lines[0];
    norvo::logger::setSink(nullptr);
}

TEST(HandoverTable, APublishedStartIsTakenOnceBetweenTwoThreads) {
    H handover;
    PreparedStart start;
    // The hand-over passes on the pointer it was given, as the comparison with the winner shows,
    // so start has to outlive both takers.
    ASSERT_TRUE(handover.publish(&start));
    std::atomic<int> taken{0};
    std::atomic<PreparedStart*> winner{nullptr};
    auto take = [&] {
        // Whoever comes second gets null, and the state has already moved on to SWITCHING.
        if (PreparedStart* s = handover.takePublished()) {
            ++taken;
            winner = s;
        }
    };
    std::thread other(take);
    take();
    other.join();
    EXPECT_EQ(taken.load(), 1);
    EXPECT_EQ(winner.load(), &start);
    EXPECT_EQ(handover.current(), H::SWITCHING);
    EXPECT_EQ(handover.refusedMoves(), 0u) << "the loser asked, it made no move";
}

TEST(HandoverTable, TheFadeHoldsUntilTheNewEngineStepsThenRampsToDone) {
    H handover;
    reach(handover, H::SWITCHING);
    ASSERT_TRUE(handover.fadeOut(4));
    // Asking for a gain does not advance the fade before beginFadeIn: the value stays 0 however
    // often it is read.
    EXPECT_EQ(handover.nextFadeGain(), 0.f);
    EXPECT_EQ(handover.nextFadeGain(), 0.f);
    handover.beginFadeIn();
    // Four frames divide the ramp into five parts, so frame k gets k / 5: 0.2 first, 0.8 last. The
    // end points 0 and 1 are not among the ramp's gains.
    const float expected[] = {0.2f, 0.4f, 0.6f, 0.8f};
    for (float gain : expected) {
        EXPECT_FALSE(handover.fadeComplete());
        EXPECT_FLOAT_EQ(handover.nextFadeGain(), gain);
    }
    EXPECT_TRUE(handover.fadeComplete());
    EXPECT_EQ(handover.current(), H::FADING) << "the caller ends the fade";
    EXPECT_TRUE(handover.endFade());
    EXPECT_EQ(handover.current(), H::DONE);
    // Taking the retired side leads from DONE back to NONE, the only state from which the next
    // start can publish.
    EXPECT_TRUE(handover.takeRetired());
    EXPECT_EQ(handover.current(), H::NONE);
}

} // namespace
