/*
 * Runs LockDeadlines on manual time and checks which actions run, and at which nanosecond. The
 * fixture's scheduler turns the requested seconds into a delayed block on the main queue, so only
 * advancing the clock makes a deadline fire; a recorded action then adds its label and time to a
 * shared list. A key holds one deadline until that fires or is cancelled, after which it can be
 * scheduled again.
 */
#include "VXShared/LockDeadlines.hpp"

#include "Foundation/Dispatch/ManualTime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vx;

namespace {

class LockDeadlinesTest : public ::testing::Test {
 protected:
  ManualTime time;
  std::vector<std::string> ran;  // "<label>@<ns since start>"
  std::shared_ptr<LockDeadlines> deadlines = LockDeadlines::make([](double seconds, LockDeadlines::Action action) {
    DispatchQueue::main()->asyncAfter(std::chrono::round<Nanos>(std::chrono::duration<double>(seconds)),
                                      std::move(action));
  });

  LockDeadlines::Action record(std::string label) {
    return [this, label] { ran.push_back(label + "@" + std::to_string(time.nowNs() - ManualTime::kStartNs)); };
  }
};

TEST_F(LockDeadlinesTest, OneDeadlinePerKeyAtTheFirstCallsDelayAndAction) {
  struct Case {
    bool isExplicit;
    uint64_t delayNs;
  } cases[] = {{true, 1'500'000'000}, {false, 6'500'000'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.isExplicit ? "explicit" : "connection lost");
    ran.clear();
    uint64_t start = time.nowNs();
    EXPECT_TRUE(deadlines->schedule("owner", c.isExplicit, record("first")));
    time.advance(1s);
    // One second in, a call with the opposite flag and another action returns false and alters
    // nothing: the explicit case still runs "first" 1.5 s after its start.
    EXPECT_FALSE(deadlines->schedule("owner", !c.isExplicit, record("second")));
    time.advanceTo(start + c.delayNs - 1);
    EXPECT_TRUE(ran.empty());
    time.advance(1ns);
    EXPECT_EQ(ran, std::vector<std::string>{"first@" + std::to_string(start + c.delayNs - ManualTime::kStartNs)});
    time.advance(10s);
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_FALSE(deadlines->cancel("owner")) << "idle again once fired";
  }
}

TEST_F(LockDeadlinesTest, CancelledTimerFindsAForeignTokenAndTheNewDeadlineKeepsItsOwnDelay) {
  EXPECT_FALSE(deadlines->cancel("owner")) << "nothing pending";
  EXPECT_TRUE(deadlines->schedule("owner", true, record("first")));
  time.advance(1s);
  EXPECT_TRUE(deadlines->cancel("owner"));
  EXPECT_TRUE(deadlines->schedule("owner", true, record("second")));
  // The second deadline is set at 1 s, so it is due at 1 + 1.5 = 2.5 s. The cancelled timer comes
  // due at 1.5 s, when the key is pending again, and must leave that newer deadline alone.
  time.advance(20s);
  EXPECT_EQ(ran, std::vector<std::string>{"second@2500000000"}) << "first timer fired at 1.5 s and did nothing";
}

TEST_F(LockDeadlinesTest, KeysAreIndependent) {
  deadlines->schedule("a", false, record("a"));
  deadlines->schedule("b", true, record("b"));
  EXPECT_TRUE(deadlines->cancel("b"));
  EXPECT_TRUE(deadlines->schedule("c", true, record("c")));
  time.advance(10s);
  EXPECT_EQ(ran, (std::vector<std::string>{"c@1500000000", "a@6500000000"}));
}

TEST_F(LockDeadlinesTest, ImmediateSchedulerLeavesTheKeyIdleAndTheActionMayScheduleAgain) {
  int runs = 0;
  std::shared_ptr<LockDeadlines> now;
  now = LockDeadlines::make([](double, LockDeadlines::Action action) { action(); });
  bool innerScheduled = false;
  EXPECT_TRUE(now->schedule("owner", false, [&] {
    ++runs;
    innerScheduled = now->schedule("owner", true, [&] { ++runs; });
  }));
  EXPECT_TRUE(innerScheduled) << "the key is idle before its action runs";
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(now->cancel("owner"));
}

TEST_F(LockDeadlinesTest, TimerOfAGoneObjectDoesNothing) {
  deadlines->schedule("owner", true, record("lock"));
  // The queued block still comes due at 1.5 s, but with the object gone it must not run the
  // action.
  deadlines.reset();
  time.advance(10s);
  EXPECT_TRUE(ran.empty());
}

}  // namespace
