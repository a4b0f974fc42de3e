/*
 * Checks the X11 window server's desktops and the X11 session lock against real outside parties:
 * an Xvfb display, openbox, and shell scripts in place of the bus tool. The desktop tests make a
 * change through the window server, then poll the properties the manager sets over a separate
 * connection, because the manager acts in its own time. Desktop ids count from 1 while the X
 * properties count from 0, so most expectations differ by one between the two views. The lock
 * tests capture the log to prove that an unavailable lock is reported exactly once.
 */
#include "Foundation/VXLog.hpp"
#include "Platform/Linux/X11/X11SessionLock.hpp"
#include "Platform/Linux/X11/X11WindowServer.hpp"
#include "X11/X11DesktopTestSupport.hpp"
#include "X11/X11TestClient.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace vx;

namespace {

// The (id, uuid) of each space of the only display, and the current one's id.
struct Spaces {
  // In the order of the answer, so equality also compares the order of the desktops.
  std::vector<std::pair<uint64_t, std::string>> spaces;
  uint64_t current = 0;
  bool operator==(const Spaces&) const = default;
};

// Anything but an answer with exactly one display gives an empty list with current 0. That equals
// no result of `numbered` for one or more desktops, so a bad answer shows up as a mismatch, and a
// poll can simply ask again.
Spaces spacesOf(WindowServer& server) {
  Spaces out;
  auto answer = server.managedDisplaySpaces(*server.mainConnection());
  if (!answer || !answer->is_array() || answer->size() != 1) return out;
  const auto& display = answer->front();
  for (const auto& s : display.at("Spaces")) {
    EXPECT_EQ(s.at("type"), 0);
    EXPECT_EQ(s.at("id64"), s.at("ManagedSpaceID"));
    out.spaces.emplace_back(s.at("id64").get<uint64_t>(), s.at("uuid").get<std::string>());
  }
  out.current = display.at("Current Space").at("id64").get<uint64_t>();
  return out;
}

// The expected value for `count` desktops: `numbered(4, 3)` has the ids 1 to 4, the uuids of the
// indexes 0 to 3, and id 3 as the current one.
Spaces numbered(uint32_t count, uint64_t current) {
  Spaces out{{}, current};
  for (uint32_t i = 0; i < count; ++i) out.spaces.emplace_back(i + 1, x11DesktopUUID(i));
  return out;
}

TEST(X11Desktops, WithoutAManagerThereIsOneDesktopThatCannotChange) {
  VX_REQUIRE_XVFB();
  auto server = test::startXvfb(320, 240);
  auto desktops = makeX11WindowServer(X11Connection::connect(server->displayName(), server->cookie()));
  EXPECT_EQ(spacesOf(*desktops), numbered(1, 1));
  EXPECT_EQ(desktops->activeSpace(X11WindowServer::mainConnectionID), 1u);
  EXPECT_EQ(x11DesktopUUID(0), "");
  EXPECT_FALSE(desktops->switchTo(1));
  EXPECT_FALSE(desktops->addDesktop());
  EXPECT_FALSE(desktops->removeDesktop());
  // Another connection is not this process's.
  EXPECT_EQ(desktops->managedDisplaySpaces(7), nlohmann::json());
  // Ids start at 1, so 0 can't be mistaken for a desktop.
  EXPECT_EQ(desktops->activeSpace(7), 0u);
}

TEST(X11Desktops, TheManagersDesktopsAreSwitchedAddedAndRemovedAndOutliveItsRestart) {
  VX_REQUIRE_XVFB();
  VX_REQUIRE_PROGRAM("openbox");
  auto server = test::startXvfb(320, 240);
  test::TempFolder folder;
  auto manager = test::startWindowManager(*server, folder, 4);
  ASSERT_TRUE(manager);
  auto desktops = makeX11WindowServer(X11Connection::connect(server->displayName(), server->cookie()));
  auto x = X11Connection::connect(server->displayName(), server->cookie());
  EXPECT_EQ(spacesOf(*desktops), numbered(4, 1));

  // Id 3 is the X desktop with index 2, which is what the root property must show.
  ASSERT_TRUE(desktops->switchTo(3));
  EXPECT_TRUE(test::eventually([&] { return test::rootCardinal(*x, "_NET_CURRENT_DESKTOP") == 2u; }));
  EXPECT_EQ(desktops->activeSpace(X11WindowServer::mainConnectionID), 3u);
  // With four desktops the ids run from 1 to 4; 5 and 0 are the nearest values outside on either
  // side.
  EXPECT_FALSE(desktops->switchTo(5));
  EXPECT_FALSE(desktops->switchTo(0));

  ASSERT_TRUE(desktops->addDesktop());
  EXPECT_TRUE(test::eventually([&] { return test::rootCardinal(*x, "_NET_NUMBER_OF_DESKTOPS") == 5u; }));
  EXPECT_EQ(spacesOf(*desktops), numbered(5, 3));
  ASSERT_TRUE(desktops->removeDesktop());
  EXPECT_TRUE(test::eventually([&] { return test::rootCardinal(*x, "_NET_NUMBER_OF_DESKTOPS") == 4u; }));
  // Ids and uuids follow the position, so this proves the count and the current desktop but not
  // which desktop went. The test that removes one from the middle puts a window on each to tell
  // them apart.
  EXPECT_EQ(spacesOf(*desktops), numbered(4, 3));

  // The manager goes: one desktop; it comes back: its desktops again.
  server->stopCommand();
  // A stopped manager leaves its root properties behind, so the single desktop can't be read from
  // the desktop count alone.
  EXPECT_TRUE(test::eventually([&] { return spacesOf(*desktops) == numbered(1, 1); })) << spacesOf(*desktops).spaces.size() << " current " << spacesOf(*desktops).current;
  EXPECT_FALSE(desktops->addDesktop());
  auto restarted = test::startWindowManager(*server, folder, 4);
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(test::eventually([&] { return spacesOf(*desktops).spaces.size() == 4; }));
  EXPECT_TRUE(desktops->switchTo(2));
  EXPECT_TRUE(test::eventually([&] { return desktops->activeSpace(X11WindowServer::mainConnectionID) == 2u; }));
}

// The window's desktop as its manager set it.
std::optional<uint32_t> desktopOf(X11Connection& x, xcb_window_t w) {
  xcb_connection_t* c = x.raw();
  auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, test::atom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 0, 1), nullptr);
  if (!r) return std::nullopt;
  std::optional<uint32_t> out;
  // A window without the property still gets a reply, with format 0, and so gives an absent value.
  // Callers can poll on that until the manager has taken the window on.
  if (r->format == 32 && xcb_get_property_value_length(r) >= 4) out = *static_cast<const uint32_t*>(xcb_get_property_value(r));
  std::free(r);
  return out;
}

