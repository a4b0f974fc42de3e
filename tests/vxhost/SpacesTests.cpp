// The desktops offered to viewers, on the simulated Mac and manual time: the state sent,
// adding and removing through Mission Control, switching by shortcuts, sharing and the bar.
#include "vxhost/Spaces.hpp"

#include "VXShared/Store.hpp"
#include "vxhost/ScreenLock.hpp"

#include "support/ScratchFolder.hpp"
#include "support/SimHostFixture.hpp"

#include <cstdlib>

using namespace vx;
using namespace std::chrono_literals;

namespace {

// Spaces reaches the app through hooks that this fixture answers from its own fields, and reads
// the desktops from the simulated Mac. A test sets the fields or the Mac's state, makes a request,
// advances the clock, and then checks the states sent, the keys posted, the log and the count of
// input releases. Most of the work is timed, so its results appear only as the clock moves.
class SpacesTest : public SimHostFixture {
 protected:
  SpacesTest() {
    // The store's data folder is pointed at a scratch folder before Spaces is made, so hidden
    // desktops saved by a test stay apart from the user's own.
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    setDesktops(4, 1);
    SpacesHooks hooks;
    // The hooks read the fields at each call, so a test can change an answer after Spaces has been
    // made.
    hooks.hasSessions = [this] { return hasSessions; };
    hooks.sendToEverySession = [this](const SpacesState& s) { sent.push_back(s); };
    hooks.releaseAllInput = [this] { ++releases; };
    hooks.desktopDisplays = [this] { return desktopSlots; };
    hooks.isLocked = [] { return ScreenLock::isLocked(); };
    spaces = Spaces::make(services, DispatchQueue::main(), hooks);
  }

  // n desktops on the main display, the one at `active` shown.
  void setDesktops(size_t n, size_t active) {
    mac->with([&](SimState& s) {
      std::vector<SimSpace> list;
      // IDs are the index plus one. The first desktop has an empty uuid and the others are "U2",
      // "U3" and so on, which are the names a test uses to hide them.
      for (size_t i = 0; i < n; ++i) list.push_back({i + 1, i == 0 ? "" : "U" + std::to_string(i + 1), 0});
      s.desktops.set(s.displays.main, list);
      // Activation takes an ID and not an index, hence the plus one.
      s.desktops.activate(active + 1);
    });
  }
  uint64_t activeID() const {
    return mac->with([](SimState& s) { return s.desktops.active(); });
  }
  std::vector<uint64_t> ids() const {
    return mac->with([](SimState& s) {
      std::vector<uint64_t> out;
      for (auto& d : s.desktops.of(s.displays.main)->spaces) out.push_back(d.id);
      return out;
    });
  }
  // The keys posted, with their instant after `start`.
  struct Press {
    uint16_t key;
    uint64_t flags;
    Nanos at;
    bool operator==(const Press&) const = default;
  };
  std::vector<Press> presses(uint64_t start) const {
    std::vector<Press> out;
    // Each press also posts a key up. Counting only key downs gives one entry per press, timed
    // from the given start.
    for (const auto& p : posted())
      if (p.event.type == EventType::keyDown) out.push_back({p.event.keyCode, p.event.flags, Nanos(p.atNs - start)});
    return out;
  }
  SpacesRequester requester() {
    // The answer is read at each call, so clearing the field in the middle of an operation acts as
    // a viewer that has just lost its desktop.
    return [this] { return current; };
  }

