/*
 * Small value types for layout arithmetic: operations return new values and leave their operands
 * unchanged, so calls can be chained.
 */
#pragma once
// Plain geometry for panels and widgets: points and rectangles in panel pixels.

namespace norvo::math {

struct Vec {
    float x = 0.f;
    float y = 0.f;
    Vec() = default;
    Vec(float x, float y) : x(x), y(y) {}
    Vec plus(Vec b) const { return Vec(x + b.x, y + b.y); }
    Vec minus(Vec b) const { return Vec(x - b.x, y - b.y); }
    Vec mult(float s) const { return Vec(x * s, y * s); }
    Vec div(float s) const { return Vec(x / s, y / s); }
    bool equals(Vec b) const { return x == b.x && y == b.y; }
};

struct Rect {
    Vec pos;
    Vec size;
    Rect() = default;
    Rect(Vec pos, Vec size) : pos(pos), size(size) {}
    Rect(float x, float y, float w, float h) : pos(x, y), size(w, h) {}
    // The left and top edges count as inside, the right and bottom ones do not. A box from 0 to 10
    // holds 0 but not 10, so two boxes side by side never both claim a point on their shared edge.
    bool contains(Vec v) const {
        return v.x >= pos.x && v.x < pos.x + size.x && v.y >= pos.y && v.y < pos.y + size.y;
    }
    Vec getCenter() const { return pos.plus(size.mult(0.5f)); }
    Vec getBottomLeft() const { return Vec(pos.x, pos.y + size.y); }
    Vec getTopRight() const { return Vec(pos.x + size.x, pos.y); }
    Vec getBottomRight() const { return pos.plus(size); }
    Rect zeroPos() const { return Rect(Vec(), size); }
};

} // namespace norvo::math
