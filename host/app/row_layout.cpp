/*
 * Places panels along a one-dimensional row, hit-tests the pointer against what is drawn there,
 * and shapes hanging cables. Placement runs through one overlap test: arrange feeds each panel
 * with a wished place to freePlace, along with those already placed, so earlier panels keep their
 * spots and later ones give way. The functions keep no state between calls; their results depend
 * only on the arguments.
 */
#include "row_layout.hpp"

#include <algorithm>
#include <cmath>

namespace norvo::host::row {
namespace {

bool fits(const std::vector<Span>& others, float x, float width) {
    // Panels that only touch do not overlap; a hair of rounding is let through.
    const float slack = 0.01f;
    return std::none_of(others.begin(), others.end(), [&](const Span& o) {
        return x < o.right() - slack && o.x < x + width - slack;
    });
}

} // namespace

float freePlace(const std::vector<Span>& others, float wanted, float width) {
    wanted = std::max(0.f, wanted);
    if (fits(others, wanted, width)) return wanted;
    // The nearest free place touches a panel on one side, or starts the row.
    std::vector<float> candidates = {0.f};
    for (const Span& o : others) {
        candidates.push_back(o.right());
        // A place left of the panel counts only if it does not start before 0.
        if (o.x - width >= 0.f) candidates.push_back(o.x - width);
    }
    float best = -1.f;
    for (float c : candidates) {
        if (!fits(others, c, width)) continue;
        // With a panel at 100 of width 50, wanted 110 and width 40, the candidates are 0, 150 and
        // 60; 150 wins, 40 away against 50. On a tie the earlier candidate stays.
        if (best < 0.f || std::fabs(c - wanted) < std::fabs(best - wanted)) best = c;
    }
    // Right of the rightmost panel is always free.
    return best;
}

std::vector<float> arrange(const std::vector<float>& wanted, const std::vector<float>& widths) {
    // widths must hold at least as many entries as wanted, since both are read by the same index.
    std::vector<float> places(wanted.size(), 0.f);
    std::vector<Span> placed;
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i] < 0.f) continue;
        places[i] = freePlace(placed, wanted[i], widths[i]);
        placed.push_back({places[i], widths[i]});
    }
    // Stays 0 when no panel had a wished place, so the rest then start the row.
    float end = 0.f;
    for (const Span& s : placed)
        end = std::max(end, s.right());
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i] >= 0.f) continue;
        places[i] = end;
        end += widths[i];
    }
    return places;
}

bool onGrabEdge(const math::Rect& panel, math::Vec p) {
    float left = p.x - panel.pos.x, top = p.y - panel.pos.y;
    float right = panel.pos.x + panel.size.x - p.x, bottom = panel.pos.y + panel.size.y - p.y;
    if (left < 0.f || top < 0.f || right < 0.f || bottom < 0.f) return false;
    return std::min({left, top, right, bottom}) < GRAB_EDGE;
}

int jackAt(const std::vector<JackSpot>& jacks, math::Vec p) {
    // Testing before decrementing keeps the unsigned index from wrapping, and an empty list falls
    // through to -1.
    for (size_t i = jacks.size(); i-- > 0;) {
        math::Vec d = p.minus(jacks[i].center);
        if (d.x * d.x + d.y * d.y <= jacks[i].radius * jacks[i].radius) return int(i);
    }
    return -1;
}

int inputEndAt(const std::vector<CableLine>& cables, math::Vec p, float radius) {
    for (size_t i = cables.size(); i-- > 0;) {
        math::Vec d = p.minus(cables[i].to);
        if (d.x * d.x + d.y * d.y <= radius * radius) return int(i);
    }
    return -1;
}

float cableSag(math::Vec a, math::Vec b) {
    math::Vec d = b.minus(a);
    // A short cable hangs a little too, so that it reads as a cable and not a line.
    return 8.f + 0.2f * std::sqrt(d.x * d.x + d.y * d.y);
}

std::vector<math::Vec> sagCurve(math::Vec a, math::Vec b, int segments) {
    // At least one segment, or t would divide by zero.
    segments = std::max(1, segments);
    const float sag = cableSag(a, b);
    std::vector<math::Vec> points;
    points.reserve(size_t(segments) + 1);
    for (int i = 0; i <= segments; ++i) {
        float t = float(i) / float(segments);
        // 4t(1 - t) is 0 at both ends and 1 halfway: from (0, 0) to (100, 0) the sag is 28, so the
        // middle point is (50, 28).
        math::Vec p(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t + 4.f * sag * t * (1.f - t));
        points.push_back(p);
    }
    // Rounding could leave the last point slightly off b.
    points.back() = b;
    return points;
}

} // namespace norvo::host::row
