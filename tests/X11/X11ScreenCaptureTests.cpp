/*
 * Compares captured frames with pictures drawn on an Xvfb screen by a separate client. It covers
 * letterbox arithmetic, exact pixels, the reuse of frame memory, waking on changes, and scaling
 * with black bars. Capture tests pick a screen size and options through start(), draw, grab and
 * then look at the frame's bytes. A frame keeps its memory for as long as its grab is held, so
 * tests that expect reuse let go of their grabs first.
 */
#include "Platform/Linux/X11/X11ScreenCapture.hpp"
#include "X11/X11TestClient.hpp"
#include "support/RealTimeWait.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace vx;

namespace {

Bytes rowsOf(const X11Frame& f) {
  Bytes out;
  for (uint32_t y = 0; y < f.height; ++y)
    out.insert(out.end(), f.pixels + y * f.stride, f.pixels + y * f.stride + size_t{f.width} * 4);
  return out;
}

const uint8_t* pixelAt(const X11Frame& f, uint32_t x, uint32_t y) { return f.pixels + y * f.stride + size_t{x} * 4; }

std::vector<uint8_t> bgrAt(const X11Frame& f, uint32_t x, uint32_t y) {
  const uint8_t* p = pixelAt(f, x, y);
  // Bytes lie in the order blue, green, red: 0x112233 reads as 33 22 11. The fourth byte is left
  // out, as it carries no colour.
  return {p[0], p[1], p[2]};
}

TEST(X11Letterbox, FitsTheSourceCentredInWholePixels) {
  struct Case {
    X11Size source, output;
    uint32_t x, y;
    X11Size size;
  };
  // The tighter side sets the scale and the rest is split. 1920x1080 in 1280x1024 becomes 1280x720
  // with (1024 - 720) / 2 = 152 rows above. 1080x1920 in 1920x1080 would be 607.5 wide, rounds to
  // 608 and starts at 656. An odd rest puts the smaller half first: 99 spare rows give y = 49.
  const Case cases[] = {
      {{1920, 1080}, {1920, 1080}, 0, 0, {1920, 1080}},
      {{1920, 1080}, {1280, 720}, 0, 0, {1280, 720}},
      {{1920, 1080}, {1280, 1024}, 0, 152, {1280, 720}},  // bars above and below
      {{1080, 1920}, {1920, 1080}, 656, 0, {608, 1080}},  // bars at the sides
      {{320, 200}, {160, 160}, 0, 30, {160, 100}},
      {{333, 199}, {100, 100}, 0, 20, {100, 60}},
      {{4000, 10}, {100, 100}, 0, 49, {100, 1}},  // never thinner than a pixel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.source.width) + "x" + std::to_string(c.source.height) + " in " +
                 std::to_string(c.output.width) + "x" + std::to_string(c.output.height));
    X11Letterbox box = letterbox(c.source, c.output);
    EXPECT_EQ(box.x, c.x);
    EXPECT_EQ(box.y, c.y);
    EXPECT_EQ(box.size, c.size);
    // contentRect is given in fractions of the output, not in pixels: y = 152 of 1024 is
    // 0.1484375.
    EXPECT_DOUBLE_EQ(box.contentRect.origin.x, double(c.x) / c.output.width);
    EXPECT_DOUBLE_EQ(box.contentRect.origin.y, double(c.y) / c.output.height);
    EXPECT_DOUBLE_EQ(box.contentRect.size.width, double(c.size.width) / c.output.width);
    EXPECT_DOUBLE_EQ(box.contentRect.size.height, double(c.size.height) / c.output.height);
  }
}

class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { VX_REQUIRE_XVFB(); }
  // Not part of SetUp, because sizes and options differ from test to test and one test starts two
  // screens in turn.
  void start(uint32_t width, uint32_t height, X11CaptureOptions options = {}) {
    server = test::startXvfb(width, height);
    client = std::make_unique<test::TestClient>(*server);
    capture = X11ScreenCapture::make(X11Connection::connect(server->displayName(), server->cookie()), options);
  }

  std::shared_ptr<XvfbServer> server;
  std::unique_ptr<test::TestClient> client;
  std::shared_ptr<X11ScreenCapture> capture;
};

