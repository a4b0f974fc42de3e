// The simulated Mac's desktop shortcuts, its symbolic hot-key preferences and Mission
// Control's tree in the Dock, as the host meets them.
#include "Foundation/Dispatch/ManualTime.hpp"
#include "Platform/Sim/SimMac.hpp"
#include "Platform/Sim/SimUserDefaults.hpp"

#include <gtest/gtest.h>

using namespace vx;
using namespace std::chrono_literals;

namespace {

class SimMissionControlTest : public ::testing::Test {
 protected:
  SimMissionControlTest() {
    PlatformServices base;
    base.userDefaults = userDefaultsInMemory("tidewater.host");
    services = mac->services(base);
    // Four desktops on the main display, the second active.
    mac->with([](SimState& s) {
      s.desktops.set(s.displays.main, {{1, "", 0}, {2, "B", 0}, {3, "C", 0}, {4, "D", 0}});
      s.desktops.activate(2);
    });
    observer = services.workspace->observeActiveDesktopChanges([this] { ++notified; });
  }

  uint64_t active() const {
    return mac->with([](SimState& s) { return s.desktops.active(); });
  }
  size_t count() const {
    return mac->with([](SimState& s) { return s.desktops.of(s.displays.main)->spaces.size(); });
  }
  void postKey(uint16_t key, uint64_t flags) {
    auto& events = *services.eventPosting;
    for (bool down : {true, false}) {
      auto e = events.keyboardEvent(events.makeSource(), key, down);
      e->flags = flags;
      events.post(*e);
    }
  }
  AXElementRef dock() { return services.accessibility->applicationElement(SimMissionControlState::dockPID); }
  std::vector<AXElementRef> children(const AXElementRef& e) {
    auto r = services.accessibility->copyAttributeValue(e, AXAttribute::children);
    auto* list = std::get_if<std::vector<AXElementRef>>(&r.value);
    return list ? *list : std::vector<AXElementRef>{};
  }
  std::string identifier(const AXElementRef& e) {
    auto r = services.accessibility->copyAttributeValue(e, AXAttribute::identifier);
    auto* s = std::get_if<std::string>(&r.value);
    return s ? *s : "";
  }
  AXElementRef child(const AXElementRef& e, const std::string& id) {
    for (auto& c : children(e))
      if (identifier(c) == id) return c;
    return nullptr;
  }
  void openMissionControl() {
    services.eventPosting->openApplication(SimMissionControlState::applicationPath);
    time.advance(mac->with([](SimState& s) { return s.missionControl.appearDelay; }));
  }

