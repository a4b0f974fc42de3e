// The capture check: thumbnails, distances, the thresholds and the tie-break over pictures
// of exactly known greys, then over the simulated Mac's drawn displays.
#include "vxhost/CaptureCheck.hpp"

#include "Foundation/Dispatch/ManualTime.hpp"
#include "Platform/Sim/SimMac.hpp"
#include "vxhost/Capture.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace vx;
namespace CC = vx::CaptureCheck;

namespace {

// A picture whose left and right halves are grey levels of their own.
PixelBufferRef halves(uint8_t left, uint8_t right, int32_t width = 96, int32_t height = 54) {
  auto b = PixelBuffer::make(width, height);
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = b->row(y);
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t g = x < width / 2 ? left : right;
      row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = g;
      row[4 * x + 3] = 255;
    }
  }
  return b;
}

// Display pictures of the test's own: images by display, the active list, and whether the
// picture function is there.
class TestPictures final : public DisplayPictures {
 public:
  std::map<DisplayID, PixelBufferRef> images;
  std::vector<DisplayID> active;
  bool present = true;
  int lookups = 0;

  std::optional<CreateImage> lookUpImageFunction(std::string_view name) override {
    ++lookups;
    if (!present || name != "CGDisplayCreateImage") return std::nullopt;
    return CreateImage([this](DisplayID id) -> PixelBufferRef {
      auto it = images.find(id);
      return it == images.end() ? nullptr : it->second;
    });
  }
  std::vector<DisplayID> activeDisplays(size_t max) override {
    EXPECT_EQ(max, 16u);
    return active;
  }
};

TEST(CaptureCheck, DistanceIsTheMeanDifferenceOverTheShorterLength) {
  struct Case {
    Bytes a, b;
    double d;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2}, 0}, {{}, {}, 0}, {{5}, {}, 0}, {{0, 10}, {10}, 10}, {{0, 255}, {255, 0, 9}, 255},
      {{10, 20, 30, 40}, {11, 18, 33, 36}, 2.5},
  };
  for (const auto& c : cases) EXPECT_EQ(CC::distance(c.a, c.b), c.d);
}

TEST(CaptureCheck, AThumbnailIs48By27GreysOfThePicture) {
  for (auto [w, h] : {std::pair{96, 54}, {3840, 2160}, {50, 27}, {7, 3}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto t = CC::thumbnail(halves(0, 200, w, h));
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 1296u);
    // Columns wholly in one half take its grey.
    for (int y = 0; y < 27; ++y) {
      EXPECT_EQ((*t)[size_t(y) * 48], 0);
      EXPECT_EQ((*t)[size_t(y) * 48 + 47], 200);
    }
  }
  // Colour reaches grey by its brightness.
  auto b = PixelBuffer::make(48, 27);
  for (int32_t y = 0; y < 27; ++y)
    for (int32_t x = 0; x < 48; ++x) std::memcpy(b->row(y) + 4 * x, "\x00\x00\xff\xff", 4);  // red
  EXPECT_EQ(CC::thumbnail(b)->front(), 77);
  EXPECT_FALSE(CC::thumbnail(nullptr));
}