TEST_F(X11CaptureTest, CapturesTheDrawnPictureByteForByte) {
  // An odd width too: rows of the shared segment must not be padded or shifted.
  for (X11Size size : {X11Size{320, 200}, X11Size{333, 199}}) {
    SCOPED_TRACE(size.width);
    start(size.width, size.height);
    const Bytes picture = test::testPattern(size.width, size.height);
    client->putImage(0, 0, static_cast<uint16_t>(size.width), static_cast<uint16_t>(size.height), picture);
    X11Grab grab = capture->grab();
    ASSERT_EQ(grab.status, X11CaptureStatus::complete);
    const X11Frame& f = *grab.frame;
    EXPECT_EQ(f.width, size.width);
    EXPECT_EQ(f.height, size.height);
    // Without an output size the frame is as large as the screen and the picture fills it, hence
    // the unit rectangle.
    EXPECT_EQ(f.displaySize, size);
    EXPECT_EQ(f.contentRect, (Rect{{0, 0}, {1, 1}}));
    EXPECT_TRUE(rowsOf(f) == picture) << "the frame differs from the picture drawn";
  }
}

TEST_F(X11CaptureTest, ReusesItsSegmentsAndKeepsFramesThatAreStillHeld) {
  start(64, 48);
  client->fill(0, 0, 64, 48, 0x112233);
  X11Grab first = capture->grab();
  ASSERT_EQ(first.status, X11CaptureStatus::complete);
  // Kept to compare addresses later; it is not read through once the frame has been released.
  const uint8_t* memory = first.frame->pixels;
  const Bytes before = rowsOf(*first.frame);

  // While the first frame is held, the next picture goes elsewhere.
  client->fill(0, 0, 64, 48, 0x445566);
  X11Grab second = capture->grab();
  ASSERT_EQ(second.status, X11CaptureStatus::complete);
  EXPECT_NE(second.frame->pixels, memory);
  // The held frame must still show the old colour, which proves that the second grab did not write
  // into its memory.
  EXPECT_EQ(rowsOf(*first.frame), before);
  EXPECT_EQ(bgrAt(*second.frame, 10, 10), (std::vector<uint8_t>{0x66, 0x55, 0x44}));

  // Released frames give their memory back for the next grabs.
  const uint8_t* secondMemory = second.frame->pixels;
  // Both grabs are dropped, so both pieces of memory are free. Each grab in the loop ends with its
  // pass, and three passes must get by with these two.
  first = {};
  second = {};
  for (int i = 0; i < 3; ++i) {
    X11Grab again = capture->grab();
    ASSERT_EQ(again.status, X11CaptureStatus::complete);
    EXPECT_TRUE(again.frame->pixels == memory || again.frame->pixels == secondMemory);
  }
}

