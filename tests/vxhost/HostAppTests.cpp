// The controller whole, on manual time: the simulated Mac, the memory transport, a menu-app
// stand-in on the fake local sockets and viewers with their pairing keys.
#include "support/HostHarness.hpp"

#include "Platform/Sim/SimMac.hpp"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::test;
using M = LocalMessage;

namespace {

const std::string kStopped = "No authorized peers. TLS listener stopped";
const std::string kReady1 = "TLS listener ready on port 47801 with 1 keys";

class HostAppTest : public ::testing::Test {
 protected:
  // Launched, with the menu's keys installed.
  void launchWith(std::vector<SessionCredential> credentials) {
    h.menu.credentials = std::move(credentials);
    h.launch();
  }
  HostHarness h;
};

TEST_F(HostAppTest, TheProbeReportsOnceAndWaitsLongerOnlyWhileThePromptIsOpen) {
  struct Case {
    const char* what;
    bool trusted;
    bool prompt;
    Nanos wait;
  };
  for (const Case& c : {Case{"trusted, prompt", true, true, 300ms}, Case{"untrusted, no prompt", false, false, 300ms},
                        Case{"untrusted, prompt", false, true, 20s}}) {
    SCOPED_TRACE(c.what);
    h.menu.clear();
    h.mac->person().grant(SimPerson::Permission::accessibility, c.trusted);
    HostEnvironment env = h.environment;
    env.arguments = {"vxhost", "--check-access"};
    if (c.prompt) env.arguments.push_back("--prompt");
    const uint64_t start = h.time.nowNs();
    EXPECT_EQ(runAccessProbe(env), 0);
    EXPECT_EQ(h.time.nowNs() - start, static_cast<uint64_t>(c.wait.count()));
    EXPECT_EQ(h.menu.all<M::HostAccess>(), (std::vector{M::HostAccess{true, c.trusted}}));
  }
  EXPECT_EQ(h.mac->log().count(SimLogKind::accessibilityPrompted), 1u) << "the dialogue shows only when untrusted";
}

TEST_F(HostAppTest, StartUpLockRetriesEverySecondAndHoldsEverythingBack) {
  ASSERT_TRUE(VXStore::setLockAtStartup(true));
  h.mac->with([](SimState& s) { s.lockScreen.immediateLockAvailable = false; });
  launchWith({HostHarness::pairing(1)});
  h.time.advance(3500ms);
  EXPECT_TRUE(h.menu.all<M::RequestHostKeys>().empty()) << "nothing starts while the Mac is unlocked";
  EXPECT_FALSE(h.logged(kReady1));
  EXPECT_EQ(h.mac->log().count(SimLogKind::screenLocked), 0u);

  // With the framework there, the next retry locks, and the one after starts the host.
  h.mac->with([](SimState& s) { s.lockScreen.immediateLockAvailable = true; });
  h.time.advance(1s);
  EXPECT_EQ(h.mac->log().count(SimLogKind::screenLocked), 1u);
  h.time.advance(1s);
  EXPECT_EQ(h.menu.all<M::RequestHostKeys>().size(), 1u);
  EXPECT_TRUE(h.logged(kReady1));
  EXPECT_TRUE(h.app->wasLocked);
}

TEST_F(HostAppTest, AnAlreadyLockedMacStartsAtOnceWithoutALockCall) {
  ASSERT_TRUE(VXStore::setLockAtStartup(true));
  h.mac->person().lockScreen();
  launchWith({HostHarness::pairing(1)});
  EXPECT_EQ(h.mac->log().count(SimLogKind::screenLocked), 1u) << "only the person's";
  EXPECT_TRUE(h.logged("Host started on port 47801, source screen, 30 Mbps, macOS Version 14.5 (Build 23F79)"));
  EXPECT_TRUE(h.logged("Permissions: Screen Recording=YES, Accessibility=YES"));
  EXPECT_TRUE(h.logged(kReady1));
}

TEST_F(HostAppTest, KeysAreAskedForEveryTwoSecondsUntilASnapshotAndAnEmptyOneChangesNothing) {
  h.menu.answers = false;
  h.launch();
  h.time.advance(6500ms);
  EXPECT_EQ(h.menu.all<M::RequestHostKeys>().size(), 4u) << "at 0, 2, 4 and 6 s";
  h.sendKeys({});
  h.time.advance(10s);
  EXPECT_EQ(h.menu.all<M::RequestHostKeys>().size(), 4u);
  EXPECT_FALSE(h.app->secureListener);
  EXPECT_FALSE(h.logged(kStopped)) << "the empty set equals the initial one";

  // A menu app that comes back is not asked again: the snapshot came.
  h.stopMenu();
  h.startMenu();
  h.sendKeys({HostHarness::pairing(1)});
  EXPECT_TRUE(h.logged(kReady1));
}

TEST_F(HostAppTest, AMenuThatAppearsLateIsAskedAndTheHostListens) {
  h.stopMenu();
  h.launch();
  h.time.advance(4s);
  h.menu.credentials = {HostHarness::pairing(1)};
  h.startMenu();
  h.time.advance(2s);
  EXPECT_EQ(h.menu.all<M::RequestHostKeys>().size(), 1u);
  EXPECT_TRUE(h.logged(kReady1));
}

TEST_F(HostAppTest, AHelloTakesItsSlotAndTheMenuSeesTheCount) {
  const auto a = HostHarness::pairing(1);
  launchWith({a});
  auto v = h.viewer(a, 0, "Office");
  ASSERT_TRUE(v->ready);
  EXPECT_FALSE(v->closed);
  ASSERT_EQ(h.app->sessions.size(), 1u);
  EXPECT_TRUE(h.app->pending.empty());
  auto statuses = h.menu.all<M::HostStatus>();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().count, 1);
  EXPECT_EQ(statuses.back().client, "Office");
  EXPECT_TRUE(std::any_of(h.logs.begin(), h.logs.end(),
                          [](const std::string& l) { return l.rfind("Incoming connection from ", 0) == 0; }));
}

