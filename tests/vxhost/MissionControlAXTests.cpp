// Mission Control automation on the simulated Mac and manual time: the poll, the pauses, the
// tolerant search, the dump and the bars.
#include "vxhost/MissionControlAX.hpp"

#include "vxhost/ScreenLock.hpp"

#include "support/SimHostFixture.hpp"

#include <optional>

using namespace vx;
using namespace std::chrono_literals;

namespace {

class MissionControlAXTest : public SimHostFixture {
 protected:
  MissionControlAXTest() {
    mac->with([](SimState& s) { s.desktops.set(s.displays.main, {{1, "", 0}, {2, "B", 0}, {3, "C", 0}}); });
    ax = {services.accessibility, services.eventPosting, services.displays, [] { return ScreenLock::isLocked(); }};
  }

  struct Outcome {
    std::optional<bool> result;
    uint64_t atNs = 0;
  };
  std::function<void(bool)> record(Outcome& o) {
    return [&o](bool r) {
      EXPECT_FALSE(o.result) << "done once";
      o.result = r;
      o.atNs = Dispatch::nowNs();
    };
  }
  size_t count() const {
    return mac->with([](SimState& s) { return s.desktops.of(s.displays.main)->spaces.size(); });
  }
  bool open() const {
    return mac->with([](SimState& s) { return s.missionControl.open; });
  }
  size_t opened() const {
    return mac->with([](SimState& s) { return s.input.opened.size(); });
  }
  void openNow() {
    mac->person().toggleMissionControl();
    time.advance(mac->with([](SimState& s) { return s.missionControl.appearDelay; }));
  }
  AXElementRef root() {
    auto& a = *services.accessibility;
    auto r = a.copyAttributeValue(a.applicationElement(SimMissionControlState::dockPID), AXAttribute::children);
    return std::get<std::vector<AXElementRef>>(r.value).back();
  }