TEST(X11Desktops, ADesktopRemovedFromTheMiddleTakesOnlyItsOwnPlace) {
  VX_REQUIRE_XVFB();
  VX_REQUIRE_PROGRAM("openbox");
  auto server = test::startXvfb(320, 240);
  test::TempFolder folder;
  auto x = test::startWindowManager(*server, folder, 4);
  ASSERT_TRUE(x);
  auto desktops = makeX11WindowServer(X11Connection::connect(server->displayName(), server->cookie()));
  // A window on each desktop, and the last one shown.
  std::vector<xcb_window_t> windows;
  for (uint32_t d = 0; d < 4; ++d) {
    windows.push_back(test::openWindow(*x, test::windowAt(10, 10, 50, 50, 4000 + d)));
    ASSERT_TRUE(test::eventually([&] { return desktopOf(*x, windows.back()).has_value(); }));
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = windows.back();
    event.type = test::atom(x->raw(), "_NET_WM_DESKTOP");
    event.data.data32[0] = d;
    event.data.data32[1] = 2;
    // The request goes to the root window with both substructure masks, which is how it reaches
    // the manager. It is only queued here; the property read in the poll below waits for a reply
    // and thereby flushes it.
    xcb_send_event(x->raw(), 0, x->root(), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    ASSERT_TRUE(test::eventually([&] { return desktopOf(*x, windows.back()) == d; }));
  }
  ASSERT_TRUE(desktops->switchTo(4));
  ASSERT_TRUE(test::eventually([&] { return test::rootCardinal(*x, "_NET_CURRENT_DESKTOP") == 3u; }));

  // `removeDesktop` takes an index from 0, unlike the ids of `switchTo`: with four desktops 4 is
  // out of range, and 1 is the second desktop.
  EXPECT_FALSE(desktops->removeDesktop(4));
  ASSERT_TRUE(desktops->removeDesktop(1));
  EXPECT_TRUE(test::eventually([&] { return test::rootCardinal(*x, "_NET_NUMBER_OF_DESKTOPS") == 3u; }));
  // The second desktop's window joins the first's; the later ones move down, and the
  // desktop shown is still the one shown.
  EXPECT_TRUE(test::eventually([&] {
    // Removing index 1 maps the old indexes 0, 1, 2, 3 to 0, 0, 1, 2. The desktop shown was index
    // 3 and so becomes 2.
    return desktopOf(*x, windows[0]) == 0u && desktopOf(*x, windows[1]) == 0u && desktopOf(*x, windows[2]) == 1u &&
           desktopOf(*x, windows[3]) == 2u;
  })) << *desktopOf(*x, windows[1]) << *desktopOf(*x, windows[2]) << *desktopOf(*x, windows[3]);
  EXPECT_EQ(test::rootCardinal(*x, "_NET_CURRENT_DESKTOP"), 2u);
}

// Collects log lines while it lives. There is one sink, so a newer capture takes the lines over
// from an older one.
class LogCapture {
 public:
  LogCapture() {
    VXLog::setSink([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  // The sink holds `this`, so it must be replaced before the members go.
  ~LogCapture() { VXLog::setSink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(X11SessionLock, WithoutALoginManagerTheLockIsUnavailableAndSaysSo) {
  LogCapture log;
  test::TempFolder folder;
  // A bus that has no login manager on it, as here.
  X11SessionLockOptions options;
  // The folder is new and empty, so there is no program to start at this path.
  options.busctl = (folder.path() / "missing-busctl").string();
  auto lock = makeX11SessionLock(options);
  EXPECT_TRUE(log.lines().empty()) << "asked at the first use";
  EXPECT_FALSE(lock->currentSessionDictionary());
  EXPECT_EQ(log.lines(), std::vector<std::string>{x11LockUnavailableLog});
  EXPECT_FALSE(lock->lockScreenImmediate()) << "no lock is claimed";
  EXPECT_EQ(log.lines().size(), 1u) << "said once";

  // The machine's own bus, where logind does not run for this process.
  if (!test::installed("busctl")) return;
  // The second lock is expected to log its own line, so "once" holds for each lock object, not for
  // the whole process.
  LogCapture machine;
  auto real = makeX11SessionLock();
  if (real->currentSessionDictionary()) GTEST_SKIP() << "this machine has a login session";
  EXPECT_FALSE(real->lockScreenImmediate());
  EXPECT_EQ(machine.lines(), std::vector<std::string>{x11LockUnavailableLog});
}

TEST(X11SessionLock, ALoginManagersStateAndLockAreAskedThroughTheBus) {
  test::TempFolder folder;
  // A stand-in for the bus tool: the lock state from a file, a lock that sets it or fails.
  const auto state = folder.path() / "locked";
  const auto script = folder.path() / "busctl";
  test::writeFile(state, "false");
  // The command is expected as the second argument; another one there exits with 2. With "false"
  // in the state file `get-property` prints "b false", and after a successful `call` it prints "b
  // true". While the file `refuse` exists, `call` fails and leaves the state as it was.
  test::writeFile(script, "#!/bin/sh\n"
                          "case \"$2\" in\n"
                          "  get-property) echo \"b $(cat '" + state.string() + "')\" ;;\n"
                          "  call) [ -e '" + (folder.path() / "refuse").string() + "' ] && exit 1\n"
                          "        echo true > '" + state.string() + "' ;;\n"
                          "  *) exit 2 ;;\n"
                          "esac\n");
  chmod(script.c_str(), 0700);
  LogCapture log;
  X11SessionLockOptions options;
  options.busctl = script.string();
  auto lock = makeX11SessionLock(options);
  EXPECT_TRUE(log.lines().empty());
  auto unlocked = lock->currentSessionDictionary();
  ASSERT_TRUE(unlocked);
  // Unlocked is told by the missing key, not by a false value.
  EXPECT_FALSE(unlocked->contains("CGSSessionScreenIsLocked"));

  test::writeFile(folder.path() / "refuse", "");
  // Three results are kept apart: empty when there is no lock to ask, 1 when the request was
  // refused, 0 when it was accepted.
  EXPECT_EQ(lock->lockScreenImmediate(), 1) << "a refused lock is not a lock";
  EXPECT_FALSE(lock->currentSessionDictionary()->contains("CGSSessionScreenIsLocked"));
  std::filesystem::remove(folder.path() / "refuse");
  EXPECT_EQ(lock->lockScreenImmediate(), 0);
  EXPECT_EQ(lock->currentSessionDictionary()->value("CGSSessionScreenIsLocked", false), true);

  // A bus that never answers is given up on after the bound: no lock there.
  const auto stuck = folder.path() / "stuck";
  // With `exec` the sleep takes the place of the shell, so ending the started process leaves no
  // child behind.
  test::writeFile(stuck, "#!/bin/sh\nexec sleep 30\n");
  chmod(stuck.c_str(), 0700);
  options.busctl = stuck.string();
  options.timeout = std::chrono::milliseconds(100);
  EXPECT_FALSE(makeX11SessionLock(options)->lockScreenImmediate());
  // The single line comes from the stuck bus; the refused request before it logged nothing, since
  // a login manager had answered.
  EXPECT_EQ(log.lines(), std::vector<std::string>{x11LockUnavailableLog});
}

}  // namespace