TEST_F(HostAppTest, HelloRefusals) {
  const auto a = HostHarness::pairing(1), b = HostHarness::pairing(2);
  launchWith({a, b});
  struct Case {
    const char* what;
    std::function<std::optional<Hello>()> hello;
    std::string reason;
  };
  const Case cases[] = {
      {"no hello", [] { return std::nullopt; }, "Hello timed out"},
      {"another identity's client ID",
       [&] {
         auto hh = HostHarness::helloFor(a);
         hh.lockClientID = b.identity;
         hh.lockOwner = HostHarness::ownerToken(b.key, b.identity);
         return std::optional(hh);
       },
       "Invalid Hello"},
      {"no lock owner",
       [&] {
         auto hh = HostHarness::helloFor(a);
         hh.lockOwner.reset();
         return std::optional(hh);
       },
       "Invalid Hello"},
      {"a size out of bounds", [&] {
         auto hh = HostHarness::helloFor(a);
         hh.pointsWide = 0;
         return std::optional(hh);
       }, "Invalid Hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = h.connect(a, c.hello());
    const uint64_t start = h.time.nowNs();
    h.time.advance(6s);
    ASSERT_TRUE(v->closed);
    EXPECT_TRUE(h.logged("session[1]: session ended (" + c.reason + ")"));
    if (c.reason == "Hello timed out") {
      EXPECT_EQ(v->closedAt - start, 5'000'000'000u);
    }
    EXPECT_TRUE(h.app->pending.empty());
    EXPECT_TRUE(h.app->sessions.empty());
  }
  // A second hello after an accepted one.
  auto v = h.viewer(a);
  v->conn->send(Msg::hello, HostHarness::helloFor(a).encoded());
  h.time.runUntilIdle();
  EXPECT_TRUE(h.logged("session[1]: session ended (Unexpected session message)"));
}

TEST_F(HostAppTest, AnEqualSnapshotInAnotherOrderRestartsNothingAndANewSetClosesWhatItNoLongerCovers) {
  const auto a = HostHarness::pairing(1), b = HostHarness::pairing(2), c = HostHarness::pairing(3);
  launchWith({a, b});
  auto connected = h.viewer(a);
  auto waiting = h.connect(b, std::nullopt);
  ASSERT_EQ(h.app->pending.size(), 1u);
  const auto listener = h.app->secureListener;

  h.sendKeys({b, a});
  EXPECT_EQ(h.app->secureListener, listener);
  EXPECT_FALSE(waiting->closed);

  // A key more: the connected session's token still matches, pending ones start over.
  h.sendKeys({b, a, c});
  EXPECT_NE(h.app->secureListener, listener);
  EXPECT_TRUE(waiting->closed);
  EXPECT_TRUE(h.logged("session[1]: session ended (Authorization changed)"));
  EXPECT_FALSE(connected->closed);
  EXPECT_TRUE(h.logged("TLS listener ready on port 47801 with 3 keys"));

  // Replacing the connected identity's key ends its session.
  h.sendKeys({b, HostHarness::pairing(1, 0x99), c});
  EXPECT_TRUE(connected->closed);
  EXPECT_TRUE(h.logged("session[1]: session ended (Pairing revoked)"));
}

TEST_F(HostAppTest, RevocationAnnouncesEveryThreeSecondsUntilConfirmed) {
  const auto a = HostHarness::pairing(1);
  launchWith({a});
  auto requester = h.connect(a, std::nullopt);
  ASSERT_EQ(h.app->pending.size(), 1u);
  const auto session = h.app->pending.front();
  EXPECT_FALSE(h.app->revokeAuthenticated(HostHarness::pairing(5).identity, session));
  ASSERT_TRUE(h.app->revokeAuthenticated(a.identity, session));
  h.time.runUntilIdle();
  EXPECT_TRUE(h.logged(kStopped));
  EXPECT_FALSE(h.app->secureListener);
  EXPECT_FALSE(requester->closed) << "the requester waits";

  // The snapshot still has the key: left out.
  h.sendKeys({a});
  EXPECT_TRUE(h.app->acceptedKeys.empty());

  // The requester's confirmation must come before its hello time-out closes it.
  h.time.advance(3500ms);
  EXPECT_EQ(h.menu.all<M::ForgetPeer>(), (std::vector(2, M::ForgetPeer{a.identity, a.peerAccount()})));
  h.sendFromMenu(M{M::ConfirmRevocation{HostHarness::pairing(7).identity, a.peerAccount()}});
  EXPECT_FALSE(requester->has(Msg::forgetAck)) << "a confirmation of another id is ignored";
  h.sendFromMenu(M{M::ConfirmRevocation{a.identity, a.peerAccount()}});
  EXPECT_TRUE(requester->has(Msg::forgetAck));
  h.time.advance(9s);
  EXPECT_EQ(h.menu.all<M::ForgetPeer>().size(), 2u);
}

TEST_F(HostAppTest, AcceptsOwnerNeedsAFullTokenAndAUUID) {
  const auto a = HostHarness::pairing(1);
  launchWith({a});
  const std::string token = HostHarness::ownerToken(a.key, a.identity);
  EXPECT_TRUE(h.app->acceptsOwner(token, a.identity));
  EXPECT_FALSE(h.app->acceptsOwner(token.substr(0, 43), a.identity));
  EXPECT_FALSE(h.app->acceptsOwner(token, "not-a-uuid"));
  EXPECT_FALSE(h.app->acceptsOwner(HostHarness::ownerToken(a.key, HostHarness::pairing(2).identity), a.identity));
}

TEST_F(HostAppTest, TheSeventeenthPendingConnectionIsRefusedUntilOneTimesOut) {
  const auto a = HostHarness::pairing(1);
  launchWith({a});
  std::vector<std::shared_ptr<ViewerEnd>> ends;
  for (int i = 0; i < 16; ++i) ends.push_back(h.connect(a, std::nullopt));
  h.time.advance(1s);
  auto refused = h.connect(a, std::nullopt);
  EXPECT_EQ(h.app->pending.size(), 16u);
  EXPECT_TRUE(refused->closed);
  EXPECT_FALSE(refused->ready);
  h.time.advance(4s);  // the first 16 time out at 5 s
  EXPECT_TRUE(h.app->pending.empty());
  auto next = h.connect(a, std::nullopt);
  EXPECT_EQ(h.app->pending.size(), 1u);
}

TEST_F(HostAppTest, OnlyConnectionsPastTLSCountTowardTheSixteen) {
  const auto a = HostHarness::pairing(1);
  launchWith({a});
  // Twenty peers whose TLS never gets going hold no pending place.
  const size_t first = h.net->links().size();
  h.net->setNewLinksStalled(true);
  std::vector<std::shared_ptr<ViewerEnd>> stuck;
  for (int i = 0; i < 20; ++i) stuck.push_back(h.connect(a, std::nullopt));
  h.net->setNewLinksStalled(false);
  EXPECT_TRUE(h.app->pending.empty());
  EXPECT_EQ(h.app->securing.size(), 20u);
  auto served = h.viewer(a, 0, "Office");
  EXPECT_TRUE(served->ready);
  EXPECT_EQ(h.app->sessions.size(), 1u) << "a real viewer gets through while they wait";

  std::vector<std::shared_ptr<ViewerEnd>> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(h.connect(a, std::nullopt));
  EXPECT_EQ(h.app->pending.size(), 16u);
  EXPECT_TRUE(h.connect(a, std::nullopt)->closed) << "the seventeenth past TLS is refused at once";

  // Those that finish TLS now find the sixteen places taken and are cancelled.
  const auto links = h.net->links();
  for (size_t i = 0; i < stuck.size(); ++i) links[first + i]->toServer().setStalled(false);
  h.time.runUntilIdle();
  EXPECT_TRUE(h.app->securing.empty());
  EXPECT_EQ(h.app->pending.size(), 16u);
  for (const auto& end : stuck) {
    EXPECT_TRUE(end->closed);
    EXPECT_FALSE(end->ready);
  }
  EXPECT_FALSE(served->closed);
}

TEST_F(HostAppTest, ANewerViewerOfAnotherOwnerReplacesTheSlotHolder) {
  const auto a = HostHarness::pairing(1), b = HostHarness::pairing(2);
  launchWith({a, b});
  std::vector<std::string> locks;
  h.app->seams.scheduleLock = [&](const SessionRef& s) { locks.push_back(s->clientName); };
  auto first = h.viewer(a, 0, "first");
  auto second = h.viewer(b, 0, "second");
  ASSERT_TRUE(first->has(Msg::bye));
  h.time.advance(1s);
  ASSERT_TRUE(first->closed);
  // The new display of the slot holds the main queue through the window server's waits
  // (100 ms steps), and the viewer's end hears of the close on that queue: count from the
  // bye, to the step.
  const uint64_t after = first->closedAt - *first->firstAt(Msg::bye);
  EXPECT_GE(after, 300'000'000u);
  EXPECT_LE(after, 400'000'000u);
  EXPECT_FALSE(second->closed);
  EXPECT_TRUE(second->has(Msg::helloAck));
  EXPECT_TRUE(h.logged("session[1]: session ended (another client connected)"));
  EXPECT_EQ(locks, std::vector<std::string>{"first"}) << "by promotion only; its own end changes nothing";
  EXPECT_EQ(h.app->sessions.at(0)->clientName, "second");
}

TEST_F(HostAppTest, AReconnectWithinSixSecondsKeepsTheDisplayAndCancelsTheLock) {
  const auto a = HostHarness::pairing(1);
  launchWith({a});
  std::vector<int64_t> released;
  h.app->seams.releaseDesktop = [&](int64_t d) { released.push_back(d); };
  h.app->seams.scheduleLock = [&](const SessionRef& s) {
    h.app->lockTimers->schedule(s->lockOwner, false, [] {});
  };
  auto v = h.viewer(a);
  h.net->links().back()->reset();
  h.time.runUntilIdle();
  ASSERT_TRUE(h.app->sessions.empty());
  h.time.advance(5s);
  auto again = h.viewer(a);
  EXPECT_TRUE(h.logged("Lock cancelled: peer reconnected"));
  h.time.advance(10s);
  EXPECT_TRUE(released.empty());

  // A viewer's own disconnect releases after 1.3 s.
  again->conn->send(Msg::disconnect, {});
  h.time.runUntilIdle();
  h.time.advance(1299ms);
  EXPECT_TRUE(released.empty());
  h.time.advance(1ms);
  EXPECT_EQ(released, std::vector<int64_t>{0});
}

TEST_F(HostAppTest, TheKeyboardShortcutGoesToTheFocusedOrFirstViewerOfOneOwner) {
  const auto a = HostHarness::pairing(1), b = HostHarness::pairing(2);
  launchWith({a, b});
  auto v0 = h.viewer(a, 0), v1 = h.viewer(a, 1);
  h.time.advance(1s);  // their negotiations end
  auto press = [&](std::initializer_list<uint16_t> keys) {
    h.mac->person().press(keys);
    h.time.runUntilIdle();
    h.mac->person().releaseAll();
    h.time.runUntilIdle();
  };
  press({KeyCode::control, KeyCode::option, KeyCode::command, KeyCode::q});
  EXPECT_TRUE(v0->has(Msg::disconnectRequested));
  EXPECT_FALSE(v1->has(Msg::disconnectRequested));
  EXPECT_EQ(h.logCount("Host: requesting viewer disconnect from keyboard"), 1u);

  h.app->sessions.at(1)->focused = true;
  press({KeyCode::shift, KeyCode::control, KeyCode::option, KeyCode::command, KeyCode::q});
  EXPECT_FALSE(v1->has(Msg::disconnectRequested)) << "Shift held";
  press({KeyCode::control, KeyCode::option, KeyCode::command, KeyCode::d});
  EXPECT_TRUE(v1->has(Msg::disconnectRequested));

  // Two owners, none focused: nothing.
  h.app->sessions.at(1)->focused = false;
  auto other = h.viewer(b, 1);
  h.time.advance(1s);
  const size_t before = h.logCount("Host: requesting viewer disconnect from keyboard");
  press({KeyCode::control, KeyCode::option, KeyCode::command, KeyCode::q});
  EXPECT_EQ(h.logCount("Host: requesting viewer disconnect from keyboard"), before);
}

TEST_F(HostAppTest, TheLastSessionTakesThePerHostMachineryAndStaleCursorWithIt) {
  const auto a = HostHarness::pairing(1);
  launchWith({a});
  auto v0 = h.viewer(a, 0), v1 = h.viewer(a, 1);
  h.time.advance(1s);  // their negotiations end
  EXPECT_EQ(h.mac->log().count(SimLogKind::keyMonitorAdded), 1u);
  ASSERT_TRUE(h.app->cursor->isPolling());
  h.mac->person().showCursor(SimCursorKind::arrow);
  h.time.advance(CursorBroadcast::period);
  ASSERT_FALSE(h.app->cursor->lastCursor().empty());
  v0->conn->close("bye");
  h.time.runUntilIdle();
  EXPECT_TRUE(h.app->disconnectMonitor);
  v1->conn->close("bye");
  h.time.runUntilIdle();
  EXPECT_EQ(h.mac->log().count(SimLogKind::keyMonitorRemoved), 1u);
  EXPECT_FALSE(h.app->cursor->isPolling());
  EXPECT_TRUE(h.app->cursor->lastCursor().empty());
  auto next = h.viewer(a, 0);
  EXPECT_FALSE(next->has(Msg::cursor));
  EXPECT_EQ(h.menu.all<M::HostStatus>().back().count, 1);
}

TEST_F(HostAppTest, CommandsFromTheMenu) {
  const auto a = HostHarness::pairing(1), b = HostHarness::pairing(2);
  launchWith({a, b});
  auto v0 = h.viewer(a, 0, "First"), v1 = h.viewer(b, 1, "Office");
  h.app->sessions.at(0)->clientName.clear();  // as a viewer that gave no name
  h.menu.clear();
  h.sendFromMenu(M{M::HostCommand{HostAction::report}});
  ASSERT_EQ(h.menu.all<M::HostStatus>().size(), 1u);
  EXPECT_EQ(h.menu.all<M::HostStatus>()[0], (M::HostStatus{2, "Office", true, true, false}));

  h.sendFromMenu(M{M::HostCommand{HostAction::askScreen}});
  EXPECT_TRUE(h.logged("Requesting Screen Recording permission after Allow"));
  EXPECT_EQ(h.mac->log().count(SimLogKind::screenCaptureRequested), 0u) << "already granted";
  h.mac->person().grant(SimPerson::Permission::accessibility, false);
  h.sendFromMenu(M{M::HostCommand{HostAction::askAccessibility}});
  EXPECT_TRUE(h.logged("Requesting Accessibility permission after Allow"));
  EXPECT_EQ(h.mac->log().count(SimLogKind::accessibilityPrompted), 1u);
  int broadcasts = 0;
  h.app->seams.broadcastSpaces = [&](bool force) { broadcasts += force; };
  h.sendFromMenu(M{M::HostCommand{HostAction::desktops}});
  EXPECT_EQ(broadcasts, 1);
}

TEST_F(HostAppTest, ThousandConnectionsLeaveNothingBehind) {
  const auto a = HostHarness::pairing(1);
  launchWith({a});
  h.time.advance(10s);
  const size_t pendingWork = h.time.pendingCount();
  for (int round = 0; round < 20; ++round) {
    std::vector<std::shared_ptr<ViewerEnd>> ends;
    for (int i = 0; i < 50; ++i) ends.push_back(h.viewer(a, i % 8));
    for (auto& e : ends) e->conn->close("done");
    h.time.runUntilIdle();
  }
  // Long enough for every delayed release and layout retry of the last round to run.
  h.time.advance(60s);
  EXPECT_TRUE(h.app->sessions.empty());
  EXPECT_TRUE(h.app->pending.empty());
  EXPECT_FALSE(h.app->disconnectMonitor);
  EXPECT_EQ(h.time.pendingCount(), pendingWork) << "no timer or delayed work more than before";
}

}  // namespace