TEST_F(X11CaptureTest, DamageWakesOnAChangeAndAnUnchangedScreenStaysIdle) {
  X11CaptureOptions options;
  options.skipUnchanged = true;
  start(64, 48, options);
  auto queue = DispatchQueue::makeSerial("x11.capture");
  // Grabs run on the queue that also runs the descriptor's handler, so the two never use the
  // capture at the same time.
  auto grab = [&] { return queue->sync([&] { return capture->grab(); }); };

  EXPECT_EQ(grab().status, X11CaptureStatus::complete) << "the first grab always reads";
  EXPECT_FALSE(queue->sync([&] { return capture->hasChanged(true); }));
  EXPECT_EQ(grab().status, X11CaptureStatus::idle);

  vx::testing::Waiter waiter;
  bool woke = false;
  auto source = ReadSource::make(capture->eventDescriptor(), queue, [&] {
    if (capture->hasChanged()) waiter.update([&] { woke = true; });
  });
  // A single pixel is the smallest change there is, and it has to be enough to make the descriptor
  // readable.
  client->fill(5, 6, 1, 1, 0xABCDEF);
  EXPECT_TRUE(waiter.waitFor([&] { return woke; }));
  // Cancelled before the next grab, as the handler is no longer needed and refers to locals of
  // this test.
  source->cancel();

  // The handler has already asked hasChanged() about this change. Asking must not use it up, or
  // this grab would come back idle.
  X11Grab changed = grab();
  ASSERT_EQ(changed.status, X11CaptureStatus::complete);
  EXPECT_EQ(bgrAt(*changed.frame, 5, 6), (std::vector<uint8_t>{0xEF, 0xCD, 0xAB}));
  EXPECT_FALSE(queue->sync([&] { return capture->hasChanged(true); }));
  EXPECT_EQ(grab().status, X11CaptureStatus::idle);
  // Asked twice, as an idle grab must not make the next one read the screen again.
  EXPECT_EQ(grab().status, X11CaptureStatus::idle);
}

TEST_F(X11CaptureTest, ScalesIntoALetterboxWithBlackBars) {
  X11CaptureOptions options;
  // Half of 320x200 is 160x100, which leaves 60 rows: bars in rows 0 to 29 and 130 to 159.
  options.outputSize = X11Size{160, 160};
  start(320, 200, options);
  // Four flat quadrants, so that the scaled picture has exact colours inside each.
  client->fill(0, 0, 160, 100, 0x0000FF);
  client->fill(160, 0, 160, 100, 0x00FF00);
  client->fill(0, 100, 160, 100, 0xFF0000);
  client->fill(160, 100, 160, 100, 0xFFFFFF);
  X11Grab grab = capture->grab();
  ASSERT_EQ(grab.status, X11CaptureStatus::complete);
  const X11Frame& f = *grab.frame;
  EXPECT_EQ(f.width, 160u);
  EXPECT_EQ(f.height, 160u);
  EXPECT_GE(f.stride, 160u * 4);
  EXPECT_EQ(f.displaySize, (X11Size{320, 200}));
  EXPECT_EQ(f.contentRect, (Rect{{0, 30.0 / 160}, {1, 100.0 / 160}}));
  const std::vector<uint8_t> black{0, 0, 0};
  // Rows 29 and 130 are the bar rows next to the picture, where scaling that spills over by one
  // row would show.
  for (uint32_t x : {0u, 80u, 159u}) {
    EXPECT_EQ(bgrAt(f, x, 0), black);
    EXPECT_EQ(bgrAt(f, x, 29), black);
    EXPECT_EQ(bgrAt(f, x, 130), black);
    EXPECT_EQ(bgrAt(f, x, 159), black);
  }
  // Each sample lies at the centre of its quadrant, away from edges where scaling may mix colours:
  // (40, 55) is picture row 25, so source point (80, 50).
  EXPECT_EQ(bgrAt(f, 40, 55), (std::vector<uint8_t>{0xFF, 0, 0}));
  EXPECT_EQ(bgrAt(f, 120, 55), (std::vector<uint8_t>{0, 0xFF, 0}));
  EXPECT_EQ(bgrAt(f, 40, 105), (std::vector<uint8_t>{0, 0, 0xFF}));
  EXPECT_EQ(bgrAt(f, 120, 105), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));

  // The bars stay black from frame to frame, whatever the screen shows.
  grab = {};
  client->fill(0, 0, 320, 200, 0xFFFFFF);
  X11Grab white = capture->grab();
  ASSERT_EQ(white.status, X11CaptureStatus::complete);
  EXPECT_EQ(bgrAt(*white.frame, 80, 10), black);
  EXPECT_EQ(bgrAt(*white.frame, 80, 80), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
}

}  // namespace
