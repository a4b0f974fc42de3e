#include "Platform/Linux/X11/X11CursorMonitor.hpp"
#include "X11/X11TestClient.hpp"

#include <gtest/gtest.h>

using namespace vx;

namespace {

TEST(X11CursorPixels, UndoThePremultiplication) {
  const uint32_t argb[] = {
      0xFFFF0000,  // opaque red
      0x80400000,  // half-transparent: 0x40 of 0x80 is half intensity, 0x7F or 0x80 straight
      0x00000000,  // transparent
      0x80808080,  // half-transparent white
      0x01010101,  // barely there, full intensity
      0x40FF0000,  // broken input (colour above alpha) stays in range
  };
  const Bytes expected = {
      0xFF, 0x00, 0x00, 0xFF,  //
      0x80, 0x00, 0x00, 0x80,  //
      0x00, 0x00, 0x00, 0x00,  //
      0xFF, 0xFF, 0xFF, 0x80,  //
      0xFF, 0xFF, 0xFF, 0x01,  //
      0xFF, 0x00, 0x00, 0x40,  //
  };
  EXPECT_EQ(rgbaFromPremultipliedARGB(argb, std::size(argb)), expected);
}

TEST(X11Cursor, ReadsTheCursorTheClientSetAndHearsOfChanges) {
  VX_REQUIRE_XVFB();
  auto server = test::startXvfb(64, 48);
  test::TestClient client(*server);
  auto monitor = X11CursorMonitor::make(X11Connection::connect(server->displayName(), server->cookie()));
  EXPECT_TRUE(monitor->hasChanged()) << "nothing read yet";
  auto initial = monitor->current();
  ASSERT_TRUE(initial);
  EXPECT_FALSE(monitor->hasChanged(true));

  // A 12x12 square: its left half in red, the right half in blue, transparent around it.
  auto inSquare = [](int x, int y) { return x >= 2 && x < 14 && y >= 2 && y < 14; };
  auto leftHalf = [&](int x, int y) { return inSquare(x, y) && x < 8; };
  client.setRootCursor(leftHalf, inSquare, 5, 7, {0xFFFF, 0, 0}, {0, 0, 0xFFFF});
  EXPECT_TRUE(monitor->hasChanged(true));

  auto cursor = monitor->current();
  ASSERT_TRUE(cursor);
  EXPECT_NE(cursor->serial, initial->serial);
  EXPECT_EQ(cursor->image.width, 16u);
  EXPECT_EQ(cursor->image.height, 16u);
  EXPECT_EQ(cursor->hotX, 5);
  EXPECT_EQ(cursor->hotY, 7);
  Bytes expected;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const Bytes px = !inSquare(x, y) ? Bytes{0, 0, 0, 0} : leftHalf(x, y) ? Bytes{255, 0, 0, 255} : Bytes{0, 0, 255, 255};
      expected.insert(expected.end(), px.begin(), px.end());
    }
  EXPECT_EQ(cursor->image.rgba, expected);
  EXPECT_FALSE(monitor->hasChanged(true));
}

}  // namespace
