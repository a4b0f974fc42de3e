#include "vxhost/Input.hpp"

#include "support/SimHostFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace vx;

namespace {

using Mouse = InputEvent::Mouse;
using Key = InputEvent::Key;
using Change = InputEvent::FlagsChanged;
using Scroll = InputEvent::Scroll;

class InputInjectorTest : public SimHostFixture {
 protected:
  InputInjectorTest() {
    display = mac->with([](SimState& s) {
      s.displays.online[0].bounds = {{0, 0}, {1512, 982}};
      return s.displays.main;
    });
  }
  std::shared_ptr<InputInjector> make(std::optional<DisplayID> id) {
    return InputInjector::make(id, services.eventPosting, services.power);
  }
  std::shared_ptr<InputInjector> make() { return make(display); }

  DisplayID display = 0;
};

TEST_F(InputInjectorTest, PositionsMapOntoTheDisplayAndItsContentRectangle) {
  const DisplayID second = mac->person().plugIn({{1920, 1080}, "Second", Point{1512, 0}});
  struct Case {
    const char* what;
    Rect content;
    DisplayID on;
    MouseKind kind;
    double x, y;
    Point expected;
  };
  const Rect whole{{0, 0}, {1, 1}};
  const Case cases[] = {
      {"a move to the far corner stays on the last pixel", whole, display, MouseKind::move, 1, 1, {1511, 981}},
      {"a drag is not held to the display", whole, display, MouseKind::drag, 1.2, 0.5, {1814.4, 491}},
      {"a move off the left edge lands on it", whole, display, MouseKind::move, -0.3, 0.5, {0, 490.5}},
      {"a press is held to the display too", whole, display, MouseKind::down, 1.5, -2, {1511, 0}},
      {"a release may leave the display", whole, display, MouseKind::up, -0.3, 0.5, {-453.6, 491}},
      {"letterboxed content: its middle is the display's middle", {{0, 0.1}, {1, 0.8}}, display, MouseKind::drag, 0.5,
       0.5, {756, 491}},
      {"letterboxed content, clamped", {{0, 0.1}, {1, 0.8}}, display, MouseKind::move, 0.5, 0.05, {755.5, 0}},
      {"a display to the right", whole, second, MouseKind::move, 0.5, 0.5, {1512 + 959.5, 539.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forgetPosted();
    auto injector = make(c.on);
    injector->setContent(c.content);
    injector->handle(Mouse{c.kind, 0, c.x, c.y, 0, 0, 1, 0});
    auto events = postedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NEAR(events[0].location.x, c.expected.x, 1e-9);
    EXPECT_NEAR(events[0].location.y, c.expected.y, 1e-9);
  }
}

TEST_F(InputInjectorTest, WithoutADisplayOrItsBoundsNothingIsPostedButTheEventCounts) {
  for (std::optional<DisplayID> id : {std::optional<DisplayID>(), std::optional<DisplayID>(99)}) {
    auto injector = make(id);
    injector->handle(Mouse{MouseKind::down, 0, 0.5, 0.5, 0, 0, 1, 0});
    injector->handle(Scroll{0.5, 0.5, 0, 3, false, 0, 0, 0});
    injector->handle(Key{true, KeyCode::a, 0, false});
    injector->handle(Change{KeyCode::shift, ModifierFlag::shift});
    EXPECT_EQ(injector->injected(), 4);
    injector->releaseAll();
    if (!id) {
      EXPECT_TRUE(postedEvents().empty());
    }
  }
  // A display that is not online still takes keys: only pointer events need its bounds.
  std::vector<EventType> types;
  for (const auto& e : postedEvents()) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<EventType>{EventType::keyDown, EventType::flagsChanged, EventType::keyUp,
                                           EventType::flagsChanged}));
}

TEST_F(InputInjectorTest, MouseEventsCarryTypeButtonClicksAndDeltas) {
  struct Case {
    MouseKind kind;
    uint8_t button;
    uint8_t clicks;
    EventType type;
    uint32_t argument;
    std::optional<int64_t> clickState;
    std::optional<int64_t> buttonNumber;
  };
  const Case cases[] = {
      {MouseKind::down, 0, 2, EventType::leftMouseDown, 0, 2, {}},
      {MouseKind::down, 0, 0, EventType::leftMouseDown, 0, 1, {}},
      {MouseKind::up, 0, 1, EventType::leftMouseUp, 0, 1, {}},
      {MouseKind::down, 1, 3, EventType::rightMouseDown, 1, 3, {}},
      {MouseKind::up, 1, 3, EventType::rightMouseUp, 1, 3, {}},
      {MouseKind::drag, 1, 2, EventType::rightMouseDragged, 1, {}, {}},
      {MouseKind::drag, 0, 0, EventType::leftMouseDragged, 0, {}, {}},
      {MouseKind::move, 1, 0, EventType::mouseMoved, 1, {}, {}},
      {MouseKind::down, 2, 1, EventType::otherMouseDown, 2, 1, {}},
      {MouseKind::down, 4, 1, EventType::otherMouseDown, 2, 1, 4},
      {MouseKind::drag, 4, 1, EventType::otherMouseDragged, 2, {}, 4},
      {MouseKind::up, 4, 1, EventType::otherMouseUp, 2, 1, 4},
  };
  auto injector = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " button " << int(c.button));
    forgetPosted();
    injector->handle(Mouse{c.kind, c.button, 0.5, 0.5, 2.6, -1.5, c.clicks, ModifierFlag::shift});
    auto events = postedEvents();
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.mouseButton, c.argument);
    EXPECT_EQ(e.flags, ModifierFlag::shift);
    EXPECT_EQ(e.integerFields.at(EventField::mouseDeltaX), 3);
    EXPECT_EQ(e.integerFields.at(EventField::mouseDeltaY), -2) << "halves round away from zero";
    auto field = [&](uint32_t f) -> std::optional<int64_t> {
      if (!e.integerFields.contains(f)) return std::nullopt;
      return e.integerFields.at(f);
    };
    EXPECT_EQ(field(EventField::mouseClickState), c.clickState);
    EXPECT_EQ(field(EventField::mouseButtonNumber), c.buttonNumber);
  }
}