  ManualTime time;
  std::shared_ptr<SimMac> mac = SimMac::make();
  PlatformServices services;
  ObservationRef observer;
  int notified = 0;
};

TEST_F(SimMissionControlTest, ControlShortcutsSwitchTheActiveDesktopWhenEnabled) {
  struct Case {
    const char* name;
    uint16_t key;
    uint64_t flags;
    int enable;  // a shortcut to enable first, 0 for none
    bool locked;
    uint64_t expected;
  };
  const uint64_t arrowFlags = ModifierFlag::control | ModifierFlag::numericPad | ModifierFlag::function;
  const Case cases[] = {
      {"Control+3, its shortcut enabled", KeyCode::digit3, ModifierFlag::control, 120, false, 3},
      {"Control+3, shortcut off as the Mac comes", KeyCode::digit3, ModifierFlag::control, 0, false, 2},
      {"Control+9 beyond the desktops", KeyCode::digit9, ModifierFlag::control, 126, false, 2},
      {"Control+Right", KeyCode::rightArrow, arrowFlags, 0, false, 3},
      {"Control+Left", KeyCode::leftArrow, ModifierFlag::control, 0, false, 1},
      {"Control+Shift+Right is another shortcut", KeyCode::rightArrow, arrowFlags | ModifierFlag::shift, 0, false, 2},
      {"Right alone", KeyCode::rightArrow, 0, 0, false, 2},
      {"locked screen", KeyCode::rightArrow, arrowFlags, 0, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mac->with([&](SimState& s) {
      s.desktops.activate(2);
      if (c.enable) s.desktops.setShortcut(c.enable, true);
      s.lockScreen.locked = c.locked;
    });
    notified = 0;
    postKey(c.key, c.flags);
    EXPECT_EQ(active(), c.expected);
    time.runUntilIdle();
    EXPECT_EQ(notified, c.expected != 2 ? 1 : 0) << "the active-desktop notification";
    mac->with([](SimState& s) { s.desktops.symbolicHotKeys = SimDesktopsState::defaultSymbolicHotKeys(); });
  }

  // At the last desktop a move right stays.
  mac->with([](SimState& s) { s.desktops.activate(4); });
  postKey(KeyCode::rightArrow, arrowFlags);
  EXPECT_EQ(active(), 4u);
}

TEST_F(SimMissionControlTest, SymbolicHotKeysAreTheDesktopsShortcutsAndReadOnly) {
  auto& defaults = *services.userDefaults;
  auto keys = defaults.dictionary("com.apple.symbolichotkeys", "AppleSymbolicHotKeys");
  ASSERT_TRUE(keys);
  EXPECT_EQ((*keys)["118"]["enabled"], false);
  EXPECT_EQ((*keys)["79"]["enabled"], true);

  mac->with([](SimState& s) { s.desktops.setShortcut(123, true); });
  EXPECT_EQ((*defaults.dictionary("com.apple.symbolichotkeys", "AppleSymbolicHotKeys"))["123"]["enabled"], true);
  EXPECT_FALSE(defaults.set("com.apple.symbolichotkeys", "AppleSymbolicHotKeys", nlohmann::json::object()));

  mac->with([](SimState& s) { s.desktops.symbolicHotKeys = nullptr; });
  EXPECT_FALSE(defaults.dictionary("com.apple.symbolichotkeys", "AppleSymbolicHotKeys"));

  // Other domains are the store beneath.
  EXPECT_TRUE(defaults.set("tidewater.host", "traceInput", true));
  EXPECT_EQ(defaults.boolValue("tidewater.host", "traceInput"), true);
  EXPECT_EQ(defaults.standardDomain(), "tidewater.host");
}

TEST_F(SimMissionControlTest, OpeningTheApplicationTogglesMissionControlAndItsTreeShowsAfterTheDelay) {
  mac->with([](SimState& s) { s.missionControl.appearDelay = 700ms; });
  EXPECT_EQ(children(dock()).size(), 1u) << "the Dock's own list only";
  services.eventPosting->openApplication(SimMissionControlState::applicationPath);
  time.advance(699ms);
  EXPECT_FALSE(child(dock(), "mc"));
  time.advance(1ms);
  auto root = child(dock(), "mc");
  ASSERT_TRUE(root);
  auto display = child(root, "mc.display");
  ASSERT_TRUE(display);
  auto id = services.accessibility->copyAttributeValue(display, AXAttribute::displayID);
  EXPECT_EQ(std::get<int64_t>(id.value), services.displays->mainDisplay());
  auto spaces = child(display, "mc.spaces");
  auto list = child(spaces, "mc.spaces.list");
  ASSERT_TRUE(list);
  auto thumbnails = children(list);
  ASSERT_EQ(thumbnails.size(), 4u);
  auto position = services.accessibility->copyAttributeValue(thumbnails[1], AXAttribute::position);
  auto size = services.accessibility->copyAttributeValue(thumbnails[1], AXAttribute::size);
  EXPECT_EQ(std::get<Point>(position.value), (Point{40 + 192 + 24, 16}));
  EXPECT_EQ(std::get<Size>(size.value), (Size{192, 108}));

  // Closing takes the tree away at once; its elements go with it, also after reopening.
  services.eventPosting->openApplication(SimMissionControlState::applicationPath);
  EXPECT_FALSE(child(dock(), "mc"));
  openMissionControl();
  EXPECT_EQ(services.accessibility->copyAttributeValue(list, AXAttribute::children).error,
            AXError::invalidUIElement);
  EXPECT_EQ(mac->log().count(SimLogKind::missionControlOpened), 2u);
  EXPECT_EQ(mac->log().count(SimLogKind::missionControlClosed), 1u);
}

TEST_F(SimMissionControlTest, AddAndRemoveChangeTheDesktops) {
  openMissionControl();
  auto spaces = child(child(child(dock(), "mc"), "mc.display"), "mc.spaces");
  auto& ax = *services.accessibility;
  EXPECT_EQ(ax.performAction(child(spaces, "mc.spaces.add"), AXAction::press), AXError::success);
  EXPECT_EQ(count(), 5u);
  EXPECT_EQ(ax.performAction(child(spaces, "mc.spaces.list"), AXAction::press), AXError::actionUnsupported);

  // Removing the active second desktop shows its left neighbour, and says so.
  auto list = child(spaces, "mc.spaces.list");
  EXPECT_EQ(ax.performAction(children(list)[1], AXAction::removeDesktop), AXError::success);
  EXPECT_EQ(count(), 4u);
  EXPECT_EQ(active(), 1u);
  time.runUntilIdle();
  EXPECT_EQ(notified, 1);

  mac->with([](SimState& s) { s.missionControl.actionError = AXError::cannotComplete; });
  EXPECT_EQ(ax.performAction(children(list)[0], AXAction::removeDesktop), AXError::cannotComplete);
  mac->with([](SimState& s) {
    s.missionControl.actionError.reset();
    s.desktops.set(s.displays.main, {{1, "", 0}});
  });
  EXPECT_EQ(ax.performAction(children(list)[0], AXAction::removeDesktop), AXError::cannotComplete)
      << "the only desktop stays";
  EXPECT_EQ(mac->log().count(SimLogKind::desktopRemoved), 1u);
}

TEST_F(SimMissionControlTest, VariantsShapeTheTree) {
  mac->with([](SimState& s) {
    s.missionControl.addOutsideDisplay = true;
    s.missionControl.nesting = 2;
    s.missionControl.sizelessThumbnail = 0;
  });
  openMissionControl();
  auto root = child(dock(), "mc");
  EXPECT_TRUE(child(root, "mc.spaces.add")) << "the add button beside the displays";
  auto level = children(child(root, "mc.display"))[1];
  EXPECT_EQ(identifier(level), "");
  level = children(level)[0];
  EXPECT_EQ(identifier(level), "");
  auto spaces = children(level)[0];
  EXPECT_EQ(identifier(spaces), "mc.spaces");
  EXPECT_FALSE(child(spaces, "mc.spaces.add"));
  auto first = children(child(spaces, "mc.spaces.list"))[0];
  EXPECT_EQ(services.accessibility->copyAttributeValue(first, AXAttribute::size).error, AXError::noValue);

  // A tree that never appears, and a Dock that does not answer.
  services.eventPosting->openApplication(SimMissionControlState::applicationPath);
  mac->with([](SimState& s) { s.missionControl.neverAppears = true; });
  openMissionControl();
  EXPECT_FALSE(child(dock(), "mc"));
  mac->with([](SimState& s) {
    s.missionControl.neverAppears = false;
    s.windows.silentApps.insert(SimMissionControlState::dockPID);
  });
  EXPECT_EQ(services.accessibility->copyAttributeValue(dock(), AXAttribute::children).error,
            AXError::cannotComplete);
  mac->with([](SimState& s) { s.missionControl.dockRunning = false; });
  EXPECT_FALSE(services.accessibility->runningApplicationPID("com.apple.dock"));
}

}  // namespace