TEST(CaptureCheck, AnotherDisplayIsNamedOnlyAboveTheOwnAndBelowTheOtherThreshold) {
  // The frame's halves are 100 and 101; each picture's halves lie given steps away.
  struct Case {
    const char* name;
    uint8_t ownLeft, ownRight;      // steps below the frame
    uint8_t otherLeft, otherRight;  // steps above it
    double own, other;
    bool named;
  };
  const Case cases[] = {
      {"own exactly 22", 22, 22, 3, 3, 22, 3, false},
      {"own 22.5, other 6.5", 22, 23, 6, 7, 22.5, 6.5, true},
      {"other exactly 7", 30, 30, 7, 7, 30, 7, false},
      {"own 23, other 0", 23, 23, 0, 0, 23, 0, true},
      {"like its own display", 1, 1, 0, 0, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestPictures p;
    p.images[1] = halves(uint8_t(100 - c.ownLeft), uint8_t(101 - c.ownRight));
    p.images[2] = halves(uint8_t(100 + c.otherLeft), uint8_t(101 + c.otherRight));
    p.active = {1, 2};
    auto r = CC::check(p, halves(100, 101), 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (CC::Result{c.named ? std::optional<DisplayID>(2) : std::nullopt, c.own, c.other}));
  }
}

TEST(CaptureCheck, TheFirstListedOfEquallyCloseDisplaysIsNamed) {
  TestPictures p;
  p.images = {{1, halves(0, 0)}, {2, halves(100, 100)}, {3, halves(90, 90)}, {4, halves(90, 90)}, {5, halves(95, 95)}};
  p.active = {2, 4, 1, 3, 5};
  auto r = CC::check(p, halves(92, 92), 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (CC::Result{4, 92, 2}));
  EXPECT_EQ(p.lookups, 1 + 4) << "looked up again for every other display";
}

TEST(CaptureCheck, WithoutAnotherDisplayToCompareTheOtherDistanceIsMinusOne) {
  struct Case {
    const char* name;
    std::vector<DisplayID> active;
  };
  const Case cases[] = {{"only the expected display", {1}},
                        {"no active display", {}},
                        {"others without a picture", {7, 1, 8}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestPictures p;
    p.images[1] = halves(60, 60);
    p.active = c.active;
    EXPECT_EQ(CC::check(p, halves(20, 20), 1), (CC::Result{std::nullopt, 40, -1}));
  }
}

TEST(CaptureCheck, NoResultWhenTheCheckCannotBeMade) {
  TestPictures p;
  p.images = {{1, halves(60, 60)}, {2, halves(20, 20)}};
  p.active = {1, 2};
  EXPECT_FALSE(CC::check(p, nullptr, 1)) << "no frame";
  EXPECT_FALSE(CC::check(p, halves(20, 20), 3)) << "no picture of the expected display";
  p.present = false;
  EXPECT_FALSE(CC::check(p, halves(20, 20), 1)) << "no picture function";
}

TEST(CaptureCheck, AFrameOfOneSimulatedDisplayIsToldFromTheOthers) {
  ManualTime time;
  auto mac = SimMac::make();
  const DisplayID first = mac->with([](SimState& s) { return s.displays.main; });
  const DisplayID second = mac->person().plugIn({{2560, 1440}, "Studio", std::nullopt});
  const DisplayID third = mac->person().plugIn({{1280, 1024}, "Side", std::nullopt});
  mac->with([&](SimState& s) {
    s.capture.pictures[second].windows = {{{{200, 200}, {900, 600}}, simColour(255, 255, 255), "NOTES"}};
    s.capture.pictures[second].motion = true;
  });
  auto services = mac->services();
  auto work = DispatchQueue::makeSerial("work");
  auto capture = ScreenCapture::make(services.screenCapture, work);
  PixelBufferRef last;
  capture->setOnFrame([&](PixelBufferRef b, uint64_t) { last = std::move(b); });
  capture->start(second, 1280, 720, 30, [](std::optional<CaptureError>) {});
  time.advance(1s);
  ASSERT_TRUE(last);

  auto own = CC::check(*services.displayPictures, last, second);
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->wrong);
  EXPECT_LT(own->own, 7);
  EXPECT_GT(own->other, 22);

  for (DisplayID expected : {first, third}) {
    auto mixedUp = CC::check(*services.displayPictures, last, expected);
    ASSERT_TRUE(mixedUp);
    EXPECT_EQ(mixedUp->wrong, second) << "the frame shows another display than " << expected;
  }

  mac->with([](SimState& s) { s.capture.imageFunctionPresent = false; });
  EXPECT_FALSE(CC::check(*services.displayPictures, last, second));
  capture->stop();
}

}  // namespace
