#include "Platform/Linux/X11/X11Accessibility.hpp"
#include "Platform/Linux/X11/X11WindowList.hpp"
#include "Platform/Sim/SimMac.hpp"
#include "vxhost/WindowRescue.hpp"
#include "X11/X11DesktopTestSupport.hpp"
#include "X11/X11TestClient.hpp"

#include <gtest/gtest.h>

using namespace vx;

namespace {

struct Listed {
  int64_t layer = 0;
  std::optional<int64_t> pid;
  std::optional<std::string> owner;
  Rect bounds;
};

// The entries of the list that carry the pid, in the list's order.
std::vector<Listed> listed(WindowList& list, uint32_t options) {
  std::vector<Listed> out;
  auto all = list.copyWindowInfo(options, 0);
  if (!all || !all->is_array()) return out;
  for (const auto& e : *all) {
    Listed l;
    l.layer = e.at(WindowListKey::layer).get<int64_t>();
    if (e.contains(WindowListKey::ownerPID)) l.pid = e.at(WindowListKey::ownerPID).get<int64_t>();
    if (e.contains(WindowListKey::ownerName)) l.owner = e.at(WindowListKey::ownerName).get<std::string>();
    const auto& b = e.at(WindowListKey::bounds);
    l.bounds = {{b.at("X").get<double>(), b.at("Y").get<double>()}, {b.at("Width").get<double>(), b.at("Height").get<double>()}};
    out.push_back(l);
  }
  return out;
}

std::optional<Rect> frameOf(Accessibility& ax, const AXElementRef& window) {
  auto p = ax.copyAttributeValue(window, AXAttribute::position);
  auto z = ax.copyAttributeValue(window, AXAttribute::size);
  if (p.error != AXError::success || z.error != AXError::success) return std::nullopt;
  return Rect{std::get<Point>(p.value), std::get<Size>(z.value)};
}

std::vector<AXElementRef> windowsOf(Accessibility& ax, int32_t pid) {
  auto read = ax.copyAttributeValue(ax.applicationElement(pid), AXAttribute::windows);
  EXPECT_EQ(read.error, AXError::success);
  auto* windows = std::get_if<std::vector<AXElementRef>>(&read.value);
  return windows ? *windows : std::vector<AXElementRef>{};
}

X11Screens screensOf(const std::shared_ptr<X11Connection>& x, Point origin = {}) {
  return [x, origin] { return std::vector<X11Screen>{{x, origin}}; };
}

TEST(X11Windows, WithoutAManagerTheRootsChildrenAreListedAndMovedBack) {
  VX_REQUIRE_XVFB();
  auto server = test::startXvfb(640, 480);
  auto client = X11Connection::connect(server->displayName(), server->cookie());
  // A window off the screen, a menu, one never shown and one that names no process.
  const xcb_window_t lost = test::openWindow(*client, test::windowAt(900, 700, 200, 150, 4321));
  test::openWindow(*client, test::overrideRedirect(test::windowAt(10, 10, 50, 40, 4321)));
  test::openWindow(*client, test::unmapped(test::windowAt(20, 20, 100, 100, 4321)));
  test::openWindow(*client, test::windowAt(30, 30, 60, 60, std::nullopt));

  // The services' own connection, with the displays at a place other than the origin.
  auto own = X11Connection::connect(server->displayName(), server->cookie());
  auto list = makeX11WindowList(screensOf(own, {100, 50}));
  auto ax = makeX11Accessibility(screensOf(own, {100, 50}));

  auto onScreen = listed(*list, WindowListOption::onScreenOnly | WindowListOption::excludeDesktopElements);
  ASSERT_EQ(onScreen.size(), 3u) << "the unmapped window is not on screen";
  // Front to back: the last one mapped first.
  EXPECT_FALSE(onScreen[0].pid);
  EXPECT_EQ(onScreen[1].layer, X11WindowLayer::popUp);
  EXPECT_EQ(onScreen[2].layer, X11WindowLayer::normal);
  EXPECT_EQ(onScreen[2].pid, 4321);
  EXPECT_EQ(onScreen[2].owner, "VXTest");
  EXPECT_EQ(onScreen[2].bounds, (Rect{{1000, 750}, {200, 150}}));
  EXPECT_EQ(listed(*list, 0).size(), 4u);

  auto windows = windowsOf(*ax, 4321);
  ASSERT_EQ(windows.size(), 2u) << "the shown and the unmapped window; menus are not the application's windows";
  AXElementRef window;
  for (const auto& w : windows)
    if (frameOf(*ax, w) == Rect({{1000, 750}, {200, 150}})) window = w;
  ASSERT_TRUE(window);

  EXPECT_EQ(ax->setAttributeValue(window, AXAttribute::size, Size{300, 200}), AXError::success);
  EXPECT_EQ(ax->setAttributeValue(window, AXAttribute::position, Point{140, 90}), AXError::success);
  EXPECT_EQ(frameOf(*ax, window), (Rect{{140, 90}, {300, 200}}));
  onScreen = listed(*list, WindowListOption::onScreenOnly);
  EXPECT_EQ(onScreen[2].bounds, (Rect{{140, 90}, {300, 200}}));
  EXPECT_EQ(ax->setAttributeValue(window, AXAttribute::position, Size{1, 1}), AXError::illegalArgument);
  EXPECT_EQ(ax->setAttributeValue(window, AXAttribute::position, Point{1e9, 0}), AXError::illegalArgument);

  // Gone while being moved: refused as a gone element, and the services go on.
  xcb_destroy_window(client->raw(), lost);
  client->sync();
  EXPECT_EQ(ax->setAttributeValue(window, AXAttribute::position, Point{100, 50}), AXError::invalidUIElement);
  EXPECT_EQ(ax->copyAttributeValue(window, AXAttribute::position).error, AXError::invalidUIElement);
  EXPECT_EQ(listed(*list, WindowListOption::onScreenOnly).size(), 2u);

  // A server that went answers nothing, and nothing is moved.
  server.reset();
  EXPECT_FALSE(list->copyWindowInfo(0, 0));
  EXPECT_EQ(ax->setAttributeValue(window, AXAttribute::position, Point{0, 0}), AXError::cannotComplete);
}

TEST(X11Windows, UnderAWindowManagerTheFramesAreListedAndMovedBack) {
  VX_REQUIRE_XVFB();
  VX_REQUIRE_PROGRAM("openbox");
  auto server = test::startXvfb(800, 600);
  test::TempFolder folder;
  auto manager = test::startWindowManager(*server, folder, 1);
  ASSERT_TRUE(manager);
  auto client = X11Connection::connect(server->displayName(), server->cookie());
  const xcb_window_t w = test::openWindow(*client, test::windowAt(100, 100, 200, 150, 777));
  auto own = X11Connection::connect(server->displayName(), server->cookie());
  auto list = makeX11WindowList(screensOf(own));
  auto ax = makeX11Accessibility(screensOf(own));

  // Managed: the manager framed it.
  std::vector<Listed> shown;
  ASSERT_TRUE(test::eventually([&] {
    shown = listed(*list, WindowListOption::onScreenOnly);
    return shown.size() == 1 && shown[0].bounds.size.height > 150;
  })) << shown.size() << " windows, the first " << (shown.empty() ? 0 : shown[0].bounds.size.height) << " high";
  const Size frame = shown[0].bounds.size;
  EXPECT_EQ(shown[0].pid, 777);

  // A client that moves itself off the display, as a lost window is (the manager keeps a
  // corner of it on the screen).
  const uint32_t off[] = {static_cast<uint32_t>(2000), static_cast<uint32_t>(1500)};
  xcb_configure_window(client->raw(), w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, off);
  client->sync();
  ASSERT_TRUE(test::eventually([&] {
    shown = listed(*list, WindowListOption::onScreenOnly);
    if (shown.size() != 1) return false;
    const Rect visible = shown[0].bounds.intersection({{0, 0}, {800, 600}});
    return visible.size.width * visible.size.height < 0.25 * shown[0].bounds.size.width * shown[0].bounds.size.height;
  })) << "at " << shown[0].bounds.origin.x << ", " << shown[0].bounds.origin.y;

  auto windows = windowsOf(*ax, 777);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(frameOf(*ax, windows[0])->size, frame);

  // The rescue by its own rules, over a display of the X screen's size.
  SimMonitor screen;
  screen.size = {800, 600};
  screen.origin = Point{0, 0};
  auto mac = SimMac::make({screen});
  const WindowRescueServices services{mac->services().displays, ax, list, nullptr, 1};
  EXPECT_EQ(WindowRescue::run(services, "after display reconfiguration"), 1);
  EXPECT_TRUE(test::eventually([&] {
    auto at = frameOf(*ax, windows[0]);
    return at && !WindowRescue::isUnreachable(*at, {{{0, 0}, {800, 600}}});
  }));
  EXPECT_TRUE(test::eventually([&] { return WindowRescue::run(services, "again") == 0; })) << "nothing left to move";
  ASSERT_EQ(ax->setAttributeValue(windows[0], AXAttribute::position, Point{40, 30}), AXError::success);
  EXPECT_TRUE(test::eventually([&] { return frameOf(*ax, windows[0]) == Rect{{40, 30}, frame}; }))
      << frameOf(*ax, windows[0])->origin.x << ", " << frameOf(*ax, windows[0])->origin.y;
  ASSERT_EQ(ax->setAttributeValue(windows[0], AXAttribute::size, Size{frame.width + 50, frame.height + 20}),
            AXError::success);
  EXPECT_TRUE(test::eventually(
      [&] { return frameOf(*ax, windows[0]) == Rect{{40, 30}, {frame.width + 50, frame.height + 20}}; }));

  // The window vanishes under the move.
  xcb_destroy_window(client->raw(), w);
  client->sync();
  EXPECT_EQ(ax->setAttributeValue(windows[0], AXAttribute::position, Point{0, 0}), AXError::invalidUIElement);
  EXPECT_TRUE(test::eventually([&] { return listed(*list, 0).empty(); }));
}

}  // namespace
