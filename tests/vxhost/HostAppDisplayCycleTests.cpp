// The virtual displays, their layout and the window rescue as the controller drives them:
// viewers take their slots, their negotiations ask the controller for displays, and the
// registry's ends of sessions and the termination signal give the Mac back.
#include "support/HostHarness.hpp"

#include "DisplayScene.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace vx;
using namespace vx::test;

namespace {

// Listed A, B, C with B left of A: B mirrors the lower desktop, A and C the higher.
std::vector<SimMonitor> threeMonitors() {
  return {monitor(1920, 1080, Point{0, 0}), monitor(1920, 1080, Point{-1920, 0}), monitor(1280, 1024, Point{1920, 0})};
}

class HostDisplayCycle : public ::testing::Test {
 protected:
  HostDisplayCycle() : h({"vxhost", "--port", "47801"}, threeMonitors()) {
    h.menu.credentials = {a, b};
    h.launch();
    before = displays().online;
  }

  std::shared_ptr<ViewerEnd> viewer(const SessionCredential& c, int64_t desktop, LayoutPlacement placement,
                                    bool isMain) {
    Hello hello = HostHarness::helloFor(c, desktop);
    hello.originX = placement.x;
    hello.originY = placement.y;
    hello.isMain = isMain;
    auto end = h.connect(c, hello);
    EXPECT_TRUE(h.app->sessions.contains(desktop));
    return end;
  }
  // What the session's negotiation does with the display it is given.
  DisplayID negotiate(int64_t desktop, int64_t w, int64_t hgt, const std::string& client) {
    auto id = h.app->ensureDisplay(desktop, w, hgt, false, client);
    EXPECT_TRUE(id);
    if (!id) return 0;
    h.app->applyLayout();
    h.app->layoutChanged();
    h.app->scheduleLayout(0);
    return *id;
  }
  // Two desktops: 1 of 1280 x 800 asking for (100, 0), 2 of 1512 x 982 asking for
  // (-1512, 0) and to be main.
  void takeOver() {
    va = viewer(a, 0, {100, 0}, false);
    vb = viewer(b, 1, {-1512, 0}, true);
    one = negotiate(0, 1280, 800, "one");
    two = negotiate(1, 1512, 982, "two");
  }

  SimDisplaysState displays() const {
    return h.mac->with([](SimState& s) { return s.displays; });
  }
  Rect boundsOf(DisplayID id) const { return h.environment.services.displays->bounds(id); }
  DisplayID mirrorOf(DisplayID id) const { return h.environment.services.displays->mirrorsDisplay(id); }
  Rect frameOf(uint32_t window) const {
    return h.mac->with([&](SimState& s) { return s.windows.find(window)->frame; });
  }
  std::vector<std::string> logged(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : h.logs)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // The Mac as it was before the first viewer: no virtual display, nothing mirrored, the
  // monitors where they stood and the first of them main.
  void expectGivenBack() const {
    auto now = displays();
    EXPECT_TRUE(now.virtualDisplays.empty());
    EXPECT_TRUE(std::none_of(now.online.begin(), now.online.end(), [](const SimDisplay& d) { return d.isVirtual; }));
    EXPECT_TRUE(now.mirroring().empty());
    EXPECT_EQ(now.main, before[0].id);
    ASSERT_EQ(saved.size(), 3u);
    for (const auto& m : saved) EXPECT_EQ(boundsOf(m.id), m.bounds) << m.id;
    for (const auto& m : before) EXPECT_EQ(boundsOf(m.id), m.bounds) << m.id;
    EXPECT_TRUE(h.app->slots.displays.empty());
    EXPECT_TRUE(h.app->layout->savedPhysical().empty());
  }