  MissionControlServices ax;
  std::function<bool()> yes = [] { return true; };
};

TEST_F(MissionControlAXTest, AlreadyOpenPressesAtOnceAndStaysOpen) {
  openNow();
  Outcome o;
  MissionControlAX::addDesktop(ax, yes, record(o));
  EXPECT_EQ(o.result, true) << "without waiting";
  EXPECT_EQ(count(), 4u);
  EXPECT_TRUE(open());
  EXPECT_EQ(opened(), 0u);
  EXPECT_EQ(loggedStartingWith("Mission Control add button pressed"),
            std::vector<std::string>{"Mission Control add button pressed (success)"});
}

TEST_F(MissionControlAXTest, OpensPollsActsAndClosesOnTime) {
  struct Case {
    const char* name;
    Nanos appears;  // after opening; zero: never
    bool result;
    Nanos doneAfter;
  };
  const Case cases[] = {
      {"shows at the third tick", 300ms, true, 300ms + 350ms + 450ms},
      {"shows between ticks", 250ms, true, 300ms + 350ms + 450ms},
      {"shows at the 24th tick", 2400ms, true, 2400ms + 350ms + 450ms},
      {"never shows: the 25th tick gives up", 0ms, false, 2500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mac->with([&](SimState& s) {
      s.desktops.set(s.displays.main, {{1, "", 0}});
      s.missionControl.open = false;
      s.missionControl.appearDelay = c.appears;
      s.missionControl.neverAppears = c.appears == 0ms;
    });
    logged.clear();
    const uint64_t start = time.nowNs();
    Outcome o;
    MissionControlAX::addDesktop(ax, yes, record(o));
    EXPECT_TRUE(open()) << "opened at once";
    time.advance(c.doneAfter - 1ns);
    EXPECT_FALSE(o.result);
    time.advance(1ns);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.atNs - start, static_cast<uint64_t>(c.doneAfter.count()));
    EXPECT_EQ(count(), c.result ? 2u : 1u);
    if (c.result) {
      EXPECT_FALSE(open()) << "closed again";
    } else {
      EXPECT_TRUE(open()) << "left to appear later";
      EXPECT_EQ(logged, std::vector<std::string>{"Desktops: add: Mission Control did not open"});
    }
    time.advance(10s);
    EXPECT_EQ(time.pendingCount(), 0u) << "no poll left";
  }
}

TEST_F(MissionControlAXTest, PressesAtTheMomentOfActing) {
  mac->with([](SimState& s) { s.missionControl.appearDelay = 100ms; });
  Outcome o;
  MissionControlAX::addDesktop(ax, yes, record(o));
  time.advance(100ms + 350ms - 1ns);
  EXPECT_EQ(count(), 3u);
  time.advance(1ns);
  EXPECT_EQ(count(), 4u);
  time.advance(450ms);
  EXPECT_EQ(o.result, true);

  // A requester that lost its desktop meanwhile presses nothing and logs nothing.
  bool allowed = true;
  Outcome refused;
  logged.clear();
  MissionControlAX::removeDesktop(ax, 0, [&] { return allowed; }, record(refused));
  allowed = false;
  time.advance(2s);
  EXPECT_EQ(refused.result, false);
  EXPECT_EQ(count(), 4u);
  EXPECT_TRUE(logged.empty());
  EXPECT_FALSE(open());
}

TEST_F(MissionControlAXTest, RefusalsWithoutMissionControl) {
  Outcome untrusted, locked;
  mac->with([](SimState& s) { s.windows.trusted = false; });
  MissionControlAX::removeDesktop(ax, 0, yes, record(untrusted));
  EXPECT_EQ(untrusted.result, false);
  EXPECT_EQ(logged, std::vector<std::string>{"Desktops: remove requires Accessibility permission"});
  mac->with([](SimState& s) {
    s.windows.trusted = true;
    s.lockScreen.locked = true;
  });
  MissionControlAX::addDesktop(ax, yes, record(locked));
  EXPECT_EQ(locked.result, false);
  EXPECT_EQ(logged.size(), 1u) << "silently";
  EXPECT_EQ(opened(), 0u);
}

TEST_F(MissionControlAXTest, TheSearchToleratesDepthAndTheListHasNoFallback) {
  struct Case {
    const char* name;
    bool addOutsideDisplay;
    int nesting;
    bool adds;
    bool removes;
  };
  const Case cases[] = {
      {"as the Dock makes it", false, 0, true, true},
      {"add button beside the displays", true, 0, true, true},
      {"three groups deeper", false, 3, true, true},
      {"four groups deeper: beyond the search", false, 4, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mac->with([&](SimState& s) {
      s.desktops.set(s.displays.main, {{1, "", 0}, {2, "B", 0}, {3, "C", 0}});
      s.missionControl.open = false;
      s.missionControl.addOutsideDisplay = c.addOutsideDisplay;
      s.missionControl.nesting = c.nesting;
    });
    openNow();
    logged.clear();
    Outcome add, remove;
    MissionControlAX::addDesktop(ax, yes, record(add));
    MissionControlAX::removeDesktop(ax, 1, yes, record(remove));
    EXPECT_EQ(add.result, c.adds);
    EXPECT_EQ(remove.result, c.removes);
    EXPECT_EQ(count(), 3u + c.adds - c.removes);
    if (!c.adds) {
      ASSERT_EQ(logged.size(), 2u);
      EXPECT_EQ(logged[0].rfind("Could not find Mission Control\u2019s add button. AX hierarchy:\n"
                                "AXGroup id=\"mc\" Mission Control\n",
                                0),
                0u)
          << logged[0];
      EXPECT_EQ(logged[1].rfind("Could not find Mission Control\u2019s desktop list. AX hierarchy:\n", 0), 0u);
    } else {
      EXPECT_EQ(logged, (std::vector<std::string>{"Mission Control add button pressed (success)",
                                                  "Requested removal of desktop 2 (success)"}));
    }
  }
}

TEST_F(MissionControlAXTest, RemovalBeyondTheThumbnailsAndRefusedActions) {
  openNow();
  Outcome beyond, failed;
  MissionControlAX::removeDesktop(ax, 3, yes, record(beyond));
  EXPECT_EQ(beyond.result, false);
  EXPECT_TRUE(logged.empty()) << "nothing about a removal";
  mac->with([](SimState& s) { s.missionControl.actionError = AXError::failure; });
  MissionControlAX::removeDesktop(ax, 0, yes, record(failed));
  EXPECT_EQ(failed.result, false);
  EXPECT_EQ(logged, std::vector<std::string>{"Requested removal of desktop 1 (error -25200)"});
  EXPECT_EQ(count(), 3u);
}

TEST_F(MissionControlAXTest, TheDumpStopsAtSixtyLinesAndFourLevels) {
  mac->with([](SimState& s) {
    s.missionControl.windowsShown = 100;
    s.missionControl.nesting = 8;
  });
  openNow();
  auto wide = MissionControlAX::describe(*services.accessibility, root());
  EXPECT_EQ(wide.size(), 60u);
  EXPECT_EQ(wide[0], "AXGroup id=\"mc\" Mission Control");
  EXPECT_EQ(wide[1], "  AXGroup id=\"mc.display\" Display 1");
  EXPECT_EQ(wide[2], "    AXGroup id=\"mc.windows\" ");
  EXPECT_EQ(wide[3], "      AXButton id=\"\" Window 1");

  mac->with([](SimState& s) { s.missionControl.windowsShown = 0; });
  auto deep = MissionControlAX::describe(*services.accessibility, root());
  EXPECT_EQ(deep.size(), 6u) << "root, display, windows, then groups down to level 4";
  EXPECT_EQ(deep.back(), "        AXGroup id=\"\" ");
}

TEST_F(MissionControlAXTest, BarsOfTheShownDisplays) {
  SimMonitor monitor;
  monitor.size = {1280, 800};
  const DisplayID second = mac->person().plugIn(monitor);
  EXPECT_TRUE(MissionControlAX::barInfo(ax).empty()) << "closed, and not opened for it";
  EXPECT_EQ(opened(), 0u);
  mac->with([](SimState& s) { s.missionControl.sizelessThumbnail = 1; });
  openNow();
  const auto bars = MissionControlAX::barInfo(ax);
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0], (MissionControlAX::Bar{services.displays->mainDisplay(), {{{40, 16}, {192, 108}}, {{40 + 2 * 216, 16}, {192, 108}}}}))
      << "the sizeless second left out";
  EXPECT_EQ(bars[1], (MissionControlAX::Bar{second, {{{1920 + 40, 16}, {128, 80}}}}));
  mac->with([](SimState& s) { s.windows.trusted = false; });
  EXPECT_TRUE(MissionControlAX::barInfo(ax).empty());
}

}  // namespace
