// The display layout on the simulated Mac and manual time: where the virtual displays go,
// which becomes main, which physical monitor mirrors which, how the arrangement is put back,
// the retries, the save request, and no takeover.
#include "DisplayScene.hpp"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

using Lines = std::vector<std::string>;
using Origins = std::vector<Point>;

TEST(DisplayLayout, VirtualDisplaysGoWhereTheirViewersAskedAndTheOneAtTheOriginIsMain) {
  struct Session {
    int desktop;
    int64_t w, h;
    std::optional<LayoutPlacement> placement = std::nullopt;
    bool isMain = false;
  };
  struct Case {
    const char* what;
    std::vector<Session> sessions;
    Origins origins;  // of each session's display, in the order given
    size_t mainIndex;
  } cases[] = {
      {"one display, wherever it was placed", {{0, 1280, 800, LayoutPlacement{500, -300}}}, {{0, 0}}, 0},
      {"both placed, the second main",
       {{0, 1280, 800, LayoutPlacement{100, 0}}, {1, 1512, 982, LayoutPlacement{-1512, 0}, true}},
       {{1612, 0}, {0, 0}},
       1},
      {"both placed, none main: the lower index",
       {{3, 1280, 800, LayoutPlacement{0, 900}}, {5, 1512, 982, LayoutPlacement{1280, 0}}},
       {{0, 0}, {1280, -900}},
       0},
      {"only one placed: left to right",
       {{4, 1512, 982, std::nullopt}, {2, 1280, 800, LayoutPlacement{-500, 0}, true}},
       {{1280, 0}, {0, 0}},
       1},
      {"none placed: left to right", {{0, 1280, 800}, {1, 1024, 768}, {2, 800, 600}}, {{0, 0}, {1280, 0}, {2304, 0}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DisplayScene scene({monitor(1920, 1080, Point{0, 0}), monitor(2560, 1440)});
    std::vector<DisplayID> ids;
    for (const auto& s : c.sessions)
      ids.push_back(*scene.connect(s.desktop, "viewer " + std::to_string(s.desktop), s.w, s.h, false, s.placement, s.isMain));
    Origins origins;
    for (DisplayID id : ids) origins.push_back(scene.boundsOf(id).origin);
    EXPECT_EQ(origins, c.origins);
    EXPECT_EQ(scene.services.displays->mainDisplay(), ids[c.mainIndex]);
    auto active = scene.services.displays->activeDisplays(16);
    EXPECT_EQ(active.size(), ids.size()) << "the physical monitors mirror and leave the active list";
  }
}

TEST(DisplayLayout, PhysicalMonitorsMirrorTheDesktopsFromTheLeft) {
  // Listed A, B, C, but B lies left of A: B mirrors the lower desktop, A and C the higher.
  DisplayScene scene({monitor(1920, 1080, Point{0, 0}), monitor(1920, 1080, Point{-1920, 0}),
                      monitor(1280, 1024, Point{1920, 0}), monitor(1024, 768, Point{3200, 0}, 0x5658),
                      monitor(1024, 768, Point{4224, 0}, 0x6161706C)});
  const auto before = scene.displays().online;
  const DisplayID a = before[0].id, b = before[1].id, c = before[2].id, ours = before[3].id, other = before[4].id;
  auto one = *scene.connect(0, "one", 1280, 800);
  auto two = *scene.connect(1, "two", 1512, 982);
  EXPECT_EQ(scene.mirrorOf(b), one);
  EXPECT_EQ(scene.mirrorOf(a), two);
  EXPECT_EQ(scene.mirrorOf(c), two);
  EXPECT_EQ(scene.mirrorOf(ours), 0u) << "never taken for a physical monitor";
  EXPECT_EQ(scene.mirrorOf(other), 0u);
  EXPECT_EQ(scene.layout->savedPhysical(),
            (std::vector<SavedMonitor>{{b, before[1].bounds}, {a, before[0].bounds}, {c, before[2].bounds}}));
  EXPECT_EQ(scene.logged("Displays: ").back(), "Displays: 2 remote desktops [1, 2], 3 mirrored physical monitors");

  // Unplugged after the takeover: skipped when mirroring, still saved, and addressed when
  // the arrangement is put back.
  scene.mac->person().unplug(c);
  EXPECT_TRUE(scene.layout->applyLayout());
  EXPECT_EQ(scene.logged("Displays: ").back(), "Displays: 2 remote desktops [1, 2], 2 mirrored physical monitors");
  EXPECT_EQ(scene.layout->savedPhysical().size(), 3u);
  scene.end(0);
  scene.end(1);
  scene.time.advance(2s);
  auto restores = scene.completed();
  ASSERT_GE(restores.size(), 2u);
  const auto& unmirror = restores[restores.size() - 2].steps;
  const auto& origins = restores.back().steps;
  using K = SimConfigStep::Kind;
  EXPECT_EQ(unmirror, (std::vector<SimConfigStep>{{K::mirror, b, 0, 0, 0}, {K::mirror, a, 0, 0, 0},
                                                   {K::mirror, c, 0, 0, 0, DisplayError::illegalArgument}}));
  EXPECT_EQ(origins, (std::vector<SimConfigStep>{{K::origin, b, -1920, 0}, {K::origin, a, 0, 0},
                                                  {K::origin, c, 1920, 0, 0, DisplayError::illegalArgument}}));
  EXPECT_EQ(scene.logged("Physical monitors restored"), (Lines{"Physical monitors restored (ok)"}));
  auto after = scene.displays();
  EXPECT_TRUE(after.mirroring().empty());
  EXPECT_EQ(after.main, a);
  for (const auto& m : before)
    if (m.id != c) {
      EXPECT_EQ(scene.boundsOf(m.id), m.bounds) << m.id;
    }
}

TEST(DisplayLayout, ConfigurationsThatFailAreLoggedAndChangeNothing) {
  struct Case {
    const char* what;
    std::optional<int32_t> begin, complete;
    Lines logged;
  } cases[] = {
      {"begin refused", 1000, std::nullopt, {"Could not begin a display configuration"}},
      {"complete refused", std::nullopt, 1004, {"Could not apply display layout (1004)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DisplayScene scene({monitor(1920, 1080, Point{0, 0})});
    const auto before = scene.displays().online;
    scene.mac->with([&](SimState& s) {
      s.displays.beginError = c.begin;
      s.displays.completeError = c.complete;
    });
    auto id = HostAppDisplays::ensureDisplay(scene.slots, *scene.services.displays, 0, 1280, 800, false, "v");
    scene.clearLog();
    EXPECT_FALSE(scene.layout->applyLayout());
    EXPECT_EQ(scene.log, c.logged);
    EXPECT_EQ(scene.mirrorOf(before[0].id), 0u);
    EXPECT_EQ(scene.services.displays->mainDisplay(), before[0].id);
    EXPECT_NE(scene.boundsOf(*id).origin, (Point{0, 0}));
    EXPECT_EQ(scene.layout->savedPhysical().size(), 1u) << "saved even though the configuration failed";
    EXPECT_EQ(scene.displays().openTransactions, 0);

    // Restoring goes on without the log line when it cannot begin; the list is dropped.
    scene.slots.displays.clear();
    scene.clearLog();
    EXPECT_TRUE(scene.layout->applyLayout());
    EXPECT_EQ(scene.log, c.begin ? Lines{} : Lines{"Physical monitors restored (code 1004)"});
    EXPECT_TRUE(scene.layout->savedPhysical().empty());
    EXPECT_FALSE(scene.layout->restorePhysical());
  }
}

TEST(DisplayLayout, WaitsForNewDisplaysToComeOnline) {
  struct Case {
    int unlistedReads;
    double waited;
    size_t mirrored;
  } cases[] = {{0, 0.0, 1}, {4, 0.4, 1}, {40, 2.4, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unlistedReads);
    DisplayScene scene({monitor(1920, 1080, Point{0, 0})});
    scene.mac->with([&](SimState& s) { s.displays.unlistedReadsOfNew = c.unlistedReads; });
    HostAppDisplays::ensureDisplay(scene.slots, *scene.services.displays, 0, 1280, 800, false, "v");
    const double start = scene.seconds();
    EXPECT_TRUE(scene.layout->applyLayout());
    EXPECT_DOUBLE_EQ(scene.seconds() - start, c.waited);
  }
}

TEST(DisplayLayout, RetriesFiveTimesAtMostAndStopsOnSuccess) {
  struct Case {
    const char* what;
    int failingBegins;  // -1: all
    std::vector<double> failedAt;
    size_t changes;  // layout changes recorded by the retries
  } cases[] = {
      {"never applies", -1, {0.6, 1.4, 2.2, 3.0, 3.8}, 0},
      {"applies at the third attempt", 2, {0.6, 1.4}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DisplayScene scene({monitor(1920, 1080, Point{0, 0})});
    HostAppDisplays::ensureDisplay(scene.slots, *scene.services.displays, 0, 1280, 800, false, "v");
    scene.mac->with([](SimState& s) { s.displays.beginError = 1000; });
    int begins = 0;
    scene.clearLog();
    scene.layout->scheduleLayout(0);
    scene.layout->scheduleLayout(0);  // the second replaces the first
    while (scene.time.nextDeadline() && scene.seconds() < 10) {
      scene.time.advanceTo(*scene.time.nextDeadline());
      begins = int(scene.logged("Could not begin").size());
      if (c.failingBegins >= 0 && begins >= c.failingBegins)
        scene.mac->with([](SimState& s) { s.displays.beginError.reset(); });
    }
    EXPECT_EQ(scene.timesOf("Could not begin a display configuration"), c.failedAt);
    EXPECT_EQ(scene.logged("Displays: ").size(), c.changes);
    EXPECT_EQ(scene.rescued.size(), 2 * c.changes) << "each change is followed by two rescues";
  }
}

TEST(DisplayLayout, WithoutTakeoverNothingChangesAndTesseraIsNeverAsked) {
  DisplayScene scene({monitor(1920, 1080, Point{0, 0}), monitor(1280, 1024)}, {false, "screen"});
  const auto before = scene.displays().online;
  auto id = scene.connect(0, "v", 1280, 800);
  ASSERT_TRUE(id);
  scene.end(0);
  scene.time.advance(1300ms);
  EXPECT_TRUE(scene.slots.displays.empty());
  scene.time.advance(30s);
  auto d = scene.displays();
  EXPECT_EQ(d.online, before);
  EXPECT_TRUE(d.transactions.empty());
  EXPECT_TRUE(scene.mac->with([](SimState& s) { return s.windows.notifications; }).empty());
  EXPECT_TRUE(scene.logged("Displays:").empty());
  EXPECT_EQ(scene.time.pendingCount(), 0u) << "the five retries ran out";

  DisplayScene window({monitor(1920, 1080, Point{0, 0})}, {true, "window"});
  window.connect(0, "v", 1280, 800);
  EXPECT_TRUE(window.displays().transactions.empty()) << "only a screen source takes over";
}

TEST(DisplayLayout, TesseraIsAskedToSaveAtMostOnceInThreeSeconds) {
  DisplayScene scene;
  scene.layout->askTesseraToSave();  // no virtual display yet
  scene.connect(0, "a", 1280, 800);
  scene.connect(1, "b", 1280, 800);
  scene.connect(2, "c", 1280, 800);
  scene.end(0);
  scene.time.advance(2999ms);
  scene.end(1);  // within 3 s of the first
  scene.time.advance(1ms);
  scene.end(2);  // exactly 3 s later: still not more than 3 s
  scene.time.advance(1ms);
  scene.layout->askTesseraToSave();
  auto posted = scene.mac->with([](SimState& s) { return s.windows.notifications; });
  EXPECT_EQ(posted, (std::vector<SimNotification>{{"tessera.Tessera.save", std::nullopt, std::nullopt, true},
                                                  {"tessera.Tessera.save", std::nullopt, std::nullopt, true}}));
  EXPECT_EQ(scene.timesOf("Asking Tessera to save window positions before releasing virtual displays"),
            (std::vector<double>{0.0, 3.001}));
}

TEST(DisplayLayout, EveryChangeIsFollowedByTwoRescuesThatCannotBeCancelled) {
  DisplayScene scene;
  scene.layout->rescueOnSpaceChange();
  scene.time.advance(1s);
  EXPECT_TRUE(scene.rescued.empty()) << "before the first change a desktop switch rescues nothing";
  const double start = scene.seconds();
  scene.layout->layoutChanged();
  scene.time.advance(20s);
  ASSERT_EQ(scene.rescued.size(), 2u);
  EXPECT_EQ(scene.rescued[0].reason, "after display reconfiguration");
  EXPECT_DOUBLE_EQ(double(scene.rescued[0].atNs - ManualTime::kStartNs) / 1e9 - start, 6.0);
  EXPECT_DOUBLE_EQ(double(scene.rescued[1].atNs - ManualTime::kStartNs) / 1e9 - start, 14.0);

  struct Case {
    Nanos since;
    bool rescues;
  } cases[] = {{29min, true}, {31min, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since.count());
    DisplayScene s;
    s.layout->layoutChanged();
    s.time.advance(c.since);
    s.rescued.clear();
    const uint64_t at = s.time.nowNs();
    s.layout->rescueOnSpaceChange();
    s.time.advance(10s);
    ASSERT_EQ(s.rescued.size(), c.rescues ? 1u : 0u);
    if (c.rescues) {
      EXPECT_EQ(s.rescued[0].reason, "after switching desktops");
      EXPECT_EQ(s.rescued[0].atNs - at, uint64_t(Nanos(700ms).count()));
    }
  }
}

}  // namespace
