// The window rescue on the simulated Mac: which windows count as unreachable, where the
// moved ones land, what is never moved, and what makes a run do nothing.
#include "DisplayScene.hpp"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

using Lines = std::vector<std::string>;

// The cases sit on either side of each limit. A strip 28 points high at y = -19 shows 9 points,
// one too few, while at y = -18 it shows 10 and passes. At x = 1840 a window 320 wide shows
// exactly 80 points, which is also a quarter of it; at x = 1841 it shows 79.
TEST(WindowRescue, ReachableNeedsAQuarterVisibleAndEightyPointsOfTitleStrip) {
  const std::vector<Rect> one = {{{0, 0}, {1920, 1080}}};
  // The second display is 56 points shorter than the first, so below y = 1024 there is a strip
  // beside the main display that belongs to neither. A title from x = 1880 to 1980 has 40 points
  // on one display and 60 on the other, so the widths have to be added up to reach 80.
  const std::vector<Rect> two = {{{0, 0}, {1920, 1080}}, {{1920, 0}, {1280, 1024}}};
  struct Case {
    const char* what;
    Rect window;
    const std::vector<Rect>* displays;
    bool unreachable;
  } cases[] = {
      {"wholly on", {{100, 100}, {800, 600}}, &one, false},
      {"wholly off, where a display was", {{2000, 100}, {800, 600}}, &one, true},
      {"title strip 9 points high on screen, body mostly visible", {{100, -19}, {800, 600}}, &one, true},
      {"title strip 10 points high on screen", {{100, -18}, {800, 600}}, &one, false},
      {"80 points of title, a quarter visible", {{1840, 100}, {320, 400}}, &one, false},
      {"79 points of title", {{1841, 100}, {320, 400}}, &one, true},
      {"a quarter visible but less", {{100, 1080 - 99}, {400, 400}}, &one, true},
      {"title across two displays", {{1880, 100}, {100, 400}}, &two, false},
      {"over the gap below the smaller display", {{2000, 1030}, {400, 400}}, &two, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WindowRescue::isUnreachable(c.window, *c.displays), c.unreachable);
  }
}

// The two displays cover x from 0 to 3200. A window at x = 2000 is therefore reachable until the
// second display goes, while one at x = 5000 is off both from the start. GoogleTest builds a new
// fixture for each test, so log and windows never carry over.
class Rescue : public ::testing::Test {
 protected:
  Rescue() : scene({monitor(1920, 1080, Point{0, 0}), monitor(1280, 1024, Point{1920, 0})}) {
    second = scene.displays().online[1].id;
  }
  uint32_t open(int32_t pid, Rect frame, std::string owner = "Notes", int64_t layer = 0) {
    SimWindow w;
    w.pid = pid;
    w.owner = std::move(owner);
    w.layer = layer;
    w.frame = frame;
    return scene.mac->person().openWindow(w);
  }
  // The result of find is dereferenced unchecked, so the number must come from open().
  Rect frameOf(uint32_t number) {
    return scene.mac->with([&](SimState& s) { return s.windows.find(number)->frame; });
  }
  template <class F>
  void window(uint32_t number, F change) {
    scene.mac->with([&](SimState& s) { change(*s.windows.find(number)); });
  }
  // Returns how many windows were moved; the reason given here reappears in parentheses in the log
  // line.
  int64_t run() { return WindowRescue::run(scene.rescueServices, "after display reconfiguration"); }

  DisplayScene scene;
  DisplayID second = 0;
};

TEST_F(Rescue, WindowsLeftOnARemovedDisplayCascadeOntoTheMainOne) {
  std::vector<uint32_t> windows;
  // Each window gets its own pid and owner, so the log and the timeouts can be told apart by
  // application.
  for (int i = 0; i < 9; ++i) windows.push_back(open(100 + i, {{2000.0 + 10 * i, 100.0 + 10 * i}, {600, 400}}, "App" + std::to_string(i)));
  const uint32_t stays = open(200, {{300, 300}, {600, 400}});
  scene.mac->person().unplug(second);
  EXPECT_EQ(frameOf(windows[0]).origin, (Point{2000, 100})) << "the Mac leaves them where they were";

  EXPECT_EQ(run(), 9);
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    // Each step goes 28 points right and down and wraps after eight: window 1 lands at 68,78,
    // window 7 at 236,246, and window 8 is back at 40,50.
    const double o = 28.0 * (i % 8);
    EXPECT_EQ(frameOf(windows[i]), (Rect{{40 + o, 50 + o}, {600, 400}}));
  }
  EXPECT_EQ(frameOf(windows[8]).origin, frameOf(windows[0]).origin) << "the ninth starts the cascade again";
  EXPECT_EQ(frameOf(stays).origin, (Point{300, 300}));
  EXPECT_EQ(scene.log.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
  // the line stays free.
  EXPECT_EQ(scene.log[0].rfind("Moved 9 unreachable windows to the primary display (after display reconfiguration): "
                               "App0 (2000,100 \u2192 40,50); App1 (2010,110 \u2192 68,78); ", 0), 0u)
      << scene.log[0];
  // Keyed by pid: 100 owned a stranded window, 200 only the one that stayed reachable.
  auto timeouts = scene.mac->with([](SimState& s) { return s.windows.messagingTimeouts; });
  EXPECT_EQ(timeouts.at(100), 0.6);
  EXPECT_FALSE(timeouts.contains(200)) << "only applications with an unreachable window are asked";
  EXPECT_EQ(run(), 0) << "nothing left to rescue";
}

