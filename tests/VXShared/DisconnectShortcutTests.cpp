/*
 * Checks the disconnect shortcut at three levels: the stateless match of a key with modifier
 * flags, the detection of a new press, and the timed polling between start and stop. The polling
 * tests run on manual time, so nothing fires until advance reaches a poll, and the simulated
 * person holds the keys. Fired actions are recorded with their time, which lets a test check the
 * poll as well as the count.
 */
#include "VXShared/DisconnectShortcut.hpp"

#include "Foundation/Dispatch/ManualTime.hpp"
#include "Platform/Sim/SimMac.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace vx;

namespace {

constexpr uint64_t ctrlOptCmd = ModifierFlag::control | ModifierFlag::option | ModifierFlag::command;

TEST(DisconnectShortcut, MatchesTheThreeKeysWithExactlyControlOptionCommand) {
  struct Case {
    const char* what;
    uint16_t key;
    uint64_t flags;
    bool matches;
  } cases[] = {
      {"D", KeyCode::d, ctrlOptCmd, true},
      {"Delete", KeyCode::deleteKey, ctrlOptCmd, true},
      {"Forward Delete", KeyCode::forwardDelete, ctrlOptCmd, true},
      {"Q is not one of the keys", KeyCode::q, ctrlOptCmd, false},
      {"Shift held too", KeyCode::d, ctrlOptCmd | ModifierFlag::shift, false},
      {"Caps Lock is ignored", KeyCode::d, ctrlOptCmd | ModifierFlag::capsLock, true},
      {"Function, numeric pad and device bits are ignored", KeyCode::d,
       ctrlOptCmd | ModifierFlag::function | ModifierFlag::numericPad | ModifierFlag::nonCoalesced | 0x2009, true},
      {"without Option", KeyCode::d, ModifierFlag::control | ModifierFlag::command, false},
      {"no modifiers", KeyCode::d, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DisconnectShortcut::matches(c.key, c.flags), c.matches);
  }
}

TEST(DisconnectShortcut, UpdateIsTrueExactlyOnThePress) {
  // start is not called here: flags and key state are passed straight to update, so neither a
  // timer nor the simulated keyboard takes part.
  auto hold = DisconnectHold::make(SimMac::make()->services().hid);
  std::set<uint16_t> down{KeyCode::deleteKey};
  auto isDown = [&](uint16_t k) { return down.contains(k); };
  EXPECT_TRUE(hold->update(ctrlOptCmd, isDown));
  EXPECT_FALSE(hold->update(ctrlOptCmd, isDown)) << "still held";
  EXPECT_FALSE(hold->update(ModifierFlag::control | ModifierFlag::command, isDown)) << "Option let go";
  EXPECT_TRUE(hold->update(ctrlOptCmd, isDown)) << "Option again: a new press";
  // This update sees no key down, so the following one counts Forward Delete as a new press.
  down.clear();
  EXPECT_FALSE(hold->update(ctrlOptCmd, isDown));
  down.insert(KeyCode::forwardDelete);
  EXPECT_TRUE(hold->update(ctrlOptCmd, isDown));
}

class DisconnectHoldTest : public ::testing::Test {
 protected:
  // Declared first so that it is constructed before mac and hold and destroyed after them, since
  // the polls run on it.
  ManualTime time;
  std::shared_ptr<SimMac> mac = SimMac::make();
  std::shared_ptr<DisconnectHold> hold = DisconnectHold::make(mac->services().hid);
  std::vector<std::string> fired;  // "<label>@<ms since start>"

  // The action captures this, so it must not run once the fixture is gone. The division drops
  // parts of a millisecond.
  std::function<void()> record(std::string label) {
    return [this, label] { fired.push_back(label + "@" + std::to_string((time.nowNs() - ManualTime::kStartNs) / 1'000'000)); };
  }
  void pressShortcut() { mac->person().press({KeyCode::control, KeyCode::option, KeyCode::command, KeyCode::d}); }
};

TEST_F(DisconnectHoldTest, FiresOncePerPressAtThePollThatSeesIt) {
  hold->start(record("a"));
  time.advance(100ms);
  pressShortcut();
  // Polls fall at 60 and 120 ms and the press comes at 100, so 1 ns before 120 nothing has
  // happened yet.
  time.advance(20ms - 1ns);
  EXPECT_TRUE(fired.empty());
  time.advance(1ns);
  EXPECT_EQ(fired, std::vector<std::string>{"a@120"}) << "polls fall every 60 ms from the start";
  time.advance(1s);
  EXPECT_EQ(fired.size(), 1u) << "held for a second: one action";

  mac->person().keyUp(KeyCode::d);
  // The clock stands at 1120 ms. The poll at 1140 has to see D up, or the release would go
  // unnoticed; the press at 1180 is then seen by the poll at 1200.
  time.advance(60ms);
  mac->person().keyDown(KeyCode::d);
  time.advance(60ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"a@120", "a@1200"}));
}

TEST_F(DisconnectHoldTest, StartWhileWatchingKeepsTheFirstActionAndStopRearms) {
  hold->start(record("first"));
  hold->start(record("second"));
  pressShortcut();
  time.advance(60ms);
  EXPECT_EQ(fired, std::vector<std::string>{"first@60"});

  hold->stop();
  time.advance(1s);
  // This watch starts at 1060 ms and its first poll comes at 1120: the 60 ms count from the new
  // start, not from the old one.
  hold->start(record("third"));
  time.advance(60ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"first@60", "third@1120"}))
      << "stop forgets the press, so a shortcut still held fires for the new watch";
}

TEST_F(DisconnectHoldTest, StoppedOrGoneHoldNoLongerPolls) {
  hold->start(record("a"));
  hold->stop();
  auto other = DisconnectHold::make(mac->services().hid);
  other->start(record("gone"));
  // Dropping the last outside reference without stop has to end the polling, which works only if
  // the timer does not keep its hold alive.
  other.reset();
  pressShortcut();
  time.advance(1s);
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(time.pendingCount(), 0u) << "no timer left behind";
}

}  // namespace
