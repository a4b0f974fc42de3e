// The X11 desktop's windows, clipboard and desktops through the interfaces the logic uses:
// every display's windows in global points at its scale, the main display's clipboard with a
// change count that outlives a change of main display, and the window manager's desktops
// behind the desktop bar and the Control-arrow switches.
#include "Platform/Linux/X11/X11Services.hpp"
#include "X11/X11DesktopTestSupport.hpp"
#include "X11/X11TestClient.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

using namespace vx;
using namespace vx::test;

namespace {

// Drives windows, clipboard and desktops through the platform services of a desktop made for each
// test, and compares the results with what a separate X client sees on the same server. addDisplay
// returns once the desktop lists the new display, which clientOf needs, as it uses the lookup's
// result directly. The accessibility readers turn a missing value or one of another type into an
// empty result. The fixture's list shares ownership of the displays, so a test that wants one gone
// must clear its entry too.
class X11ServiceWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_XVFB();
    desktop = X11Desktop::make({});
    services = desktop->services({});
  }
  // Settling comes after the displays are released, so that it can wait for their servers to stop.
  // The desktop is null if SetUp ended before making one.
  void TearDown() override {
    displays.clear();
    if (desktop) desktop->settle();
  }

  // A display made as the logic makes one, listed on return.
  std::shared_ptr<VirtualDisplay> addDisplay(uint32_t width, uint32_t height, bool hiDPI = false) {
    VirtualDisplayDescriptor d;
    d.queue = DispatchQueue::global(QoS::defaultQoS);
    d.name = "Remote";
    d.maxPixelsWide = width;
    d.maxPixelsHigh = height;
    auto display = services.displays->createVirtualDisplay(d);
    EXPECT_TRUE(display);
    if (!display) return nullptr;
    // Callers give pixels but a mode is in points: 800 x 600 with hiDPI is applied as 400 x 300.
    const uint32_t factor = hiDPI ? 2 : 1;
    EXPECT_TRUE(display->applySettings({hiDPI, {{width / factor, height / factor, 60}}}));
    EXPECT_TRUE(eventually([&] { return desktop->display(display->displayID()).has_value(); }, std::chrono::seconds(10)));
    displays.push_back(display);
    return display;
  }
  std::shared_ptr<X11Connection> clientOf(const std::shared_ptr<VirtualDisplay>& display) {
    auto server = desktop->display(display->displayID())->server;
    return X11Connection::connect(server->displayName(), server->cookie());
  }

  std::vector<AXElementRef> windowsOf(int32_t pid) {
    auto& ax = *services.accessibility;
    auto read = ax.copyAttributeValue(ax.applicationElement(pid), AXAttribute::windows);
    auto* list = std::get_if<std::vector<AXElementRef>>(&read.value);
    return list ? *list : std::vector<AXElementRef>{};
  }
  std::vector<AXElementRef> children(const AXElementRef& element) {
    auto read = services.accessibility->copyAttributeValue(element, AXAttribute::children);
    auto* list = std::get_if<std::vector<AXElementRef>>(&read.value);
    return list ? *list : std::vector<AXElementRef>{};
  }
  std::string identifier(const AXElementRef& element) {
    auto read = services.accessibility->copyAttributeValue(element, AXAttribute::identifier);
    auto* text = std::get_if<std::string>(&read.value);
    return text ? *text : "";
  }

  std::shared_ptr<X11Desktop> desktop;
  PlatformServices services;
  std::vector<std::shared_ptr<VirtualDisplay>> displays;
};

// Gives the window's place and size in the server's pixels, relative to its parent. The reply is
// the caller's to free, and a missing one yields an empty Rect, so a polling test just compares
// unequal and tries again.
Rect geometry(X11Connection& x, xcb_window_t w) {
  auto* g = xcb_get_geometry_reply(x.raw(), xcb_get_geometry(x.raw(), w), nullptr);
  if (!g) return {};
  const Rect r{{double(g->x), double(g->y)}, {double(g->width), double(g->height)}};
  std::free(g);
  return r;
}