TEST_F(InputInjectorTest, ReleaseAllLetsGoOfWhatTheViewerHolds) {
  auto injector = make();
  injector->handle(Key{true, KeyCode::a, 0, false});
  injector->handle(Change{KeyCode::shift, ModifierFlag::shift});
  injector->handle(Mouse{MouseKind::down, 4, 0.25, 0.5, 0, 0, 1, ModifierFlag::shift});
  injector->handle(Mouse{MouseKind::down, 0, 0.5, 0.5, 0, 0, 1, ModifierFlag::shift});
  EXPECT_TRUE(mac->with([](SimState& s) { return s.keyboard.down; }) == (std::set<uint16_t>{KeyCode::a, KeyCode::shift}));
  EXPECT_EQ(mac->with([](SimState& s) { return s.input.buttonsDown; }), (std::set<uint32_t>{0, 4}));
  forgetPosted();

  injector->releaseAll();
  auto events = postedEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].type, EventType::keyUp);
  EXPECT_EQ(events[0].keyCode, KeyCode::a);
  EXPECT_EQ(events[1].type, EventType::flagsChanged);
  EXPECT_EQ(events[1].keyCode, KeyCode::shift);
  EXPECT_FALSE(events[1].down);
  EXPECT_EQ(events[1].flags, 0u);
  EXPECT_EQ(events[2].type, EventType::leftMouseUp);
  EXPECT_EQ(events[3].type, EventType::otherMouseUp);
  EXPECT_EQ(events[3].mouseButton, MouseButton::center);
  for (int i : {2, 3}) EXPECT_EQ(events[i].location, (Point{755.5, 490.5})) << "at the last point";
  EXPECT_TRUE(mac->with([](SimState& s) { return s.keyboard.down.empty() && s.input.buttonsDown.empty(); }))
      << "nothing stays held on the Mac, the fourth button included";

  forgetPosted();
  injector->releaseAll();
  EXPECT_TRUE(postedEvents().empty()) << "forgotten once released";
}

TEST_F(InputInjectorTest, AModifierTheViewerNoLongerHoldsIsReleasedFirst) {
  auto injector = make();
  injector->handle(Change{KeyCode::capsLock, ModifierFlag::capsLock});
  injector->handle(Change{KeyCode::shift, ModifierFlag::shift | ModifierFlag::capsLock});
  injector->handle(Change{KeyCode::command, ModifierFlag::command});
  EXPECT_TRUE(loggedStartingWith("Input: releasing").empty()) << "a modifier change releases nothing";
  forgetPosted();

  injector->handle(Key{true, KeyCode::a, ModifierFlag::command, false});
  auto events = postedEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, EventType::flagsChanged);
  EXPECT_EQ(events[0].keyCode, KeyCode::shift);
  EXPECT_FALSE(events[0].down);
  EXPECT_EQ(events[0].flags, ModifierFlag::command);
  EXPECT_EQ(events[1].type, EventType::keyDown);
  EXPECT_EQ(loggedStartingWith("Input: releasing"),
            std::vector<std::string>{"Input: releasing modifier 56, which the client no longer holds"})
      << "Caps Lock is never released this way; Command is still held";

  forgetPosted();
  injector->releaseAll();
  auto released = postedEvents();
  ASSERT_EQ(released.size(), 3u) << "key A, then Command and Caps Lock";
  EXPECT_EQ(released[1].keyCode, KeyCode::command);
  EXPECT_EQ(released[2].keyCode, KeyCode::capsLock);
}