TEST_F(Rescue, LargeWindowsShrinkToFitTheMainDisplay) {
  const uint32_t first = open(100, {{2000.5, -300.7}, {2400, 1500}}, "Big");
  // About 400 points of its title are on screen, but only some 12 percent of its area (400 x 1080
  // of 2400 x 1500), so it fails on the quarter alone. The local name hides the fixture's display
  // id.
  const uint32_t second = open(101, {{-1999.9, 0}, {2400, 1500}}, "Bigger");
  const uint32_t third = open(102, {{5000, 0}, {1900, 1000}}, "Wide");
  EXPECT_EQ(run(), 3);
  // 80 and 90 points smaller than the main display; down the cascade until 10 points from
  // its right and bottom edges.
  EXPECT_EQ(frameOf(first), (Rect{{40, 50}, {1840, 990}}));
  EXPECT_EQ(frameOf(second), (Rect{{68, 78}, {1840, 990}}));
  // Two full steps would give 96,106. The limit is 1920 - 1840 - 10 = 70 across and 1080 - 990 -
  // 10 = 80 down.
  EXPECT_EQ(frameOf(third), (Rect{{70, 80}, {1840, 990}}));
  EXPECT_NE(scene.log.at(0).find("Big (2000,-300 \u2192 40,50); Bigger (-1999,0 \u2192 68,78); Wide (5000,0 \u2192 70,80)"),
            std::string::npos)
      << "coordinates truncated toward zero: " << scene.log.at(0);
}

TEST_F(Rescue, SomeWindowsAreNeverMoved) {
  // Off both displays, so each window below stays put for its own reason and not because it can be
  // reached.
  const Rect away{{5000, 100}, {600, 400}};
  const uint32_t own = open(scene.ownPid, away, "vxhost");
  const uint32_t menu = open(100, away, "Panel", 3);
  const uint32_t small = open(101, {{5000, 100}, {119, 400}});
  const uint32_t low = open(102, {{5000, 100}, {600, 79}});
  const uint32_t hidden = open(103, away);
  window(hidden, [](SimWindow& w) { w.onScreen = false; });
  EXPECT_EQ(run(), 0);
  for (uint32_t w : {own, menu, small, low, hidden}) EXPECT_EQ(frameOf(w).origin.x, 5000) << w;
  EXPECT_TRUE(scene.log.empty());
}

TEST_F(Rescue, ApplicationsAndWindowsThatRefuseAreSkipped) {
  const Rect away{{5000, 100}, {600, 400}};
  const uint32_t silent = open(100, away, "Silent");
  const uint32_t closed = open(101, away, "Closed");
  const uint32_t frameless = open(102, away, "Frameless");
  const uint32_t stuck = open(103, away, "Stuck");
  const uint32_t fixedSize = open(104, {{5000, 100}, {2400, 1500}}, "Fixed");
  scene.mac->with([](SimState& s) {
    // These two sets hold pids, so they affect whole applications; the refusals set further down
    // belong to single windows.
    s.windows.silentApps.insert(100);
    s.windows.appsRefusingWindows.insert(101);
  });
  window(frameless, [](SimWindow& w) { w.hidesFrame = true; });
  window(stuck, [](SimWindow& w) { w.refusesMove = true; });
  window(fixedSize, [](SimWindow& w) { w.refusesResize = true; });
  EXPECT_EQ(run(), 1) << "a refused size alone does not stop the move";
  // It was opened last yet takes the first place of the cascade, so windows that refuse use up no
  // step.
  EXPECT_EQ(frameOf(fixedSize), (Rect{{40, 50}, {2400, 1500}}));
  for (uint32_t w : {silent, closed, frameless, stuck}) EXPECT_EQ(frameOf(w).origin.x, 5000) << w;
  EXPECT_EQ(scene.log, (Lines{"Moved 1 unreachable windows to the primary display (after display reconfiguration): "
                              "Fixed (5000,100 \u2192 40,50)"}));
}