  const SessionCredential a = HostHarness::pairing(1), b = HostHarness::pairing(2);
  HostHarness h;
  std::vector<SimDisplay> before;
  std::vector<SavedMonitor> saved;
  std::shared_ptr<ViewerEnd> va, vb;
  DisplayID one = 0, two = 0;
};

TEST_F(HostDisplayCycle, TwoDesktopsTakeOverTheMonitorsAWindowIsRescuedAndTheLastReleaseGivesTheMacBack) {
  const DisplayID ma = before[0].id, mb = before[1].id, mc = before[2].id;
  takeOver();
  ASSERT_NE(one, two);
  EXPECT_EQ(displays().virtualDisplays.size(), 2u);
  EXPECT_EQ(boundsOf(two), (Rect{{0, 0}, {1512, 982}}));
  EXPECT_EQ(boundsOf(one), (Rect{{1612, 0}, {1280, 800}})) << "placed as its viewer asked, beside the main one";
  EXPECT_EQ(displays().main, two);
  EXPECT_EQ(mirrorOf(mb), one);
  EXPECT_EQ(mirrorOf(ma), two);
  EXPECT_EQ(mirrorOf(mc), two);
  EXPECT_EQ(logged("Displays: ").back(), "Displays: 2 remote desktops [1, 2], 3 mirrored physical monitors");
  saved = h.app->layout->savedPhysical();
  EXPECT_EQ(saved, (std::vector<SavedMonitor>{{mb, before[1].bounds}, {ma, before[0].bounds}, {mc, before[2].bounds}}));

  // A window on desktop 1's display stays put while that display is there.
  SimWindow w;
  w.pid = 700;
  w.owner = "Notes";
  w.frame = {{1700, 100}, {600, 400}};
  const uint32_t window = h.mac->person().openWindow(w);
  h.time.advance(20s);
  EXPECT_EQ(frameOf(window).origin, (Point{1700, 100}));
  EXPECT_TRUE(logged("Moved ").empty());

  // Viewer 1 leaves by its own choice: its display goes 1.3 s later, and the next rescue
  // brings the window onto the main display.
  va->conn->send(Msg::disconnect, {});
  h.time.runUntilIdle();
  EXPECT_TRUE(h.logged("Asking Tessera to save window positions before releasing virtual displays"));
  h.time.advance(1299ms);
  EXPECT_EQ(displays().virtualDisplays.size(), 2u);
  h.time.advance(1ms);
  EXPECT_EQ(displays().virtualDisplays.size(), 1u);
  EXPECT_TRUE(h.logged("Removed virtual display 1"));
  EXPECT_EQ(logged("Displays: ").back(), "Displays: 1 remote desktops [2], 3 mirrored physical monitors");
  h.time.advance(6s);
  EXPECT_EQ(frameOf(window), (Rect{{40, 50}, {600, 400}}));
  EXPECT_EQ(logged("Moved "), (std::vector<std::string>{"Moved 1 unreachable windows to the primary display (after "
                                                        "display reconfiguration): Notes (1700,100 \u2192 40,50)"}));

  // The last viewer's connection drops: 6 s later nothing of the takeover is left.
  h.net->links().back()->reset();
  h.time.runUntilIdle();
  ASSERT_TRUE(h.app->sessions.empty());
  h.time.advance(5999ms);
  EXPECT_EQ(displays().virtualDisplays.size(), 1u);
  h.time.advance(1ms);
  EXPECT_TRUE(h.logged("Removed virtual display 2"));
  EXPECT_EQ(logged("Physical monitors restored"), (std::vector<std::string>{"Physical monitors restored (ok)"}));
  expectGivenBack();
  EXPECT_TRUE(h.exits.empty());
}

TEST_F(HostDisplayCycle, AViewerBackBeforeTheReleaseKeepsItsDisplay) {
  takeOver();
  h.net->links().front()->reset();
  h.time.runUntilIdle();
  h.time.advance(5s);
  va = viewer(a, 0, {100, 0}, false);
  EXPECT_EQ(negotiate(0, 1280, 800, "one"), one);
  EXPECT_EQ(logged("Reusing virtual display 1: ").size(), 1u);
  h.time.advance(10s);
  EXPECT_EQ(displays().virtualDisplays.size(), 2u) << "the cancelled release never runs";
  EXPECT_FALSE(h.logged("Removed virtual display 1"));
}

TEST_F(HostDisplayCycle, TheTerminationSignalInTheMiddleRemovesTheDisplaysAndGivesTheMonitorsBack) {
  takeOver();
  saved = h.app->layout->savedPhysical();
  h.time.advance(1s);
  // While the host's source lives, the signal goes to it and not to this process.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  for (int i = 0; i < 10'000 && h.exits.empty(); ++i) {
    h.time.runUntilIdle();
    if (h.exits.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(h.exits, std::vector<int>{0});
  EXPECT_TRUE(h.logged("Host received termination signal. Restoring displays before exit"));
  EXPECT_EQ(logged("Physical monitors restored"), (std::vector<std::string>{"Physical monitors restored (ok)"}));
  expectGivenBack();
}

}  // namespace