TEST_F(InputInjectorTest, KeysAndModifierChanges) {
  auto injector = make();
  injector->handle(Key{true, KeyCode::q, ModifierFlag::control, true});
  injector->handle(Change{KeyCode::a, ModifierFlag::shift});
  injector->handle(Change{KeyCode::rightOption, ModifierFlag::option});
  injector->handle(Change{KeyCode::rightOption, 0});
  auto events = postedEvents();
  ASSERT_EQ(events.size(), 3u) << "a key that is not a modifier makes no modifier change";
  EXPECT_EQ(events[0].type, EventType::keyDown);
  EXPECT_EQ(events[0].flags, ModifierFlag::control);
  EXPECT_EQ(events[0].integerField(EventField::keyboardAutorepeat), 1);
  EXPECT_TRUE(events[1].down);
  EXPECT_EQ(events[1].type, EventType::flagsChanged);
  EXPECT_FALSE(events[2].down);
}

TEST_F(InputInjectorTest, TheMissionControlKeyOpensMissionControlOnceAndPostsNothing) {
  auto opened = [&] { return mac->with([](SimState& s) { return s.input.opened; }); };
  auto injector = make();
  injector->handle(Key{true, KeyCode::missionControl, 0, false});
  EXPECT_TRUE(opened().empty()) << "opened on the main queue, later";
  time.runUntilIdle();
  EXPECT_EQ(opened(), std::vector<std::string>{"/System/Applications/Mission Control.app"});
  injector->handle(Key{true, KeyCode::missionControl, 0, true});
  injector->handle(Key{false, KeyCode::missionControl, 0, false});
  make(std::nullopt)->handle(Key{true, KeyCode::missionControl, 0, false});
  time.runUntilIdle();
  EXPECT_EQ(opened().size(), 1u);
  EXPECT_TRUE(postedEvents().empty());
}

TEST_F(InputInjectorTest, ScrollEvents) {
  auto injector = make();
  injector->handle(Scroll{1.5, 0.5, -2.5, 10.4, true, 2, 1, ModifierFlag::option});
  injector->handle(Scroll{0.5, 0.5, 1, -3, false, 0, 0, 0});
  injector->handle(Scroll{0.5, 0.5, 0, 3e10, false, 0, 0, 0});
  auto events = postedEvents();
  ASSERT_EQ(events.size(), 2u) << "a wheel value beyond 32 bits is not posted";
  const auto& precise = events[0];
  EXPECT_EQ(precise.scrollUnit, ScrollUnit::pixel);
  EXPECT_EQ(precise.wheel1, 10);
  EXPECT_EQ(precise.wheel2, -3);
  EXPECT_EQ(precise.location, (Point{1511, 490.5}));
  EXPECT_EQ(precise.flags, ModifierFlag::option);
  EXPECT_EQ(precise.integerFields, (std::map<uint32_t, int64_t>{{EventField::scrollWheelIsContinuous, 1},
                                                                {EventField::scrollPhase, 2},
                                                                {EventField::scrollMomentumPhase, 1}}));
  EXPECT_EQ(precise.doubleFields,
            (std::map<uint32_t, double>{{EventField::scrollPointDeltaAxis1, 10.4}, {EventField::scrollPointDeltaAxis2, -2.5}}));
  const auto& lines = events[1];
  EXPECT_EQ(lines.scrollUnit, ScrollUnit::line);
  EXPECT_EQ(lines.wheel1, -3);
  EXPECT_EQ(lines.wheel2, 1);
  EXPECT_TRUE(lines.integerFields.empty() && lines.doubleFields.empty());
}

TEST_F(InputInjectorTest, ActivityIsDeclaredAtMostOnceASecond) {
  struct Case {
    Nanos gap;
    uint64_t declarations;
  };
  const Case cases[] = {{500ms, 1}, {1500ms, 2}, {1s, 1}, {1s + 1ns, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.gap.count() << " ns apart");
    mac->with([](SimState& s) { s.power = {}; });
    auto injector = make();
    injector->handle(Mouse{MouseKind::move, 0, 0.5, 0.5, 0, 0, 0, 0});
    time.advance(c.gap);
    injector->handle(Mouse{MouseKind::move, 0, 0.6, 0.5, 0, 0, 0, 0});
    auto power = mac->with([](SimState& s) { return s.power; });
    EXPECT_EQ(power.declarations, c.declarations);
    EXPECT_EQ(power.assertions, (std::map<uint32_t, std::string>{{1, "Tidewater: remote use"}}))
        << "one assertion, renewed";
  }
  mac->with([](SimState& s) { s.power = {}; });
  make(std::nullopt)->handle(Key{true, KeyCode::a, 0, false});
  EXPECT_EQ(mac->with([](SimState& s) { return s.power.declarations; }), 0u);
}

