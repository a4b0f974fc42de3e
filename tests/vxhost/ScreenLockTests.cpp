#include "vxhost/ScreenLock.hpp"

#include "support/SimHostFixture.hpp"
#include "vxhost/Input.hpp"

#include <gtest/gtest.h>

using namespace vx;
using nlohmann::json;

namespace {

using ScreenLock::KeyStroke;

// The passwords of these tests are compared with EXPECT_TRUE(a == b), never printed.
class ScreenLockTest : public SimHostFixture {
 protected:
  ScreenLockTest() {
    mac->with([this](SimState& s) { s.lockScreen.password = password; });
    mac->person().lockScreen();
  }

  // Runs a typing run on a global queue, as the controller does, and returns when it ended.
  uint64_t typeAndWait(std::string_view text, std::function<bool()> authorized = [] { return true; }) {
    bool done = false;
    uint64_t endedAt = 0;
    DispatchQueue::global(QoS::userInitiated)->async([&] {
      ScreenLock::type(text, authorized);
      endedAt = Dispatch::nowNs();
      done = true;
    });
    time.advance(60s);
    EXPECT_TRUE(done);
    return endedAt;
  }
  std::vector<PlatformEvent> keys() const {
    return mac->with([](SimState& s) { return s.input.keyboard(); });
  }
  bool locked() const {
    return mac->with([](SimState& s) { return s.lockScreen.locked; });
  }
  std::string field() const {
    return mac->with([](SimState& s) { return s.lockScreen.field; });
  }
  std::vector<SimUnlockAttempt> attempts() const {
    return mac->with([](SimState& s) { return s.lockScreen.attempts; });
  }
  SimPowerState power() const {
    return mac->with([](SimState& s) { return s.power; });
  }
  void setLayout(std::optional<std::string> name) {
    mac->with([&](SimState& s) { s.keyboardLayout.current = name; });
  }

