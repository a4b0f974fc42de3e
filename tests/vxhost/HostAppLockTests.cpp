// The lock policy through the controller on manual time: locks after viewers leave as they
// chose, the lock watcher's notices, and unlock requests typed into the simulated lock
// screen.
#include "support/HostHarness.hpp"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;

namespace {

constexpr const char* kRightPassword = "Corr3ct horse";

class HostLock : public ::testing::Test {
 protected:
  HostLock() {
    h.mac->with([](SimState& s) { s.lockScreen.password = kRightPassword; });
    h.menu.credentials = {a, b};
    h.launch();
  }

  std::shared_ptr<ViewerEnd> viewer(const SessionCredential& c, int64_t desktop, bool lockIfLost = false,
                                    bool wantsStatus = false) {
    Hello hello = HostHarness::helloFor(c, desktop);
    hello.lockIfLost = lockIfLost;
    hello.wantsPasswordEntryStatus = wantsStatus;
    auto end = h.connect(c, hello);
    EXPECT_TRUE(h.app->sessions.contains(desktop));
    return end;
  }
  bool locked() const {
    return h.mac->with([](SimState& s) { return s.lockScreen.locked; });
  }
  size_t lockCalls() const {
    return h.mac->log().count(SimLogKind::screenLocked);
  }
  // The lock notices a viewer got, in order.
  static std::vector<int> notices(const ViewerEnd& v) {
    std::vector<int> out;
    for (size_t i = 0; i < v.got.size(); ++i)
      if (v.got[i] == Msg::locked && v.payloads[i].size() == 1) out.push_back(v.payloads[i][0]);
    return out;
  }
  void unlockWith(const std::string& password, const SessionRef& session) {
    h.app->unlock(SecretBytes(Bytes(password.begin(), password.end())), session);
  }
  size_t linesStartingWith(const std::string& prefix) const {
    return std::count_if(h.logs.begin(), h.logs.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  // Nothing of any password reached the log.
  void expectNoPasswordLogged() const {
    for (const auto& l : h.logs) {
      EXPECT_EQ(l.find(kRightPassword), std::string::npos);
      EXPECT_EQ(l.find("wrong-one"), std::string::npos);
    }
  }

  const SessionCredential a = HostHarness::pairing(1), b = HostHarness::pairing(2);
  HostHarness h;
  // ScreenLock's typing reaches the simulated Mac through the process-wide slots.
  ServiceSlots slots = installSlots(h.environment.services);
};

TEST_F(HostLock, EachWayOfLeavingLocksAsItsViewerChose) {
  enum class End { lost, disconnect };
  struct Case {
    const char* what;
    End end;
    bool lockIfLost;
    bool lockAfter;
    bool sameOwnerElsewhere;
    std::optional<Nanos> lockAfterDelay;  // absent: no lock
    const char* scheduled;
    const char* request;
  };
  const Case cases[] = {
      {"lost with the lost-connection policy", End::lost, true, false, false, 6500ms,
       "Lock scheduled after connection loss", "Lock request (connection lost): requested"},
      {"lockNow, then disconnect", End::disconnect, false, true, false, 1500ms, "Lock scheduled after disconnect",
       "Lock request (requested disconnect): requested"},
      {"lockNow, then lost", End::lost, true, true, false, 1500ms, "Lock scheduled after disconnect",
       "Lock request (requested disconnect): requested"},
      {"own disconnect with the lost-connection policy", End::disconnect, true, false, false, std::nullopt, "", ""},
      {"lost without the policy", End::lost, false, false, false, std::nullopt, "", ""},
      {"lost while the owner holds another desktop", End::lost, true, false, true, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    h.logs.clear();
    h.mac->with([](SimState& s) { s.lockScreen.locked = false; });
    h.time.advance(2s);  // the watcher sees it unlocked
    const size_t callsBefore = lockCalls();
    std::shared_ptr<ViewerEnd> other;
    if (c.sameOwnerElsewhere) other = viewer(a, 1, true);
    auto v = viewer(a, 0, c.lockIfLost);
    h.app->sessions.at(0)->lockAfter = c.lockAfter;
    if (c.end == End::lost) {
      h.net->links().back()->reset();
    } else {
      v->conn->send(Msg::disconnect, {});
    }
    h.time.runUntilIdle();
    ASSERT_FALSE(h.app->sessions.contains(0));
    if (!c.lockAfterDelay) {
      h.time.advance(10s);
      EXPECT_EQ(lockCalls(), callsBefore);
      EXPECT_EQ(linesStartingWith("Lock scheduled") + linesStartingWith("Lock request"), 0u);
    } else {
      EXPECT_EQ(h.logCount(c.scheduled), 1u);
      h.time.advance(*c.lockAfterDelay - 1ms);
      EXPECT_FALSE(locked());
      h.time.advance(1ms);
      EXPECT_TRUE(locked());
      EXPECT_EQ(lockCalls(), callsBefore + 1);
      EXPECT_EQ(h.logCount(c.request), 1u);
    }
    if (other) {
      other->conn->send(Msg::disconnect, {});
      h.time.runUntilIdle();
    }
    h.time.advance(10s);
  }
}

TEST_F(HostLock, TheSameOwnerBackInTimeOnAnySlotCancelsTheLock) {
  for (int64_t back : {0, 3}) {
    SCOPED_TRACE(back);
    h.logs.clear();
    auto v = viewer(a, 0, true);
    h.net->links().back()->reset();
    h.time.runUntilIdle();
    EXPECT_TRUE(h.logged("Lock scheduled after connection loss"));
    h.time.advance(6499ms);
    auto again = viewer(a, back);
    EXPECT_TRUE(h.logged("Lock cancelled: peer reconnected"));
    h.time.advance(10s);
    EXPECT_FALSE(locked());
    EXPECT_EQ(lockCalls(), 0u);
    again->conn->send(Msg::disconnect, {});
    h.time.runUntilIdle();
    h.time.advance(10s);
  }
  // Another owner taking the slot does not cancel it.
  auto v = viewer(a, 0, true);
  h.net->links().back()->reset();
  h.time.runUntilIdle();
  h.time.advance(3s);
  auto stranger = viewer(b, 0);
  h.time.advance(3500ms);
  EXPECT_TRUE(locked());
}

TEST_F(HostLock, ALockDeadlineOnALockedScreenOrWithoutTheCallDoesNothingOrSaysSo) {
  auto v = viewer(a, 0, true);
  h.mac->person().lockScreen();
  h.net->links().back()->reset();
  h.time.runUntilIdle();
  h.time.advance(7s);
  EXPECT_EQ(lockCalls(), 1u) << "only the person's";
  EXPECT_EQ(linesStartingWith("Lock request"), 0u);

  h.mac->with([](SimState& s) {
    s.lockScreen.locked = false;
    s.lockScreen.immediateLockAvailable = false;
  });
  h.time.advance(2s);
  auto w = viewer(a, 0, true);
  h.net->links().back()->reset();
  h.time.runUntilIdle();
  h.time.advance(7s);
  EXPECT_FALSE(locked());
  EXPECT_TRUE(h.logged("Lock request (connection lost): request failed"));
}

TEST_F(HostLock, TheWatcherTellsEveryViewerOnceASecond) {
  auto main = viewer(a, 0);
  auto side = viewer(b, 2);
  h.app->sessions.at(0)->isMain = true;
  std::map<const Session*, int64_t> frames;
  h.app->seams.totalCaptured = [&](const Session& s) { return frames[&s]; };

  // Locked at the Mac with no frames after it: the viewers ask for the password.
  h.mac->person().lockScreen();
  h.time.advance(1s);
  EXPECT_TRUE(h.logged("Lock state: locked with 2 open sessions"));
  h.time.advance(1499ms);
  EXPECT_TRUE(notices(*main).empty());
  h.time.advance(1ms);
  EXPECT_TRUE(h.logged("Lock: no frames, requesting password in the viewer"));
  EXPECT_EQ(notices(*main), std::vector<int>{1});
  EXPECT_EQ(notices(*side), std::vector<int>{1});

  // Unlocked: 0 to all.
  h.mac->with([](SimState& s) { s.lockScreen.locked = false; });
  h.time.advance(1s);
  EXPECT_TRUE(h.logged("Lock state: unlocked with 2 open sessions"));
  EXPECT_EQ(notices(*main), (std::vector<int>{1, 0}));
  EXPECT_EQ(notices(*side), (std::vector<int>{1, 0}));

  // Frames that keep coming on the main desktop after the lock: the lock screen streams.
  h.mac->person().lockScreen();
  h.time.advance(1s);
  frames[h.app->sessions.at(0).get()] += 5;
  frames[h.app->sessions.at(2).get()] += 5;
  h.time.advance(1500ms);
  EXPECT_TRUE(h.logged("Lock: remote capture active, streaming lock screen"));
  EXPECT_EQ(notices(*side), (std::vector<int>{1, 0, 3}));

  // Only a side desktop's frames: not the lock screen.
  h.mac->with([](SimState& s) { s.lockScreen.locked = false; });
  h.time.advance(1s);
  h.mac->person().lockScreen();
  h.time.advance(1s);
  frames[h.app->sessions.at(2).get()] += 5;
  h.time.advance(1500ms);
  EXPECT_EQ(notices(*side), (std::vector<int>{1, 0, 3, 0, 1}));

  // Unlocked again before the decision: nothing but the unlock.
  h.mac->with([](SimState& s) { s.lockScreen.locked = false; });
  h.time.advance(1s);
  h.mac->person().lockScreen();
  h.time.advance(1s);
  h.mac->with([](SimState& s) { s.lockScreen.locked = false; });
  h.time.advance(1s);
  EXPECT_EQ(notices(*side), (std::vector<int>{1, 0, 3, 0, 1, 0, 0}));
  EXPECT_EQ(h.logCount("Lock state: locked with 2 open sessions"), 4u);
}

TEST_F(HostLock, AnUnlockWithTheRightPasswordUnlocksAndAWrongOneLeavesItLocked) {
  auto v = viewer(a, 0, false, true);
  auto other = viewer(b, 1);
  h.mac->person().lockScreen();
  h.time.advance(3s);
  const SessionRef session = h.app->sessions.at(0);

  unlockWith("wrong-one", session);
  unlockWith(kRightPassword, session);  // during the first: dropped
  EXPECT_TRUE(h.app->unlocking);
  h.time.advance(60s);
  EXPECT_FALSE(h.app->unlocking);
  EXPECT_TRUE(locked());
  auto attempts = h.mac->with([](SimState& s) { return s.lockScreen.attempts; });
  ASSERT_EQ(attempts.size(), 1u) << "one typing run at a time";
  EXPECT_FALSE(attempts[0].accepted);
  EXPECT_EQ(h.logCount("Unlock requested. Typing into the lock screen"), 1u);
  EXPECT_EQ(h.logCount("Unlock: still locked (password rejected or input unavailable)"), 1u);
  EXPECT_EQ(notices(*v), (std::vector<int>{1, 4, 2}));
  EXPECT_EQ(notices(*other), (std::vector<int>{1, 2})) << "the typed notice goes to the requester alone";

  unlockWith(kRightPassword, session);
  h.time.advance(60s);
  EXPECT_FALSE(locked());
  EXPECT_TRUE(h.logged("Unlock: Mac unlocked"));
  EXPECT_EQ(notices(*v), (std::vector<int>{1, 4, 2, 4, 0})) << "the watcher tells the unlock";
  EXPECT_EQ(notices(*other), (std::vector<int>{1, 2, 0}));

  // Not locked: everyone hears so and nothing is typed.
  unlockWith(kRightPassword, session);
  h.time.advance(10s);
  EXPECT_EQ(notices(*other), (std::vector<int>{1, 2, 0, 0}));
  EXPECT_EQ(h.mac->with([](SimState& s) { return s.lockScreen.attempts.size(); }), 2u);
  expectNoPasswordLogged();
}

TEST_F(HostLock, ARequesterThatLeavesBeforeTypingGetsNothingTyped) {
  auto v = viewer(a, 0);
  auto other = viewer(b, 1);
  h.mac->person().lockScreen();
  h.time.advance(3s);
  unlockWith(kRightPassword, h.app->sessions.at(0));
  v->conn->close("gone");
  h.time.advance(60s);
  EXPECT_TRUE(locked());
  EXPECT_TRUE(h.mac->with([](SimState& s) { return s.lockScreen.attempts.empty(); }));
  EXPECT_TRUE(h.logged("Unlock: still locked (password rejected or input unavailable)"));
  EXPECT_EQ(notices(*other), (std::vector<int>{1, 2}));
  expectNoPasswordLogged();
}

}  // namespace