TEST_F(InputInjectorTest, TraceLinesAreSampledForMovesAndNeverWrittenWhileLocked) {
  defaults->set("tidewater.host", "traceInput", true);
  auto injector = make();
  for (int i = 0; i < 31; ++i) injector->handle(Mouse{MouseKind::move, 0, 0.5, 0.5, 0, 0, 0, 0});
  EXPECT_EQ(loggedStartingWith("Trace: ").size(), 3u) << "moves 1, 16 and 31";

  logged.clear();
  injector->handle(Change{KeyCode::shift, ModifierFlag::shift});
  mac->person().press({KeyCode::command});
  injector->handle(Key{true, KeyCode::a, ModifierFlag::shift, false});
  injector->handle(Mouse{MouseKind::down, 0, 0.5, 0.5, 0, 0, 1, ModifierFlag::shift});
  auto traced = loggedStartingWith("Trace: ");
  ASSERT_EQ(traced.size(), 3u);
  EXPECT_EQ(traced[1], "Trace: received " + InputEvent(Key{true, KeyCode::a, ModifierFlag::shift, false}).traceText() +
                           " \u00B7 system modifiers \u21E7\u2318, left - right -, cursor (756, 490), front Finder"
                           " \u00B7 held keys [], modifiers [56], buttons []");
  EXPECT_NE(traced[2].find("held keys [0], modifiers [56], buttons []"), std::string::npos) << traced[2];

  logged.clear();
  mac->with([](SimState& s) { s.input.frontmost.reset(); });
  injector->handle(Key{false, KeyCode::a, 0, false});
  ASSERT_EQ(loggedStartingWith("Trace: ").size(), 1u);
  EXPECT_NE(logged[0].find("front ?"), std::string::npos);

  logged.clear();
  mac->person().lockScreen();
  const auto before = injector->injected();
  for (int i = 0; i < 20; ++i) injector->handle(Key{i % 2 == 0, KeyCode::s, 0, false});
  EXPECT_TRUE(loggedStartingWith("Trace: ").empty());
  EXPECT_EQ(injector->injected(), before + 20);
}

TEST_F(InputInjectorTest, TheFirstThreeMouseEventsLogTheirMappingAfterAPause) {
  auto injector = make();
  injector->handle(Mouse{MouseKind::move, 0, 1, 1, 0, 0, 0, 0});
  injector->handle(Mouse{MouseKind::drag, 0, 1.2, 0.5, 0, 0, 0, 0});
  injector->handle(Key{true, KeyCode::a, 0, false});
  injector->handle(Mouse{MouseKind::up, 0, 0.5, 0.5, 0, 0, 1, 0});
  injector->handle(Mouse{MouseKind::move, 0, 0.1, 0.1, 0, 0, 0, 0});
  time.advance(149ms);
  EXPECT_TRUE(loggedStartingWith("Input: requested").empty());
  time.advance(1ms);
  auto lines = loggedStartingWith("Input: requested");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Input: requested pointer (1.000, 1.000) \u2192 point (1511, 981) on display (0.0, 0.0, 1512.0, "
                      "982.0), actual cursor (151, 98)")
      << "the cursor as it is when the line is written";
  EXPECT_EQ(lines[1], "Input: requested pointer (1.200, 0.500) \u2192 point (1814, 491) on display (0.0, 0.0, 1512.0, "
                      "982.0), actual cursor (151, 98)");
}

TEST_F(InputInjectorTest, EventsThatCannotBeCreatedAreDroppedAndNotRemembered) {
  auto injector = make();
  mac->with([](SimState& s) { s.input.eventsCreatable = false; });
  injector->handle(Key{true, KeyCode::a, 0, false});
  injector->handle(Change{KeyCode::shift, ModifierFlag::shift});
  injector->handle(Mouse{MouseKind::down, 0, 0.5, 0.5, 0, 0, 1, 0});
  EXPECT_EQ(injector->injected(), 3);
  mac->with([](SimState& s) { s.input.eventsCreatable = true; });
  injector->releaseAll();
  EXPECT_TRUE(postedEvents().empty());
}

TEST_F(InputInjectorTest, KeysReachTheFrontmostApplication) {
  auto injector = make();
  injector->handle(Change{KeyCode::shift, ModifierFlag::shift});
  injector->handle(Key{true, KeyCode::h, ModifierFlag::shift, false});
  injector->handle(Key{false, KeyCode::h, ModifierFlag::shift, false});
  injector->handle(Change{KeyCode::shift, 0});
  for (uint16_t k : {KeyCode::i, KeyCode::space}) {
    injector->handle(Key{true, k, 0, false});
    injector->handle(Key{false, k, 0, false});
  }
  EXPECT_EQ(mac->with([](SimState& s) { return s.input.frontmost->textField; }), "Hi ");
}

}  // namespace