TEST_F(X11ServiceWindowsTest, EveryDisplaysWindowsAreListedAndMovedInGlobalPointsAtItsScale) {
  auto plain = addDisplay(640, 480);
  auto sharp = addDisplay(800, 600, true);  // 400 x 300 points, right of the first
  ASSERT_EQ(services.displays->bounds(sharp->displayID()), (Rect{{640, 0}, {400, 300}}));
  auto left = clientOf(plain), right = clientOf(sharp);
  // Both windows carry this process's pid, which puts them under one application and picks them
  // out of the list.
  const auto pid = uint32_t(getpid());
  openWindow(*left, windowAt(10, 20, 50, 40, pid));
  const xcb_window_t w = openWindow(*right, windowAt(100, 60, 200, 100, pid));

  auto list = services.windowList->copyWindowInfo(0, 0);
  ASSERT_TRUE(list && list->is_array());
  std::vector<nlohmann::json> bounds;
  for (const auto& e : *list)
    if (e.value(WindowListKey::ownerPID, int64_t(0)) == int64_t(pid)) bounds.push_back(e.at(WindowListKey::bounds));
  // The plain display's window keeps its numbers. On the sharp one two pixels make a point: x is
  // 640 + 100 / 2 = 690, y is 60 / 2 = 30, and 200 x 100 pixels become 100 x 50 points.
  EXPECT_EQ(bounds, (std::vector<nlohmann::json>{{{"X", 10.0}, {"Y", 20.0}, {"Width", 50.0}, {"Height", 40.0}},
                                                 {{"X", 690.0}, {"Y", 30.0}, {"Width", 100.0}, {"Height", 50.0}}}));

  auto windows = windowsOf(int32_t(pid));
  ASSERT_EQ(windows.size(), 2u);
  auto& ax = *services.accessibility;
  EXPECT_EQ(std::get<Point>(ax.copyAttributeValue(windows[1], AXAttribute::position).value), (Point{690, 30}));
  EXPECT_EQ(std::get<Size>(ax.copyAttributeValue(windows[1], AXAttribute::size).value), (Size{100, 50}));
  EXPECT_EQ(ax.setAttributeValue(windows[1], AXAttribute::position, Point{740, 80}), AXError::success);
  EXPECT_EQ(ax.setAttributeValue(windows[1], AXAttribute::size, Size{150, 75}), AXError::success);
  // Back in pixels: (740 - 640) * 2 = 200 and 80 * 2 = 160, with 150 x 75 points as 300 x 150. A
  // separate connection reads this, hence the polling.
  EXPECT_TRUE(eventually([&] { return geometry(*right, w) == Rect{{200, 160}, {300, 150}}; })) << geometry(*right, w).size.width;
  // Asked onto the main display, which its server does not reach, it comes to the same place
  // on its own.
  EXPECT_EQ(ax.setAttributeValue(windows[1], AXAttribute::position, Point{40, 30}), AXError::success);
  // The point (40, 30) ends up as an offset within the sharp display, so the window lands at (80,
  // 60) pixels and reads back as 640 + 40 = 680.
  EXPECT_TRUE(eventually([&] { return geometry(*right, w).origin == Point{80, 60}; })) << geometry(*right, w).origin.x;
  EXPECT_EQ(std::get<Point>(ax.copyAttributeValue(windows[1], AXAttribute::position).value), (Point{680, 30}));

  // A display that goes takes its windows and its connection along.
  displays.pop_back();
  // The fixture's list and this pointer both own the display, so both must let go. The plain
  // display's window is the one that remains.
  sharp.reset();
  EXPECT_TRUE(eventually([&] { return windowsOf(int32_t(pid)).size() == 1; }));
}

TEST_F(X11ServiceWindowsTest, TheClipboardIsTheMainDisplaysAndItsCountOnlyGrows) {
  auto& board = *services.pasteboard;
  // No display, no clipboard: nothing to read, nothing taken.
  const int64_t none = board.changeCount();
  EXPECT_FALSE(board.types());
  EXPECT_FALSE(board.write({}));

  auto first = addDisplay(320, 200);
  const int64_t mine = board.prepareForNewContents(false);
  EXPECT_GT(mine, none);
  PasteboardItem item;
  item.setData(Bytes{'h', 'i'}, PasteboardType::string);
  ASSERT_TRUE(board.write({item}));
  auto items = board.items();
  ASSERT_TRUE(items && !items->empty());
  EXPECT_EQ(items->front().data(PasteboardType::string), (Bytes{'h', 'i'}));

  // Another X client copies on the main display: a change.
  auto client = clientOf(first);
  xcb_connection_t* c = client->raw();
  const xcb_window_t owner = xcb_generate_id(c);
  // The window is never mapped; it exists to own the selection. The count is read once, without
  // polling, so sync comes first to get the claim through to the server.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, client->root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    client->screen().root_visual, 0, nullptr);
  xcb_set_selection_owner(c, owner, atom(c, "CLIPBOARD"), XCB_CURRENT_TIME);
  client->sync();
  const int64_t copied = board.changeCount();
  EXPECT_GT(copied, mine);

  // The main display goes, another comes: each a change, never a step back.
  client.reset();
  displays.clear();
  first.reset();
  EXPECT_TRUE(eventually([&] { return !board.types(); }));
  const int64_t gone = board.changeCount();
  EXPECT_GT(gone, copied);
  auto second = addDisplay(320, 200);
  EXPECT_GT(board.changeCount(), gone);
  EXPECT_TRUE(board.types());
}

