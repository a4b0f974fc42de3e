/*
 * Drives the cursor broadcaster on manual time against a simulated Mac and checks which encoded
 * shapes leave it, when, and at what cost. A test changes the simulated cursor, advances the clock
 * across a 50 ms tick, and reads what the two callbacks recorded: sent for shapes found by the
 * poll, startSends for a shape handed over as a session starts. The counts of looks and of
 * encodings tell a skipped tick from one that found nothing new. A session has to start before
 * time is advanced, because that is what begins the poll.
 */
#include "vxhost/CursorBroadcast.hpp"

#include "Foundation/Dispatch/ManualTime.hpp"
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/Sim/SimMac.hpp"
#include "VXShared/Wire.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace vx;

namespace {

// The real PNG coder, counting its encodings; it can be made to fail.
class CountingCoding final : public ImageCoding {
 public:
  std::optional<ImageSourceInfo> inspect(ByteSpan data) override { return real->inspect(data); }
  std::optional<RasterImage> decodeFirst(ByteSpan data) override { return real->decodeFirst(data); }
  // The count goes up before the failure check, so a failed attempt counts too and a test can see
  // that encoding was tried although nothing was sent.
  std::optional<Bytes> encodePNG(const RasterImage& image) override {
    ++encodings;
    if (fails) return std::nullopt;
    return real->encodePNG(image);
  }
  std::shared_ptr<ImageCoding> real = makeLinuxImageCoding();
  int encodings = 0;
  bool fails = false;
};

// The bitmap's pixels as the PNG should hold them: each row without its padding.
Bytes packedRows(const CursorBitmap& b) {
  Bytes out;
  for (int64_t y = 0; y < b.pixelsHigh; ++y) {
    // Rows start bytesPerRow apart but hold pixelsWide * 4 bytes of pixels: a bitmap 34 pixels
    // wide gives 136 bytes a row, whatever padding follows. The data must be present and reach the
    // end of the last row's pixels.
    auto row = b.data->begin() + y * b.bytesPerRow;
    out.insert(out.end(), row, row + b.pixelsWide * 4);
  }
  return out;
}

class CursorBroadcastTest : public ::testing::Test {
 protected:
  CursorBroadcastTest() {
    mac->person().showCursor(SimCursorKind::arrow);
  }

  void start(bool poll = true) {
    broadcast->sessionStarted(poll, [this](const Bytes& shape) { startSends.push_back(shape); });
  }
  void show(SimCursorPicture picture) { mac->person().showCursor(std::move(picture)); }
  uint64_t looks() const {
    return mac->with([](SimState& s) { return s.cursor.looks; });
  }
  CursorShape lastSent() const { return *CursorShape::decode(sent.back()); }

  // Declared first so that it outlives the members below: they are destroyed in reverse order, and
  // the broadcaster takes its ticks from this clock.
  ManualTime time;
  std::shared_ptr<SimMac> mac = SimMac::make();
  std::shared_ptr<CountingCoding> coding = std::make_shared<CountingCoding>();
  int sessions = 1;
  std::vector<Bytes> sent;
  std::vector<Bytes> startSends;
  std::shared_ptr<CursorBroadcast> broadcast = CursorBroadcast::make(
      mac->services().systemCursor, coding, DispatchQueue::main(),
      {[this] { return sessions > 0; }, [this](const Bytes& shape) { sent.push_back(shape); }});
};

TEST_F(CursorBroadcastTest, TheWidestBitmapGoesOutAsAPNGEveryFiftyMillisecondsOnlyWhenItChanged) {
  start();
  EXPECT_TRUE(startSends.empty());
  time.advance(49ms);
  EXPECT_TRUE(sent.empty());
  time.advance(1ms);
  ASSERT_EQ(sent.size(), 1u);

  const CursorShape shape = lastSent();
  EXPECT_EQ(shape.hotX, 4);
  EXPECT_EQ(shape.hotY, 4);
  EXPECT_EQ(shape.pointsWide, 17);
  EXPECT_EQ(shape.pointsHigh, 23);
  auto picture = coding->decodeFirst(shape.png);
  ASSERT_TRUE(picture);
  const CursorBitmap twoX = *simCursorPicture(SimCursorKind::arrow).representations[1];
  EXPECT_EQ(picture->width, 34u);
  EXPECT_EQ(picture->height, 46u);
  EXPECT_EQ(picture->rgba, packedRows(twoX));

  // The same cursor on later ticks costs a look and a comparison, no encoding.
  time.advance(200ms);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(coding->encodings, 1);
  // One look at 50 ms and four more at 100, 150, 200 and 250 ms.
  EXPECT_EQ(looks(), 5u);

  // A session that starts later gets the shape at once.
  start();
  ASSERT_EQ(startSends.size(), 1u);
  EXPECT_EQ(startSends[0], sent[0]);
}

TEST_F(CursorBroadcastTest, AChangeUndoneBeforeTheNextPollIsNeverSent) {
  start();
  time.advance(50ms);
  ASSERT_EQ(sent.size(), 1u);
  time.advance(10ms);
  // Shown at 60 ms and replaced at 80 ms, between the ticks at 50 and 100 ms, so no look falls
  // while it is up.
  mac->person().showCursor(SimCursorKind::iBeam);
  time.advance(20ms);
  // A new cursor object with the arrow's look: nothing to encode.
  mac->person().showCursor(SimCursorKind::arrow);
  time.advance(20ms);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(coding->encodings, 1);

  mac->person().showCursor(SimCursorKind::iBeam);
  time.advance(50ms);
  ASSERT_EQ(sent.size(), 2u);
  // Drawn from vectors: the rendered bitmap is sent.
  auto picture = coding->decodeFirst(lastSent().png);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 18u);
  EXPECT_EQ(lastSent().pointsWide, 9);
}

