#pragma once
// The live window's row of panels, in pixels at zoom 1: where panels go, what the pointer is
// over (a jack, a cable's end, a panel's edge) and how a cable hangs.
#include <cstddef>
#include <vector>

#include <norvo/math.hpp>

namespace norvo::host::row {

// A panel's left edge and width in the row.
struct Span {
    float x = 0.f;
    float width = 0.f;
    float right() const { return x + width; }
};

// The band inside a panel's border, this many pixels wide, by which the panel is moved.
const float GRAB_EDGE = 6.f;

// Any thread. The place nearest to wanted (at least 0) where a panel of width overlaps none
// of others.
float freePlace(const std::vector<Span>& others, float wanted, float width);

// Any thread. The places of panels of the given widths, in order: one whose wanted place is
// at least 0 takes the free place nearest to it among those placed before it; the others (a
// negative wanted place) follow the rightmost, left to right.
std::vector<float> arrange(const std::vector<float>& wanted, const std::vector<float>& widths);

// Any thread. Whether p lies inside panel within GRAB_EDGE of its border.
bool onGrabEdge(const math::Rect& panel, math::Vec p);

// A jack of a panel in the row: the module's index among the row's panels, whether it is an
// output, its number among the panel's inputs or outputs (from 0), and its disc.
struct JackSpot {
    size_t module = 0;
    bool output = false;
    int index = 0;
    math::Vec center;
    float radius = 0.f;
};

// Any thread. The index in jacks of the jack whose disc holds p (the last one listed when
// several do), or -1.
int jackAt(const std::vector<JackSpot>& jacks, math::Vec p);

// A cable drawn between two points: its output's end and its input's end.
struct CableLine {
    math::Vec from;
    math::Vec to;
};

// Any thread. The index in cables of the one whose input end lies within radius of p (the last
// one listed, drawn on top, when several do), or -1.
int inputEndAt(const std::vector<CableLine>& cables, math::Vec p, float radius);

// Any thread. How far below the straight line the middle of a cable from a to b hangs: more
// for a longer cable.
float cableSag(math::Vec a, math::Vec b);

// Any thread. segments + 1 points of the curve from a to b that hangs cableSag below the
// straight line in the middle, as a parabola: a first, b last.
std::vector<math::Vec> sagCurve(math::Vec a, math::Vec b, int segments);

} // namespace norvo::host::row