TEST_F(X11ServiceWindowsTest, TheDesktopBarAndControlArrowsWorkTheManagersDesktops) {
  VX_REQUIRE_PROGRAM("openbox");
  auto display = addDisplay(640, 400);
  TempFolder folder;
  auto server = desktop->display(display->displayID())->server;
  auto x = startWindowManager(*server, folder, 4);
  ASSERT_TRUE(x);
  auto& ax = *services.accessibility;
  auto& events = *services.eventPosting;
  // These read the manager's own root properties, so the service is measured against the manager
  // and not against itself.
  const auto count = [&] { return rootCardinal(*x, "_NET_NUMBER_OF_DESKTOPS"); };
  const auto current = [&] { return rootCardinal(*x, "_NET_CURRENT_DESKTOP"); };

  // Closed, the bar shows nothing; opening it shows the main display's four desktops.
  auto pid = ax.runningApplicationPID("com.apple.dock");
  ASSERT_TRUE(pid);
  auto application = ax.applicationElement(*pid);
  EXPECT_TRUE(children(application).empty());
  ASSERT_TRUE(events.openApplication("/System/Applications/Mission Control.app"));
  // The tree runs from the application to "mc", "mc.display", a group, and then the add button
  // beside the list, which holds one thumbnail per desktop.
  auto roots = children(application);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(identifier(roots[0]), "mc");
  auto shown = children(roots[0]);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(identifier(shown[0]), "mc.display");
  EXPECT_EQ(std::get<int64_t>(ax.copyAttributeValue(shown[0], AXAttribute::displayID).value), display->displayID());
  auto parts = children(children(shown[0]).at(0));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(identifier(parts[0]), "mc.spaces.add");
  EXPECT_EQ(identifier(parts[1]), "mc.spaces.list");
  auto thumbnails = children(parts[1]);
  ASSERT_EQ(thumbnails.size(), 4u);
  const Point firstAt = std::get<Point>(ax.copyAttributeValue(thumbnails[0], AXAttribute::position).value);
  const Point lastAt = std::get<Point>(ax.copyAttributeValue(thumbnails[3], AXAttribute::position).value);
  EXPECT_TRUE(firstAt.x > 0 && firstAt.x < lastAt.x && lastAt.x < 640 && firstAt.y == lastAt.y);

  // Adding makes 5 desktops and removing the third brings back 4. The list's children are read
  // anew after the change, while the elements found earlier stay usable as long as the bar is
  // open.
  EXPECT_EQ(ax.performAction(parts[0], AXAction::press), AXError::success);
  EXPECT_TRUE(eventually([&] { return count() == 5u; }));
  EXPECT_EQ(children(parts[1]).size(), 5u);
  EXPECT_EQ(ax.performAction(children(parts[1]).at(2), AXAction::removeDesktop), AXError::success);
  EXPECT_TRUE(eventually([&] { return count() == 4u; }));

  // Opened again, it closes: what was shown is gone.
  ASSERT_TRUE(events.openApplication("/System/Applications/Mission Control.app"));
  EXPECT_TRUE(children(application).empty());
  EXPECT_EQ(ax.performAction(parts[0], AXAction::press), AXError::invalidUIElement);

  // Control with the arrows switches, and stops at either end.
  const auto press = [&](uint16_t code) {
    for (bool down : {true, false}) {
      auto e = events.keyboardEvent(std::nullopt, code, down);
      ASSERT_TRUE(e);
      e->flags = ModifierFlag::control | ModifierFlag::numericPad | ModifierFlag::function;
      events.post(*e);
    }
  };
  // The workspace tells the main queue of each switch.
  int told = 0;
  auto observation = services.workspace->observeActiveDesktopChanges([&] { ++told; });
  // The handler runs on the main queue, so this thread has to run that queue itself, in slices of
  // 20 ms for about 5 s at most. Any count above zero passes, and the exchange resets it for the
  // next switch.
  const auto toldOnce = [&] {
    const auto deadline = Dispatch::nowNs() + 5'000'000'000;
    while (told == 0 && Dispatch::nowNs() < deadline) Dispatch::runMainUntil(Dispatch::nowNs() + 20'000'000);
    return std::exchange(told, 0) > 0;
  };
  press(KeyCode::rightArrow);
  EXPECT_TRUE(eventually([&] { return current() == 1u; }));
  EXPECT_TRUE(toldOnce());
  press(KeyCode::leftArrow);
  EXPECT_TRUE(eventually([&] { return current() == 0u; }));
  EXPECT_TRUE(toldOnce());
  press(KeyCode::leftArrow);
  // At the first desktop there is no change to poll for; the pause gives a wrong switch time to
  // show.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(current(), 0u);
  // The handler writes to a local, so it is removed before that local goes.
  observation->remove();
}

}  // namespace
