#include "Platform/Sim/SimMac.hpp"

#include <gtest/gtest.h>

using namespace vx;

namespace {

struct Typing {
  std::shared_ptr<SimMac> mac = SimMac::make();
  PlatformServices services = mac->services();

  void key(uint16_t code, uint64_t flags = 0, std::u16string text = {}) {
    for (bool down : {true, false}) {
      auto e = services.eventPosting->keyboardEvent(std::nullopt, code, down).value();
      e.flags = flags;
      e.unicodeString = text;
      services.eventPosting->post(e);
    }
  }
  std::string field() const {
    return mac->with([](SimState& s) { return s.lockScreen.field; });
  }
  std::string appText() const {
    return mac->with([](SimState& s) { return s.input.frontmost->textField; });
  }
};

TEST(SimKeyboardLayout, TablesTranslateKeysWithDeadKeysAndLimits) {
  constexpr uint32_t none = 0, shift = LayoutModifier::shift, option = LayoutModifier::option,
                     caps = LayoutModifier::capsLock;
  struct Stroke {
    uint16_t code;
    uint32_t modifiers;
  };
  struct Case {
    const char* layout;
    std::vector<Stroke> strokes;
    std::u16string typed;  // what the last stroke types
    bool pending = false;  // a dead key waits after it
  };
  const Case cases[] = {
      {"U.S.", {{KeyCode::a, none}}, u"a"},
      {"U.S.", {{KeyCode::a, caps}}, u"A"},
      {"U.S.", {{KeyCode::digit2, shift}}, u"@"},
      {"U.S.", {{KeyCode::e, option}}, u"", true},
      {"U.S.", {{KeyCode::e, option}, {KeyCode::e, none}}, u"\u00E9"},
      {"U.S.", {{KeyCode::e, option}, {KeyCode::e, shift}}, u"\u00C9"},
      {"German", {{KeyCode::z, none}}, u"y"},
      {"German", {{KeyCode::l, option}}, u"@"},
      {"German", {{KeyCode::digit7, shift | option}}, u"\\"},
      {"German", {{KeyCode::equal, none}}, u"", true},
      {"German", {{KeyCode::equal, none}, {KeyCode::o, none}}, u"\u00F3"},
      {"German", {{KeyCode::equal, shift}, {KeyCode::a, none}}, u"\u00E0"},
      {"German", {{KeyCode::equal, none}, {KeyCode::space, none}}, u"\u00B4"},
      {"German", {{KeyCode::equal, none}, {KeyCode::equal, none}}, u"\u00B4"},
      {"German", {{KeyCode::equal, none}, {KeyCode::x, none}}, u"\u00B4x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.layout << ", " << c.strokes.size() << " strokes");
    auto layout = simKeyLayout(c.layout);
    ASSERT_TRUE(layout);
    uint32_t dead = 0;
    std::optional<std::u16string> typed;
    for (const auto& s : c.strokes) typed = layout->translate(s.code, KeyAction::down, s.modifiers, 40, dead, 4);
    EXPECT_TRUE(typed == c.typed);
    EXPECT_EQ(dead != 0, c.pending);
  }
  uint32_t dead = 0;
  auto german = simKeyLayout("German");
  german->translate(KeyCode::equal, KeyAction::down, 0, 40, dead, 4);
  EXPECT_EQ(german->translate(KeyCode::x, KeyAction::down, 0, 40, dead, 1), std::nullopt)
      << "more than the room given is an error";
  EXPECT_EQ(simKeyLayout("Dvorak"), nullptr);

  auto mac = SimMac::make();
  auto service = mac->services().keyboardLayout;
  EXPECT_EQ(service->current()->name(), "U.S.");
  mac->with([](SimState& s) { s.keyboardLayout.current.reset(); });
  EXPECT_EQ(service->current(), nullptr);
}

TEST(SimLockScreen, TakesTypedKeysSelectsAllAndUnlocksOnTheRightPassword) {
  Typing t;
  t.mac->with([](SimState& s) { s.lockScreen.password = "d\u00E9j\u00E0"; });
  t.mac->person().lockScreen();
  t.key(KeyCode::x);
  t.key(KeyCode::a, ModifierFlag::command);
  EXPECT_EQ(t.field(), "x") << "Command-A selects, types nothing";
  // On the German layout, by keys alone: the dead acute, then e; Shift-dead, then a.
  t.mac->with([](SimState& s) { s.keyboardLayout.current = "German"; });
  t.key(KeyCode::d);
  EXPECT_EQ(t.field(), "d") << "the selection was replaced";
  t.key(KeyCode::equal);
  t.key(KeyCode::e);
  t.key(KeyCode::j);
  t.key(KeyCode::q);
  t.key(KeyCode::deleteKey);
  t.key(KeyCode::equal, ModifierFlag::shift);
  t.key(KeyCode::a);
  EXPECT_TRUE(t.field() == "d\u00E9j\u00E0");
  t.key(KeyCode::returnKey);
  auto state = t.mac->with([](SimState& s) { return s.lockScreen; });
  EXPECT_FALSE(state.locked);
  EXPECT_TRUE(state.field.empty());
  ASSERT_EQ(state.attempts.size(), 1u);
  EXPECT_TRUE(state.attempts[0].accepted);
  EXPECT_EQ(t.appText(), "") << "the application had no keys while the screen was locked";

  EXPECT_EQ(t.services.sessionLock->lockScreenImmediate(), 0);
  t.key(KeyCode::a, 0, u"\U0001F600");
  t.key(KeyCode::returnKey);
  auto kinds = [&] {
    std::vector<std::string> lines;
    for (const auto& e : t.mac->log().entries) {
      if (e.kind == SimLogKind::screenLocked || e.kind == SimLogKind::screenUnlocked ||
          e.kind == SimLogKind::unlockRefused) {
        lines.push_back(e.line());
      }
    }
    return lines;
  }();
  EXPECT_EQ(kinds, (std::vector<std::string>{"person: screen locked", "mac: screen unlocked, attempt 1",
                                             "host: screen locked", "mac: password refused, attempt 2"}));
  EXPECT_TRUE(t.mac->with([](SimState& s) { return s.lockScreen.locked; }));

  t.mac->with([](SimState& s) { s.lockScreen.immediateLockAvailable = false; });
  EXPECT_EQ(t.services.sessionLock->lockScreenImmediate(), std::nullopt);
}

TEST(SimLockScreen, TheSessionDictionaryCarriesTheLockKeyOnlyWhileLocked) {
  auto mac = SimMac::make();
  auto lock = mac->services().sessionLock;
  EXPECT_FALSE(lock->currentSessionDictionary().value().contains("CGSSessionScreenIsLocked"));
  mac->person().lockScreen();
  EXPECT_EQ(lock->currentSessionDictionary().value()["CGSSessionScreenIsLocked"], true);
  mac->with([](SimState& s) { s.lockScreen.lockKeyOverride = 1; });
  EXPECT_EQ(lock->currentSessionDictionary().value()["CGSSessionScreenIsLocked"], 1);
  mac->with([](SimState& s) { s.lockScreen.answersDictionary = false; });
  EXPECT_EQ(lock->currentSessionDictionary(), std::nullopt);
}

TEST(SimInput, PostedEventsMoveTheCursorButtonsAndKeysAndTypeIntoTheFrontApplication) {
  Typing t;
  auto& events = *t.services.eventPosting;
  auto down = events.mouseEvent(std::nullopt, EventType::otherMouseDown, {5000, -20}, MouseButton::center).value();
  down.integerFields[EventField::mouseButtonNumber] = 4;
  events.post(down);
  EXPECT_EQ(events.cursorPosition(), (Point{1919, 0})) << "the cursor stays on the displays";
  EXPECT_TRUE(events.isButtonDown(4));
  EXPECT_FALSE(events.isButtonDown(MouseButton::center));

  t.key(KeyCode::h, ModifierFlag::shift);
  t.key(KeyCode::i);
  t.key(KeyCode::q, ModifierFlag::command);
  t.key(KeyCode::returnKey);
  t.key(KeyCode::x, 0, u"\u00FC");
  EXPECT_EQ(t.appText(), "Hi\u00FC");
  auto flagsDown = events.keyboardEvent(std::nullopt, KeyCode::option, true).value();
  flagsDown.type = EventType::flagsChanged;
  events.post(flagsDown);
  EXPECT_EQ(events.combinedFlags() & ModifierFlag::option, ModifierFlag::option);
  EXPECT_TRUE(t.services.hid->isKeyDown(KeyCode::option)) << "the HID state sees posted keys";
  EXPECT_EQ(events.frontmostApplicationName(), "Finder");

  auto lines = t.mac->log().lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"host: posted flags changed 58 flags 0x0", "host: key 58 down"}));
  bool textLogged = false;
  for (const auto& line : t.mac->log().lines()) textLogged |= line.find("\u00FC") != std::string::npos;
  EXPECT_FALSE(textLogged) << "the text of key events stays out of the log";
}

TEST(SimPower, CountsWhatIsHeld) {
  auto mac = SimMac::make();
  auto power = mac->services().power;
  uint32_t id = 0;
  EXPECT_EQ(power->declareUserActivity("one", UserActivityType::localUser, id), 0);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(power->declareUserActivity("one", UserActivityType::localUser, id), 0);
  EXPECT_EQ(id, 1u) << "renewed";
  uint32_t other = 0;
  power->declareUserActivity("two", UserActivityType::localUser, other);
  auto token = power->beginActivity(ActivityOption::userInitiated, "streaming");
  auto state = mac->with([](SimState& s) { return s.power; });
  EXPECT_EQ(state.declarations, 3u);
  EXPECT_EQ(state.assertions.size(), 2u);
  EXPECT_EQ(state.activities, (std::map<ActivityToken, std::string>{{token, "streaming"}}));
  EXPECT_EQ(power->releaseAssertion(id), 0);
  EXPECT_NE(power->releaseAssertion(id), 0) << "not held any more";
  power->endActivity(token);
  state = mac->with([](SimState& s) { return s.power; });
  EXPECT_EQ(state.assertions, (std::map<uint32_t, std::string>{{other, "two"}}));
  EXPECT_TRUE(state.activities.empty());
}

}  // namespace
