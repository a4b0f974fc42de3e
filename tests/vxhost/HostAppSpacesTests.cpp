// The controller's desktops offered to viewers with real sessions over the memory transport,
// on manual time: the 2 s poll, and requests that act only while their session holds its
// slot.
#include "support/HostHarness.hpp"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

class HostAppSpacesTest : public ::testing::Test {
 protected:
  HostAppSpacesTest() {
    h.menu.credentials = {a};
    h.launch();
    // Without the layout's pause before the answer, a viewer's session starts while the
    // clock stands; the Mac's own display stays first.
    h.app->seams.applyLayout = [] { return false; };
    h.app->seams.scheduleLayout = [](int) {};
  }
  std::vector<SpacesState> spacesOf(const ViewerEnd& end) const {
    std::vector<SpacesState> out;
    for (size_t i = 0; i < end.got.size(); ++i)
      if (end.got[i] == Msg::spaces) out.push_back(SpacesState::decode(end.payloads[i]).value());
    return out;
  }
  // Desktops added to the Mac's own display, as a person adds them elsewhere.
  void addDesktops(int n) {
    h.mac->with([n](SimState& s) {
      for (int i = 0; i < n; ++i) s.desktops.add(s.displays.main);
    });
  }
  int64_t activeIndex() const {
    return h.mac->with([](SimState& s) {
      const auto& spaces = s.desktops.of(s.displays.main)->spaces;
      for (size_t i = 0; i < spaces.size(); ++i)
        if (spaces[i].id == s.desktops.active()) return int64_t(i);
      return int64_t(-1);
    });
  }

  HostHarness h;
  SessionCredential a = HostHarness::pairing(1);
};

TEST_F(HostAppSpacesTest, ThePollSendsAChangedStateOnlyAndNothingWhileTheScreenIsLocked) {
  auto viewer = h.viewer(a, 0);
  h.time.runUntilIdle();
  auto states = spacesOf(*viewer);
  ASSERT_FALSE(states.empty()) << "the session's start sends the state";
  EXPECT_EQ(states.back(), (SpacesState{1, 0, std::nullopt}));

  // Unchanged: the poll stays quiet.
  const size_t before = states.size();
  h.time.advance(HostApp::spacesPeriod);
  EXPECT_EQ(spacesOf(*viewer).size(), before);

  // A desktop added without any notification reaches the viewer at the next tick.
  addDesktops(1);
  h.time.advance(HostApp::spacesPeriod - 1ms);
  EXPECT_EQ(spacesOf(*viewer).size(), before);
  h.time.advance(1ms);
  states = spacesOf(*viewer);
  ASSERT_EQ(states.size(), before + 1);
  EXPECT_EQ(states.back(), (SpacesState{2, 0, std::nullopt}));

  h.mac->person().lockScreen();
  addDesktops(1);
  h.time.advance(HostApp::spacesPeriod * 2);
  EXPECT_EQ(spacesOf(*viewer).size(), before + 1);
}

TEST_F(HostAppSpacesTest, ArrowStepsStopOnceTheRequestingViewerIsReplaced) {
  addDesktops(2);
  // Without the shortcut for desktop 3 the switch goes by Control+arrow, one step at a time.
  h.mac->with([](SimState& s) { s.desktops.setShortcut(SimDesktopsState::firstDesktopShortcut + 2, false); });
  auto first = h.viewer(a, 0, "First");
  h.time.runUntilIdle();

  first->conn->send(Msg::switchSpace, Bytes{2});
  h.time.runUntilIdle();
  EXPECT_TRUE(h.logged("Client requested desktop 3 (active 1)"));
  EXPECT_EQ(activeIndex(), 1) << "the first step is at once";

  // The same viewer again on the same slot: the first session no longer holds it.
  auto again = h.viewer(a, 0, "Again");
  h.time.runUntilIdle();
  ASSERT_TRUE(again->has(Msg::helloAck));
  h.time.advance(Spaces::stepInterval * 2);
  EXPECT_EQ(activeIndex(), 1) << "the rest of the steps were the replaced session's";

  // The new session's own request goes all the way.
  h.mac->with([](SimState& s) { s.desktops.activate(s.desktops.of(s.displays.main)->spaces[0].id); });
  again->conn->send(Msg::switchSpace, Bytes{2});
  h.time.runUntilIdle();
  h.time.advance(Spaces::stepInterval * 2);
  EXPECT_EQ(activeIndex(), 2);
  auto states = spacesOf(*again);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().active, 2) << "the active-desktop notification sends the state";
}

}  // namespace
