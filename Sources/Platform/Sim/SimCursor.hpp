// The simulated Mac's system cursor: the cursor section of the model (the cursor shown now,
// or none) with the drawn cursors a person's application shows, and the SystemCursor facet
// the host reads it through.
#pragma once

#include "Platform/SystemCursor.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx {

class SimModel;

// What an application asks the Mac to show.
enum class SimCursorKind {
  arrow,  // bitmaps at 1x and 2x
  iBeam,  // drawn from vectors: no bitmap representation, only a rendered one
  large,  // one bitmap of 1025x40 pixels, wider than any cursor the host sends
};

// One cursor object as the Mac keeps it; never changed once shown, so that a new look is
// a new object.
struct SimCursorPicture {
  std::string name;
  Point hotSpot;
  Size size;
  std::vector<std::optional<CursorBitmap>> representations;
  std::optional<CursorBitmap> rendered;  // what render() gives; absent: it cannot be drawn
};

// A cursor drawn in RGBA: an opaque figure of its kind on a transparent ground, `seed`
// shading it so that two seeds give different pixels.
CursorBitmap simCursorBitmap(int64_t pixelsWide, int64_t pixelsHigh, uint8_t seed = 0);
SimCursorPicture simCursorPicture(SimCursorKind kind);

struct SimCursorState {
  std::shared_ptr<const SimCursorPicture> current;  // null: no cursor
  uint64_t changes = 0;
  uint64_t looks = 0;    // how many times current() was asked
  uint64_t renders = 0;  // how many times render() was asked

  void show(std::optional<SimCursorPicture> picture);
};

class SimSystemCursor final : public SystemCursor {
 public:
  explicit SimSystemCursor(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}

  std::optional<SystemCursorInfo> current() override;
  std::optional<CursorBitmap> render(const SystemCursorInfo& cursor) override;

 private:
  const std::shared_ptr<SimModel> model_;
};

}  // namespace vx
