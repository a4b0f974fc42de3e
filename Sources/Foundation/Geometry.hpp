// Points, sizes and rectangles in global display points (origin top left, y down), and the
// identifiers of displays.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vx {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  Point origin;
  Size size;

  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
  double midX() const { return origin.x + size.width / 2; }
  double midY() const { return origin.y + size.height / 2; }
  bool isEmpty() const { return !(size.width > 0 && size.height > 0); }
  bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
  // The overlap; empty (at the origin) when there is none.
  Rect intersection(const Rect& other) const {
    const double x0 = std::max(minX(), other.minX()), y0 = std::max(minY(), other.minY());
    const double x1 = std::min(maxX(), other.maxX()), y1 = std::min(maxY(), other.maxY());
    if (x1 <= x0 || y1 <= y0) return {};
    return {{x0, y0}, {x1 - x0, y1 - y0}};
  }
  bool intersects(const Rect& other) const { return !intersection(other).isEmpty(); }
  bool operator==(const Rect&) const = default;
};

// The window server's number of a display; 0 names none.
using DisplayID = uint32_t;

}  // namespace vx
