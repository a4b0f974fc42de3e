// The cursor the window server shows now, as the cursor broadcast reads it: the cursor's
// object, its hot spot, its image's size in points and the image's representations, some
// of them bitmaps; and a bitmap drawn from an image that has none. Any thread.
//
// A desktop that hands out one picture of the cursor (an X server's) answers one bitmap
// representation with a size in points equal to its pixels.
#pragma once

#include "Foundation/Bytes.hpp"
#include "Foundation/Geometry.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vx {

// One bitmap: rows top to bottom, `bytesPerRow` apart, 8-bit red, green, blue and alpha
// per pixel, alpha not premultiplied (unless planar, when the planes follow one another).
struct CursorBitmap {
  int64_t pixelsWide = 0;
  int64_t pixelsHigh = 0;
  int64_t bytesPerRow = 0;
  bool planar = false;
  // Shared and never changed once made, so that a look at an unchanged cursor copies no
  // pixels; null when the bitmap has no pixel data.
  std::shared_ptr<const Bytes> data;
};

struct SystemCursorInfo {
  // The system's cursor object: the same pointer for as long as the system keeps showing
  // that cursor. Never null.
  std::shared_ptr<const void> object;
  Point hotSpot;
  Size size;  // of the image, in points
  // In the image's order; absent for a representation that is not a bitmap (drawn from
  // vectors, say).
  std::vector<std::optional<CursorBitmap>> representations;
};

class SystemCursor {
 public:
  virtual ~SystemCursor() = default;
  // The current system cursor; absent when the system has none.
  virtual std::optional<SystemCursorInfo> current() = 0;
  // A bitmap of the cursor's image as the system renders it; absent when it cannot be made.
  virtual std::optional<CursorBitmap> render(const SystemCursorInfo& cursor) = 0;
};

}  // namespace vx