TEST_F(Rescue, TheLogLineNamesTwelveOfFifteen) {
  for (int i = 0; i < 15; ++i) open(100 + i, {{5000, 100}, {600, 400}}, "W" + std::to_string(i));
  EXPECT_EQ(run(), 15);
  ASSERT_EQ(scene.log.size(), 1u);
  const std::string& line = scene.log[0];
  EXPECT_EQ(line.rfind("Moved 15 unreachable windows", 0), 0u);
  // Twelve names joined by semicolons need eleven of them.
  EXPECT_EQ(std::count(line.begin(), line.end(), ';'), 11);
  EXPECT_NE(line.find("W11 ("), std::string::npos);
  EXPECT_EQ(line.find("W12 ("), std::string::npos);
}

TEST_F(Rescue, NothingHappensWithoutTrustWhileLockedOrWithoutAUsableList) {
  struct Case {
    const char* what;
    std::function<void(DisplayScene&)> arrange;
  } cases[] = {
      {"not trusted", [](DisplayScene& t) { t.mac->with([](SimState& s) { s.windows.trusted = false; }); }},
      {"screen locked", [](DisplayScene& t) { t.locked = true; }},
      {"no window list", [](DisplayScene& t) { t.mac->with([](SimState& s) { s.windows.injectedList = nlohmann::json(); }); }},
      {"a list of another shape",
       [](DisplayScene& t) {
         t.mac->with([](SimState& s) {
           // Besides a bare number and a string, each entry is wrong in one place: the layer is a
           // floating-point number, the pid is a string, or the bounds lack a height.
           s.windows.injectedList = nlohmann::json::array(
               {1, "x", {{"kCGWindowLayer", 0.0}, {"kCGWindowOwnerPID", 100}, {"kCGWindowBounds", {{"X", 5000}, {"Y", 0}, {"Width", 600}, {"Height", 400}}}},
                {{"kCGWindowLayer", 0}, {"kCGWindowOwnerPID", "100"}, {"kCGWindowBounds", {{"X", 5000}, {"Y", 0}, {"Width", 600}, {"Height", 400}}}},
                {{"kCGWindowLayer", 0}, {"kCGWindowOwnerPID", 100}, {"kCGWindowBounds", {{"X", 5000}, {"Y", 0}, {"Width", 600}}}}});
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t w = open(100, {{5000, 100}, {600, 400}});
    // The same scene serves all the cases, so whatever is arranged here has to be undone at the
    // end of the pass, or the next case would do nothing for the wrong reason.
    c.arrange(scene);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(frameOf(w).origin.x, 5000);
    scene.locked = false;
    scene.mac->with([](SimState& s) {
      s.windows.trusted = true;
      // Resetting removes the injected list altogether, which differs from the null JSON value
      // that stands for a missing list above.
      s.windows.injectedList.reset();
    });
  }
  // One window was left behind by each of the four cases.
  EXPECT_EQ(run(), 4) << "and once all is well again, they are rescued";
}

// A window whose owner name is missing is named "?"; a virtual display arrangement leaves
// the physical monitor mirroring, so windows on it are rescued onto the main display.
TEST_F(Rescue, AMonitorThatMirrorsIsNoPlaceForWindows) {
  // This lies on the second monitor and is reachable until the virtual display is connected.
  const uint32_t w = open(100, {{2100, 200}, {600, 400}});
  window(w, [](SimWindow& x) { x.owner.reset(); });
  auto id = scene.connect(0, "v", 1280, 800);
  ASSERT_TRUE(id);
  // run() is not called here: the rescue follows from the display change once simulated time has
  // passed, and its result is read from scene.rescued.
  scene.time.advance(6s);
  ASSERT_GE(scene.rescued.size(), 1u);
  EXPECT_EQ(scene.rescued[0].moved, 1);
  // The size is kept because 600 x 400 fits within 1280 - 80 by 800 - 90.
  EXPECT_EQ(frameOf(w), (Rect{{40, 50}, {600, 400}}));
  EXPECT_EQ(scene.services.displays->mainDisplay(), *id);
  EXPECT_EQ(scene.logged("Moved 1 unreachable windows"),
            (Lines{"Moved 1 unreachable windows to the primary display (after display reconfiguration): ? (2100,200 \u2192 40,50)"}));
}

}  // namespace
