// The live window's row, headless: where panels go, what a point is over and how a cable hangs.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "row_layout.hpp"

using norvo::math::Rect;
using norvo::math::Vec;
namespace row = norvo::host::row;

// A panel's span is its start and its width, so {150, 100} covers 150 to 250. The cases fix the
// rules of freePlace: no place below 0, touching allowed, and otherwise the fitting place nearest
// to the one wanted.
TEST(RowLayout, FreePlaceIsTheNearestGapThatFits) {
    // Panels at 0-100 and 150-250; a gap of 50 between them.
    const std::vector<row::Span> two = {{0.f, 100.f}, {150.f, 100.f}};
    // For example, 60 wanted at 110 does not fit the gap from 100 to 150, so it lands at 250, the
    // end of the last panel. 100 wanted at 250 would run into the panel at 300 and backs up to
    // 200, which is nearer than 400 on its far side.
    struct Case {
        const char* what;
        std::vector<row::Span> others;
        float wanted, width, place;
    } cases[] = {
        {"an empty row takes the place asked for", {}, 42.f, 100.f, 42.f},
        {"left of the row's start is its start", {}, -30.f, 100.f, 0.f},
        {"a gap that fits is taken", two, 100.f, 50.f, 100.f},
        {"a gap too narrow moves on to the nearest fit, right", two, 110.f, 60.f, 250.f},
        {"over the first panel's left half goes before nothing: right of it", two, 20.f, 50.f,
         100.f},
        {"over the last panel goes right of it", two, 200.f, 100.f, 250.f},
        {"touching panels do not overlap", {{0.f, 100.f}}, 100.f, 100.f, 100.f},
        {"a place left of a panel, when there is room", {{300.f, 100.f}}, 250.f, 100.f, 200.f},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(row::freePlace(c.others, c.wanted, c.width), c.place) << c.what;
}

// A wanted place of -1 marks a panel as unplaced. Results stay in the order of the input, whatever
// order the panels are placed in.
TEST(RowLayout, ArrangeKeepsFreePlacesAndPutsTheUnplacedAfterTheRest) {
    // In the last case the first panel is unplaced, yet it must wait for the second: that one
    // takes 200 to 300, so the first gets 300.
    struct Case {
        const char* what;
        std::vector<float> wanted, widths, places;
    } cases[] = {
        {"none placed: side by side",
         {-1.f, -1.f, -1.f},
         {100.f, 50.f, 100.f},
         {0.f, 100.f, 150.f}},
        {"placed ones keep their places, gaps and all", {300.f, 0.f}, {100.f, 100.f}, {300.f, 0.f}},
        {"an overlap moves the later one", {0.f, 50.f}, {100.f, 100.f}, {0.f, 100.f}},
        {"the unplaced follow the rightmost", {-1.f, 200.f}, {100.f, 100.f}, {300.f, 200.f}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(row::arrange(c.wanted, c.widths), c.places) << c.what;
}

TEST(RowLayout, HitsJacksCableEndsAndPanelEdges) {
    // The last number is the radius of the jack; jackAt answers with an index into this list, or
    // -1.
    const std::vector<row::JackSpot> jacks = {{0, false, 0, Vec(20.f, 300.f), 10.f},
                                              {0, true, 0, Vec(60.f, 300.f), 10.f},
                                              {1, false, 2, Vec(250.f, 300.f), 10.f}};
    // (28, 305) lies about 9.4 from the first centre and hits; (250, 310) lies exactly 10 from the
    // third and still counts.
    struct JackCase {
        Vec at;
        int jack;
    } jackCases[] = {
        {Vec(20.f, 300.f), 0}, {Vec(28.f, 305.f), 0},  {Vec(31.f, 300.f), -1},
        {Vec(60.f, 291.f), 1}, {Vec(250.f, 310.f), 2}, {Vec(40.f, 300.f), -1},
    };
    for (const JackCase& c : jackCases)
        EXPECT_EQ(row::jackAt(jacks, c.at), c.jack) << c.at.x << "," << c.at.y;

    // Two cables into one point: the later one, drawn on top, is taken.
    const std::vector<row::CableLine> cables = {{Vec(60.f, 300.f), Vec(250.f, 300.f)},
                                                {Vec(60.f, 300.f), Vec(20.f, 300.f)},
                                                {Vec(90.f, 300.f), Vec(20.f, 300.f)}};
    // A cable line holds its output end first and its input end second, so cables 1 and 2 share
    // the input at (20, 300).
    EXPECT_EQ(row::inputEndAt(cables, Vec(22.f, 298.f), 10.f), 2);
    EXPECT_EQ(row::inputEndAt(cables, Vec(245.f, 300.f), 10.f), 0);
    EXPECT_EQ(row::inputEndAt(cables, Vec(60.f, 300.f), 10.f), -1)
        << "an output end is no input end";

    // The rectangle is position and size: the right edge is at 325 and the bottom at 380. Points 1
    // or 2 inside an edge grab it, 20 inside does not, and neither does a point just outside.
    const Rect panel{Vec(100.f, 0.f), Vec(225.f, 380.f)};
    struct EdgeCase {
        Vec at;
        bool edge;
    } edgeCases[] = {
        {Vec(101.f, 200.f), true},  {Vec(324.f, 200.f), true},  {Vec(200.f, 2.f), true},
        {Vec(200.f, 378.f), true},  {Vec(120.f, 200.f), false}, {Vec(99.f, 200.f), false},
        {Vec(200.f, 381.f), false},
    };
    for (const EdgeCase& c : edgeCases)
        EXPECT_EQ(row::onGrabEdge(panel, c.at), c.edge) << c.at.x << "," << c.at.y;
}

TEST(RowLayout, ACableSagsMostInItsMiddleAndMoreWhenLonger) {
    // The third cable runs leftwards and upwards, and the last has no length but must still sag.
    struct Case {
        Vec a, b;
    } cases[] = {
        {Vec(0.f, 0.f), Vec(100.f, 0.f)},
        {Vec(0.f, 0.f), Vec(600.f, 0.f)},
        {Vec(50.f, 300.f), Vec(20.f, 100.f)},
        {Vec(10.f, 10.f), Vec(10.f, 10.f)},
    };
    for (const Case& c : cases) {
        std::vector<Vec> points = row::sagCurve(c.a, c.b, 20);
        // Fatal on a mismatch, since the checks below index up to points[20]: 20 segments have 21
        // points.
        ASSERT_EQ(points.size(), 21u);
        EXPECT_EQ(points.front().x, c.a.x);
        EXPECT_EQ(points.front().y, c.a.y);
        EXPECT_EQ(points.back().x, c.b.x);
        EXPECT_EQ(points.back().y, c.b.y);
        // The middle hangs the sag below the straight line; points alike from both ends hang
        // alike.
        const float sag = row::cableSag(c.a, c.b);
        EXPECT_GT(sag, 0.f);
        // y grows downwards, so hanging below the line is a positive difference.
        EXPECT_NEAR(points[10].y - (c.a.y + c.b.y) / 2.f, sag, 1e-3f);
        for (size_t i = 0; i <= 20; ++i) {
            float t = float(i) / 20.f;
            float line = c.a.y + (c.b.y - c.a.y) * t;
            // The straight line's height at the mirrored point is a.y + b.y - line. In the third
            // case, i = 5 gives 250 and its mirror, i = 15, gives 150.
            EXPECT_NEAR(points[i].y - line, points[20 - i].y - (c.a.y + c.b.y - line), 1e-3f);
            EXPECT_LE(points[i].y - line, sag + 1e-3f);
        }
    }
    EXPECT_GT(row::cableSag(Vec(0.f, 0.f), Vec(600.f, 0.f)),
              row::cableSag(Vec(0.f, 0.f), Vec(100.f, 0.f)));
}