TEST_F(CursorBroadcastTest, AMovedHotSpotOrANewSizeIsSentEvenWithTheSamePixels) {
  struct Case {
    const char* name;
    Point hotSpot;
    Size size;
  };
  const Case cases[] = {
      {"hot spot", {5, 4}, {17, 23}},
      {"size in points", {4, 4}, {34, 46}},
  };
  start();
  time.advance(50ms);
  size_t before = sent.size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimCursorPicture p = simCursorPicture(SimCursorKind::arrow);
    p.hotSpot = c.hotSpot;
    p.size = c.size;
    show(p);
    time.advance(50ms);
    // Each case must add exactly one send to the previous count. The pixels stay the arrow's, so
    // comparing pixel data alone would miss the change.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(lastSent().hotX, c.hotSpot.x);
    EXPECT_EQ(lastSent().pointsWide, c.size.width);
    before = sent.size();
  }
}

TEST_F(CursorBroadcastTest, CursorsThatCannotBeReadOrAreTooLargeAreSkippedWithoutEncoding) {
  auto one = [](CursorBitmap b) {
    SimCursorPicture p{"test", {0, 0}, {16, 16}, {b}, std::nullopt};
    return p;
  };
  // Lays tightly packed rows out again with a longer stride: row y is copied from y * w * 4 to y *
  // bytesPerRow. bytesPerRow must be at least w * 4, or the rows would overlap.
  auto padded = [](int64_t w, int64_t h, int64_t bytesPerRow) {
    CursorBitmap b = simCursorBitmap(w, h);
    auto data = std::make_shared<Bytes>(size_t(bytesPerRow * h), 0);
    for (int64_t y = 0; y < h; ++y) std::memcpy(&(*data)[size_t(y * bytesPerRow)], &(*b.data)[size_t(y * w * 4)], size_t(w * 4));
    b.bytesPerRow = bytesPerRow;
    b.data = data;
    return b;
  };
  struct Case {
    const char* name;
    std::optional<SimCursorPicture> picture;
    bool sent;
  };
  CursorBitmap planar = simCursorBitmap(16, 16);
  planar.planar = true;
  CursorBitmap noData = simCursorBitmap(16, 16);
  noData.data = nullptr;
  // 17 rows of 64 bytes need 1088 bytes, while the data was made for 16 rows, 1024 bytes.
  CursorBitmap shortData = simCursorBitmap(16, 16);
  shortData.pixelsHigh = 17;
  CursorBitmap zeroHigh = simCursorBitmap(16, 16);
  zeroHigh.pixelsHigh = 0;
  SimCursorPicture undrawable{"vector", {0, 0}, {16, 16}, {std::nullopt}, std::nullopt};
  // Two limits are tried on both sides: 1024 pixels wide passes and 1025 fails, 16384 bytes per
  // row passes and 16385 fails.
  const Case cases[] = {
      {"no cursor", std::nullopt, false},
      {"1025 pixels wide", simCursorPicture(SimCursorKind::large), false},
      {"1025 pixels high", one(simCursorBitmap(16, 1025)), false},
      {"planar", one(planar), false},
      {"no pixel data", one(noData), false},
      {"data shorter than its rows", one(shortData), false},
      {"no rows", one(zeroHigh), false},
      {"16385 bytes per row", one(padded(16, 4, 16385)), false},
      {"no bitmap and none can be drawn", undrawable, false},
      {"1024 pixels wide", one(simCursorBitmap(1024, 8)), true},
      {"16384 bytes per row", one(padded(16, 4, 16384)), true},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arrow goes first so that each case is a change from a known shape. The counts are read
    // after its tick, so they hold whether or not the arrow itself had to be sent again.
    mac->person().showCursor(SimCursorKind::arrow);
    time.advance(50ms);
    const size_t sends = sent.size();
    const int encodings = coding->encodings;
    mac->person().showCursor(c.picture);
    time.advance(50ms);
    EXPECT_EQ(sent.size(), sends + (c.sent ? 1 : 0));
    EXPECT_EQ(coding->encodings, encodings + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_TRUE(coding->decodeFirst(lastSent().png));
    }
  }
}

TEST_F(CursorBroadcastTest, AFailedEncodingIsTriedAgainOnTheNextTick) {
  coding->fails = true;
  start();
  time.advance(50ms);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(coding->encodings, 1);
  coding->fails = false;
  time.advance(50ms);
  // The cursor has not changed since the failed tick, so this send shows that a shape is not
  // remembered as sent when its encoding fails.
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(CursorBroadcastTest, TheLastSessionEndingStopsThePollAndTheNextSessionGetsAFreshShape) {
  start();
  time.advance(50ms);
  ASSERT_EQ(sent.size(), 1u);

  sessions = 0;
  time.advance(50ms);  // a tick without sessions looks at nothing
  EXPECT_EQ(looks(), 1u);
  broadcast->sessionsEnded();
  EXPECT_FALSE(broadcast->isPolling());
  EXPECT_TRUE(broadcast->lastCursor().empty());
  time.advance(500ms);
  EXPECT_EQ(looks(), 1u);

  sessions = 1;
  start();
  // sessionsEnded emptied the stored shape, so the new session gets nothing at once and waits for
  // the next tick, which sends the unchanged arrow again.
  EXPECT_TRUE(startSends.empty());
  time.advance(50ms);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], sent[0]);
}

TEST_F(CursorBroadcastTest, WithoutTheScreenAsSourceThereIsNoPoll) {
  start(false);
  EXPECT_FALSE(broadcast->isPolling());
  time.advance(500ms);
  EXPECT_EQ(looks(), 0u);
}

}  // namespace
