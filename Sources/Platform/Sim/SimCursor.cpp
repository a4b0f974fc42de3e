/*
 * Draws the simulated cursors pixel by pixel and answers reads of the one shown now. A picture
 * built for a kind goes to show(), which puts it in a fresh shared object; current() hands that
 * object out inside its result, and render() later finds the picture again from it. Both reads run
 * inside the model's with() and raise a counter of their own, even when there is no cursor to
 * give.
 */
#include "Platform/Sim/SimCursor.hpp"

#include "Platform/Sim/SimModel.hpp"

#include <algorithm>

namespace vx {
namespace {

// A slanted arrow head: the figure is the pixels left of a line from the top-left corner.
bool insideFigure(int64_t x, int64_t y, int64_t w, int64_t h) { return x * h <= (h - y) * w && x <= y; }

}  // namespace

// In a 17x23 bitmap, row 10 has (23 - 10) * 17 = 221, so x * 23 fits up to x = 9: pixels 0 to 9
// are opaque, 0 and 9 as edge, and the rest keep the zero fill.
CursorBitmap simCursorBitmap(int64_t w, int64_t h, uint8_t seed) {
  auto data = std::make_shared<Bytes>(size_t(w) * size_t(h) * 4, 0);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      if (!insideFigure(x, y, w, h)) continue;
      uint8_t* p = &(*data)[size_t(y * w + x) * 4];
      const bool edge = x == 0 || x == y || !insideFigure(x + 1, y, w, h);
      // The mask holds the inside at 63 or less, so no seed can bring it up to the 255 of the
      // edge.
      const uint8_t v = edge ? 255 : uint8_t((x * 7 + y * 3 + seed) & 0x3F);
      p[0] = v;
      p[1] = v;
      p[2] = edge ? 255 : uint8_t(v + seed);
      p[3] = 255;
    }
  return {w, h, w * 4, false, std::move(data)};
}

SimCursorPicture simCursorPicture(SimCursorKind kind) {
  switch (kind) {
    case SimCursorKind::arrow:
      return {"arrow", {4, 4}, {17, 23}, {simCursorBitmap(17, 23), simCursorBitmap(34, 46)}, std::nullopt};
    case SimCursorKind::iBeam:
      return {"I-beam", {4, 9}, {9, 18}, {std::nullopt}, simCursorBitmap(18, 36, 1)};
    case SimCursorKind::large:
      // 1025 pixels over 512.5 points is two pixels per point.
      return {"large", {0, 0}, {512.5, 20}, {simCursorBitmap(1025, 40, 2)}, std::nullopt};
  }
  return {};
}

void SimCursorState::show(std::optional<SimCursorPicture> picture) {
  current = picture ? std::make_shared<const SimCursorPicture>(std::move(*picture)) : nullptr;
  ++changes;
}

std::optional<SystemCursorInfo> SimSystemCursor::current() {
  return model_->with([](SimState& s) -> std::optional<SystemCursorInfo> {
    ++s.cursor.looks;
    const auto& c = s.cursor.current;
    if (!c) return std::nullopt;
    return SystemCursorInfo{c, c->hotSpot, c->size, c->representations};
  });
}

std::optional<CursorBitmap> SimSystemCursor::render(const SystemCursorInfo& cursor) {
  return model_->with([&](SimState& s) -> std::optional<CursorBitmap> {
    ++s.cursor.renders;
    // Only the Mac's own objects come back here; a stale one is still drawable.
    const auto* picture = static_cast<const SimCursorPicture*>(cursor.object.get());
    if (!picture) return std::nullopt;
    return picture->rendered;
  });
}

}  // namespace vx