  std::string password = "Tr0ub4dor&3";
};

TEST_F(ScreenLockTest, LockStateIsReadFromTheSessionDictionary) {
  struct Case {
    const char* what;
    bool answers;
    std::optional<json> key;
    bool locked;
  };
  const Case cases[] = {
      {"no dictionary", false, {}, false},
      {"no lock key", true, json(nullptr), false},
      {"true", true, json(true), true},
      {"false", true, json(false), false},
      {"the number 1", true, json(1), true},
      {"the number 0", true, json(0), false},
      {"a fraction", true, json(0.5), true},
      {"a text", true, json("true"), false},
      {"a list", true, json::array({true}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mac->with([&](SimState& s) {
      s.lockScreen.answersDictionary = c.answers;
      s.lockScreen.lockKeyOverride = c.key;
    });
    EXPECT_EQ(ScreenLock::isLocked(), c.locked);
  }
  mac->with([](SimState& s) {
    s.lockScreen.answersDictionary = true;
    s.lockScreen.lockKeyOverride.reset();
  });
  EXPECT_TRUE(ScreenLock::isLocked()) << "the simulated Mac's own answer while locked";
  EXPECT_FALSE(ScreenLock::isLocked(json::array()));
}

TEST_F(ScreenLockTest, TheLayoutMapKeepsTheFirstCombinationAndTheLowestKey) {
  struct Case {
    const char* layout;
    char16_t character;
    std::optional<KeyStroke> stroke;
  };
  constexpr uint64_t shift = ModifierFlag::shift, option = ModifierFlag::option;
  const Case cases[] = {
      {"U.S.", u'a', KeyStroke{KeyCode::a, 0}},
      {"U.S.", u'A', KeyStroke{KeyCode::a, shift}},
      {"U.S.", u'*', KeyStroke{KeyCode::keypadMultiply, 0}},  // not Shift-8: the earlier combination wins
      {"U.S.", u'.', KeyStroke{KeyCode::period, 0}},          // not the keypad's: the lower key wins
      {"U.S.", u'\u00E5', KeyStroke{KeyCode::a, option}},
      {"U.S.", u'\u00B4', KeyStroke{KeyCode::e, shift | option}},  // Option-E alone is dead
      {"U.S.", u'\u02C6', KeyStroke{KeyCode::i, option}},
      {"U.S.", u'\r', std::nullopt},
      {"U.S.", u'\u00E9', std::nullopt},
      {"German", u'@', KeyStroke{KeyCode::l, option}},
      {"German", u'\\', KeyStroke{KeyCode::digit7, shift | option}},
      {"German", u'\u20AC', KeyStroke{KeyCode::e, option}},
      {"German", u'y', KeyStroke{KeyCode::z, 0}},
      {"German", u'\'', KeyStroke{KeyCode::backslash, shift}},
      {"German", u'\u00E9', std::nullopt},
      {"German", u'\u00B4', std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.layout << " U+" << std::hex << int(c.character));
    setLayout(c.layout);
    auto map = ScreenLock::layoutMapForTest();
    auto it = map.find(c.character);
    EXPECT_EQ(it == map.end() ? std::nullopt : std::optional(it->second), c.stroke);
  }
  setLayout(std::nullopt);
  EXPECT_TRUE(ScreenLock::layoutMapForTest().empty());
}

TEST_F(ScreenLockTest, TheRightPasswordUnlocksAndAWrongOneDoesNot) {
  typeAndWait("wrong");
  EXPECT_TRUE(locked());
  typeAndWait(password);
  EXPECT_FALSE(locked());
  EXPECT_TRUE(mac->with([](SimState& s) { return s.keyboard.down.empty(); }))
      << "Return goes up after the screen unlocked on its way down";
  auto tried = attempts();
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_FALSE(tried[0].accepted);
  EXPECT_TRUE(tried[1].accepted);
  auto p = power();
  EXPECT_EQ(p.declarations, 2u);
  EXPECT_TRUE(p.assertions.empty()) << "each run releases its assertion";
  EXPECT_EQ(mac->log().count(SimLogKind::assertionReleased), 2u);
}

TEST_F(ScreenLockTest, TheTimingBudgetHoldsToTheMillisecond) {
  for (std::string_view text : {std::string_view(), std::string_view("abc")}) {
    SCOPED_TRACE(text.size());
    forgetPosted();
    const uint64_t start = time.nowNs();
    const uint64_t ended = typeAndWait(text);
    const auto n = static_cast<uint64_t>(text.size());
    EXPECT_EQ(ended - start, (800 + 4 * 14 + 700 + 150 + n * 2 * 14 + 150 + 2 * 14) * 1'000'000ull);
    std::vector<uint64_t> at;
    for (const auto& p : posted()) at.push_back((p.atNs - start) / 1'000'000);
    std::vector<uint64_t> expected = {800, 814, 1528, 1542};
    uint64_t t = 1556 + 150;
    for (uint64_t i = 0; i < 2 * n; ++i, t += 14) expected.push_back(t);
    t += 150;
    expected.push_back(t);
    expected.push_back(t + 14);
    EXPECT_EQ(at, expected);
    auto events = postedEvents();
    ASSERT_EQ(events.size(), expected.size());
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(events[i].keyCode, KeyCode::a);
      EXPECT_EQ(events[i].flags, ModifierFlag::command);
      EXPECT_EQ(events[i].down, i % 2 == 0);
    }
    for (size_t i = events.size() - 2; i < events.size(); ++i) {
      EXPECT_EQ(events[i].keyCode, KeyCode::returnKey);
      EXPECT_EQ(events[i].flags, 0u);
    }
  }
}

TEST_F(ScreenLockTest, ARunStopsAtTheFirstFailedCheckAndStillReleasesItsAssertion) {
  struct Case {
    const char* what;
    // Run on the main queue before every check, with the characters in the field so far.
    std::function<bool(SimMac&, size_t)> authorized;
    size_t keyEvents;
  };
  const Case cases[] = {
      {"the viewer goes after the third character", [](SimMac&, size_t typed) { return typed < 3; }, 4 + 6},
      {"the screen unlocks after the third character",
       [](SimMac& m, size_t typed) {
         if (typed == 3) m.with([](SimState& s) { s.lockScreen.locked = false; });
         return true;
       },
       4 + 6},
      {"the viewer goes during the first pause", [](SimMac&, size_t) { return false; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mac->with([](SimState& s) {
      s.input.posted.clear();
      s.lockScreen.field.clear();
      s.lockScreen.locked = true;
    });
    typeAndWait("abcdef", [&] { return c.authorized(*mac, field().size()); });
    auto typed = keys();
    EXPECT_EQ(typed.size(), c.keyEvents) << "nothing after the check that failed";
    for (const auto& e : typed) EXPECT_NE(e.keyCode, KeyCode::returnKey);
    EXPECT_TRUE(attempts().empty());
    EXPECT_TRUE(power().assertions.empty());
    EXPECT_TRUE(mac->with([](SimState& s) { return s.keyboard.down.empty(); })) << "no key left down";
  }
  EXPECT_EQ(power().declarations, 3u);
}

TEST_F(ScreenLockTest, OptionOnlyDeadKeyAndEmojiCharactersArriveWhole) {
  setLayout("German");
  const std::string text = "p@\u00E9\U0001F600x";
  mac->with([&](SimState& s) { s.lockScreen.password = text; });
  forgetPosted();
  typeAndWait(text);
  auto tried = attempts();
  ASSERT_EQ(tried.size(), 1u);
  EXPECT_TRUE(tried[0].text == text) << "the field held the whole password at Return";
  EXPECT_FALSE(locked());

  auto typed = keys();
  ASSERT_EQ(typed.size(), 4u + 10 + 2);
  struct Expected {
    uint16_t code;
    uint64_t flags;
    std::u16string units;
  };
  const Expected expected[] = {
      {KeyCode::p, 0, u"p"},
      {KeyCode::l, ModifierFlag::option, u"@"},
      {0, 0, u"\u00E9"},  // only a dead key makes it: typed by its text
      {0, 0, u"\U0001F600"},
      {KeyCode::x, 0, u"x"},
  };
  for (size_t i = 0; i < 5; ++i) {
    for (size_t half = 0; half < 2; ++half) {
      const auto& e = typed[4 + 2 * i + half];
      SCOPED_TRACE(testing::Message() << "character " << i << (half ? " up" : " down"));
      EXPECT_EQ(e.keyCode, expected[i].code);
      EXPECT_EQ(e.flags, expected[i].flags);
      EXPECT_EQ(e.down, half == 0);
      EXPECT_TRUE(e.unicodeString == expected[i].units);
    }
  }
}

TEST_F(ScreenLockTest, WithoutALayoutEveryCharacterGoesByItsText) {
  setLayout(std::nullopt);
  forgetPosted();
  typeAndWait(password);
  EXPECT_FALSE(locked());
  auto typed = keys();
  ASSERT_EQ(typed.size(), 4 + 2 * password.size() + 2);
  for (size_t i = 4; i < typed.size() - 2; ++i) {
    EXPECT_EQ(typed[i].keyCode, 0);
    EXPECT_EQ(typed[i].flags, 0u);
  }
}

TEST_F(ScreenLockTest, EventsThatCannotBeMadeAreSkipped) {
  mac->with([](SimState& s) {
    s.input.eventsCreatable = false;
    s.input.sourceAvailable = false;
  });
  int checks = 0;
  typeAndWait(password, [&] { return ++checks > 0; });
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(checks, 1 + static_cast<int>(password.size())) << "no check for an event never made";
  EXPECT_TRUE(power().assertions.empty());

  mac->with([](SimState& s) { s.input.eventsCreatable = true; });
  typeAndWait(password);
  EXPECT_FALSE(locked()) << "typed without an event source";
  for (const auto& e : keys()) EXPECT_EQ(e.source, std::nullopt);
}

TEST_F(ScreenLockTest, APasswordReachesNoLogAndNoTrace) {
  defaults->set("tidewater.host", "traceInput", true);
  auto injector = InputInjector::make(mac->with([](SimState& s) { return s.displays.main; }), services.eventPosting,
                                      services.power);
  // The viewer types at the lock screen too, key by key.
  for (uint16_t k : {KeyCode::t, KeyCode::r, KeyCode::digit0}) {
    injector->handle(InputEvent::Key{true, k, 0, false});
    injector->handle(InputEvent::Key{false, k, 0, false});
  }
  typeAndWait(password);
  EXPECT_FALSE(locked());
  injector->handle(InputEvent::Key{true, KeyCode::a, 0, false});
  EXPECT_EQ(loggedStartingWith("Trace: ").size(), 1u) << "traced again once unlocked";
  bool leaked = false;
  for (const auto& line : logged) leaked |= line.find(password) != std::string::npos;
  for (const auto& line : mac->log().lines()) leaked |= line.find(password) != std::string::npos;
  EXPECT_FALSE(leaked);
}

}  // namespace

namespace {

TEST_F(ScreenLockTest, ACharacterOfSeveralCodePointsGoesAsOneKeyStroke) {
  const std::string text = "e\u0301\U0001F469\u200D\U0001F4BB";
  mac->with([&](SimState& s) { s.lockScreen.password = text; });
  forgetPosted();
  typeAndWait(text);
  EXPECT_FALSE(locked());
  auto typed = keys();
  ASSERT_EQ(typed.size(), 4u + 4 + 2);
  EXPECT_TRUE(typed[4].unicodeString == u"e\u0301");
  EXPECT_TRUE(typed[6].unicodeString == u"\U0001F469\u200D\U0001F4BB");
  for (int i = 4; i < 8; ++i) EXPECT_EQ(typed[i].keyCode, 0);
}

}  // namespace