  test::ScratchFolder data;
  bool hasSessions = true;
  bool current = true;
  int releases = 0;
  std::vector<SpacesState> sent;
  // Pairs of a viewer's desktop index, counted from 0, and the display that shows it.
  std::vector<std::pair<int64_t, DisplayID>> desktopSlots;
  std::shared_ptr<Spaces> spaces;
  static constexpr uint64_t arrow = 0xA40000;
};

TEST_F(SpacesTest, BroadcastSendsChangesAndForcedStates) {
  spaces->broadcastSpaces(false);
  // A state is the number of desktops, the index of the active one, and the indexes of the hidden
  // ones if there are any. The text form has the same order, with a dash for an unknown active
  // desktop.
  EXPECT_EQ(sent, (std::vector<SpacesState>{{4, 1, std::nullopt}}));
  EXPECT_EQ(spaces->lastSpaces(), "4/1/[]");
  spaces->broadcastSpaces(false);
  EXPECT_EQ(sent.size(), 1u) << "the poll sends only a change";
  spaces->broadcastSpaces(true);
  EXPECT_EQ(sent.size(), 2u);

  ASSERT_TRUE(VXStore::saveHiddenDesktops({"U2", "U4"}));
  spaces->broadcastSpaces(false);
  // U2 and U4 are the second and fourth desktops, so the hidden indexes are 1 and 3.
  EXPECT_EQ(sent.back(), (SpacesState{4, 1, std::vector<int64_t>{1, 3}}));
  EXPECT_EQ(spaces->lastSpaces(), "4/1/[1, 3]");

  // A full-screen space is no desktop; an entry without "type" is one. The active one of
  // neither list is unknown.
  mac->with([](SimState& s) {
    // Three entries are reported: type 0 counts, type 4 does not, and the one without a type does,
    // which makes 2. Neither of them is active or on the hidden list, so both of those parts are
    // empty.
    s.windowServer.injected = nlohmann::json::array(
        {{{"Spaces",
           {{{"type", 0}, {"id64", 1}, {"uuid", ""}}, {{"type", 4}, {"id64", 2}}, {{"ManagedSpaceID", 7}}}}}});
  });
  spaces->broadcastSpaces(false);
  EXPECT_EQ(sent.back(), (SpacesState{2, std::nullopt, std::nullopt}));
  EXPECT_EQ(spaces->lastSpaces(), "2/-/[]");
}

TEST_F(SpacesTest, NothingIsSentWithoutSessionsFunctionsOrWhileLocked) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"no session", [this] { hasSessions = false; }},
      {"locked", [this] { mac->with([](SimState& s) { s.lockScreen.locked = true; }); }},
      {"no active-space function",
       [this] {
         mac->with([](SimState& s) { s.windowServer.missing.insert(SimWindowServerState::Function::activeSpace); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The broadcast is forced, so nothing but the broken condition can hold it back. The
    // conditions are restored after each case so that the next one stands alone.
    spaces->broadcastSpaces(true);
    EXPECT_TRUE(sent.empty());
    hasSessions = true;
    mac->with([](SimState& s) {
      s.lockScreen.locked = false;
      s.windowServer.missing.clear();
    });
  }
  // Without the functions, switching is ignored as well.
  mac->with([](SimState& s) { s.windowServer.missing.insert(SimWindowServerState::Function::mainConnection); });
  spaces->switchSpace(2, requester());
  // Five seconds would be enough for delayed arrow steps to show, had any been scheduled.
  time.advance(5s);
  EXPECT_TRUE(posted().empty());
  EXPECT_TRUE(sent.empty());
}

TEST_F(SpacesTest, AddingGoesThroughMissionControlUpToNine) {
  // Nine is the limit, and 0 stands for a window server that reports no desktops, made by an
  // injected empty list over a single simulated desktop. In both cases Mission Control must not
  // even open.
  for (size_t count : {9u, 0u}) {
    setDesktops(count ? count : 1, 0);
    if (!count) mac->with([](SimState& s) { s.windowServer.injected = nlohmann::json::array(); });
    spaces->addSpace("Viewer", requester());
    time.advance(10s);
    EXPECT_TRUE(logged.empty()) << count;
    EXPECT_EQ(mac->with([](SimState& s) { return s.input.opened.size(); }), 0u);
    mac->with([](SimState& s) { s.windowServer.injected.reset(); });
  }

  setDesktops(8, 0);
  const uint64_t start = time.nowNs();
  spaces->addSpace("Viewer", requester());
  // Held input is released at once, before any time has passed and before Mission Control shows.
  EXPECT_EQ(releases, 1);
  // Mission Control shows at 0.3 s; press at 0.65 s, closed and done at 1.1 s, counted 0.4 s later.
  time.advance(1500ms - 1ns);
  // One nanosecond before the count the ninth desktop already exists, but no viewer has been told.
  EXPECT_EQ(ids().size(), 9u);
  EXPECT_TRUE(sent.empty());
  time.advance(1ns);
  EXPECT_EQ(logged, (std::vector<std::string>{"Desktops: Viewer requested a new desktop (current count 8)",
                                              "Mission Control add button pressed (success)",
                                              "Desktop count is now 9"}));
  EXPECT_EQ(sent, (std::vector<SpacesState>{{9, 0, std::nullopt}}));
  EXPECT_EQ(time.nowNs() - start, 1'500'000'000u);

  // A failed add still counts and broadcasts.
  logged.clear();
  mac->with([](SimState& s) { s.windows.trusted = false; });
  setDesktops(2, 0);
  spaces->addSpace("Viewer", requester());
  // The press fails straight away, so only the 0.4 s before the count remains.
  time.advance(400ms);
  EXPECT_EQ(logged.back(), "Desktop count is now 2");
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(SpacesTest, RemovalIsRefusedOutsideTheDesktopsOrForTheLastOne) {
  // Requests carry an index from 0 while the log counts from 1, so index -1 reads as "Desktop 0"
  // and index 3 as "Desktop 4".
  const struct {
    size_t count;
    int64_t index;
    const char* line;
  } cases[] = {
      {1, 0, "Desktop 1 cannot be removed (count 1)"},
      {3, 3, "Desktop 4 cannot be removed (count 3)"},
      {3, -1, "Desktop 0 cannot be removed (count 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    logged.clear();
    setDesktops(c.count, 0);
    spaces->removeSpace(c.index, requester());
    time.advance(5s);
    EXPECT_EQ(logged, std::vector<std::string>{c.line});
    EXPECT_EQ(ids().size(), c.count);
  }
  // A refusal comes before the input release, so the viewers' held keys are left alone.
  EXPECT_EQ(releases, 0);
}

TEST_F(SpacesTest, RemovingTheActiveFirstDesktopSwitchesToTheSecondThenRemovesIt) {
  setDesktops(3, 0);
  const uint64_t start = time.nowNs();
  spaces->removeSpace(0, requester());
  time.runUntilIdle();
  // An active desktop is not removed in place: its neighbour is shown first, here with one right
  // arrow at once, and the removal follows a second later.
  EXPECT_EQ(presses(start), (std::vector<Press>{{KeyCode::rightArrow, arrow, 0ns}}));
  EXPECT_EQ(activeID(), 2u);
  time.advance(1s - 1ns);
  EXPECT_EQ(mac->with([](SimState& s) { return s.input.opened.size(); }), 0u) << "waits a second";
  time.advance(1ns);
  EXPECT_EQ(mac->with([](SimState& s) { return s.input.opened.size(); }), 1u);
  // Shows at 1.3 s, removes at 1.65 s, done at 2.1 s, counted 0.5 s later.
  time.advance(1600ms);
  EXPECT_EQ(ids(), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(activeID(), 2u);
  EXPECT_EQ(logged, (std::vector<std::string>{"Client requested removal of desktop 1 of 3",
                                              "Client requested desktop 2 (active 1)",
                                              "Requested removal of desktop 1 (success)", "Desktop count is now 2"}));
  // The desktop with ID 2 is still active but is now the first, so its index in the state is 0.
  EXPECT_EQ(sent.back(), (SpacesState{2, 0, std::nullopt}));
  EXPECT_EQ(releases, 2) << "once for the removal, once for the switch";

  // A requester that lost its desktop during the wait removes nothing.
  setDesktops(3, 2);
  logged.clear();
  spaces->removeSpace(2, requester());
  // The switch to the neighbour has already been requested. The requester is asked again after the
  // wait, and its refusal stops the removal before Mission Control opens.
  current = false;
  time.advance(5s);
  EXPECT_EQ(ids().size(), 3u);
  EXPECT_EQ(logged, (std::vector<std::string>{"Client requested removal of desktop 3 of 3",
                                              "Client requested desktop 2 (active 3)"}));
}

TEST_F(SpacesTest, SwitchingByShortcutOrByArrowSteps) {
  setDesktops(8, 2);
  const uint64_t start = time.nowNs();
  // From index 2 to 5 takes three right steps, due at 0, 400 and 800 ms. By 500 ms two have run
  // and index 4 is active, so the newer request for index 3 needs one left step.
  spaces->switchSpace(5, requester());
  time.advance(500ms);
  // A newer stepped switch at 0.5 s cancels the third step of the older one.
  spaces->switchSpace(3, requester());
  time.advance(5s);
  EXPECT_EQ(presses(start), (std::vector<Press>{{KeyCode::rightArrow, arrow, 0ms},
                                                {KeyCode::rightArrow, arrow, 400ms},
                                                {KeyCode::leftArrow, arrow, 500ms}}));
  EXPECT_EQ(activeID(), 4u);
  // This counts switches made by stepping, not key presses: two requests took three presses. The
  // direct shortcut further down leaves it at 2.
  EXPECT_EQ(spaces->arrowSteps(), 2);
  EXPECT_EQ(logged, (std::vector<std::string>{"Client requested desktop 6 (active 3)",
                                              "Client requested desktop 4 (active 5)"}));

  // With the shortcut for desktop 6 enabled it is one Control+6.
  forgetPosted();
  mac->with([](SimState& s) { s.desktops.setShortcut(123, true); });
  EXPECT_EQ(spaces->enabledDesktopShortcuts(), std::set<int64_t>{6});
  const uint64_t direct = time.nowNs();
  spaces->switchSpace(5, requester());
  EXPECT_EQ(presses(direct), (std::vector<Press>{{KeyCode::digit6, ModifierFlag::control, 0ns}}));
  EXPECT_EQ(activeID(), 6u);
  EXPECT_EQ(spaces->arrowSteps(), 2);

  // Steps stop for a requester that lost its desktop.
  forgetPosted();
  // Going from index 5 to 0 would take five steps, since only desktop 6 has its shortcut enabled.
  spaces->switchSpace(0, requester());
  time.runUntilIdle();
  current = false;
  time.advance(5s);
  EXPECT_EQ(posted().size(), 2u) << "the first step only, down and up";
}

TEST_F(SpacesTest, SwitchingToTheActiveDesktopOnlySendsTheStateAgain) {
  spaces->switchSpace(1, requester());
  spaces->switchSpace(4, requester());  // beyond the desktops: nothing
  spaces->switchSpace(-1, requester());
  time.advance(5s);
  EXPECT_TRUE(posted().empty());
  // Of the three requests only the first, for the desktop already shown, sends a state.
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(releases, 0);
}

TEST_F(SpacesTest, HidingTheOnlySharedDesktopIsRefusedAndBroadcastAnyway) {
  setDesktops(2, 0);
  spaces->shareSpace(0, false);
  // Desktop 1 is hidden already, so hiding this one would leave none shared. The hidden list stays
  // as it was and is sent again, so the viewer that asked sees the refusal.
  spaces->shareSpace(1, false);
  spaces->shareSpace(2, false);  // no such desktop: silently nothing
  spaces->shareSpace(0, true);
  EXPECT_EQ(logged, (std::vector<std::string>{"Desktop 1: no longer shared",
                                              "Desktop 2: no longer shared \u2014 at least one desktop must remain shared",
                                              "Desktop 1: shared"}));
  // Once nothing is hidden, the state carries no list at all, not an empty one.
  EXPECT_EQ(sent, (std::vector<SpacesState>{{2, 0, std::vector<int64_t>{0}}, {2, 0, std::vector<int64_t>{0}},
                                            {2, 0, std::nullopt}}));
}

TEST_F(SpacesTest, BarInfoOfTheVirtualDisplaysOnly) {
  SimMonitor small, large;
  small.size = {1280, 800};
  large.size = {2560, 1440};
  const DisplayID first = mac->person().plugIn(small);
  const DisplayID second = mac->person().plugIn(large);
  desktopSlots = {{2, first}, {5, second}};
  EXPECT_FALSE(spaces->barInfo()) << "Mission Control closed";
  mac->person().toggleMissionControl();
  time.advance(1s);

  // The main display's bar is not a desktop of a viewer; the others are relative to their display.
  const auto info = spaces->barInfo();
  ASSERT_TRUE(info);
  // The first slot fills the outer fields and the other is nested in the list. Each thumbnail is a
  // tenth of its display, 128x80 of 1280x800 and 256x144 of 2560x1440, and both start at 40,16
  // because positions are relative to their own display.
  BarInfo expected{2, 1280, {{40, 16, 128, 80}}, std::vector<BarInfo>{{5, 2560, {{40, 16, 256, 144}}, std::nullopt}}};
  EXPECT_EQ(*info, expected);
  // A second query with the same bars must not add a second log line.
  spaces->barInfo();
  EXPECT_EQ(loggedStartingWith("Mission Control bars: "),
            std::vector<std::string>{"Mission Control bars: client desktop 3: 40,16 128x80 (1) | "
                                     "client desktop 6: 40,16 256x144 (1)"});

  // One display left, its thumbnail without a size: no thumbnails, logged anew.
  desktopSlots = {{2, first}};
  mac->with([](SimState& s) { s.missionControl.sizelessThumbnail = 0; });
  EXPECT_EQ(*spaces->barInfo(), (BarInfo{2, 1280, {}, std::nullopt}));
  EXPECT_EQ(logged.back(), "Mission Control bars: client desktop 3: - (0)");
  // With no virtual display there is nothing to report, even though Mission Control is still open.
  desktopSlots.clear();
  EXPECT_FALSE(spaces->barInfo());
}

}  // namespace
