// The simulated Mac's displays, windows and notifications as the host meets them: virtual
// displays, configuration transactions applied as a Mac applies them, monitors a person
// unplugs, and windows that stay where they were.
#include "Foundation/Dispatch/ManualTime.hpp"
#include "Platform/Sim/SimMac.hpp"

#include <gtest/gtest.h>

using namespace vx;

namespace {

SimMonitor at(double x, double w, double h) {
  SimMonitor m;
  m.origin = Point{x, 0};
  m.size = {w, h};
  return m;
}

TEST(SimDisplays, TransactionsApplyTogetherAsAMacAppliesThem) {
  auto mac = SimMac::make({at(0, 1920, 1080), at(1920, 1280, 1024)});
  auto displays = mac->services().displays;
  const DisplayID builtIn = 1, external = 2;
  const uint32_t window = mac->person().openWindow({0, 7, "Notes", 0, {{2000, 100}, {400, 300}}});

  auto begin = displays->beginConfiguration();
  ASSERT_EQ(begin.error, 0);
  EXPECT_EQ(begin.configuration->setOrigin(external, -1280, 0), 0);
  EXPECT_EQ(begin.configuration->setOrigin(99, 0, 0), DisplayError::illegalArgument);
  EXPECT_EQ(displays->bounds(external).origin, (Point{1920, 0})) << "nothing moves before completion";
  EXPECT_EQ(begin.configuration->complete(DisplayConfiguration::Option::forSession), 0);
  EXPECT_EQ(displays->bounds(external).origin, (Point{-1280, 0}));
  EXPECT_EQ(mac->with([&](SimState& s) { return s.windows.find(window)->frame.origin; }), (Point{-1200, 100}))
      << "a window moves with its display";

  // The display at the origin becomes main; the arrangement follows it.
  begin = displays->beginConfiguration();
  begin.configuration->setOrigin(external, 0, 0);
  begin.configuration->setOrigin(builtIn, 1280, -100);
  begin.configuration->complete(DisplayConfiguration::Option::forSession);
  EXPECT_EQ(displays->mainDisplay(), external);
  EXPECT_EQ(displays->onlineDisplays(16), (std::vector<DisplayID>{external, builtIn}));

  // A mirroring display leaves the active list and takes its master's origin; the active
  // desktop, the built-in display's until now, becomes the main display's.
  const auto activeDesktop = [&] { return mac->with([](SimState& s) { return s.desktops.active(); }); };
  const auto currentOf = [&](DisplayID d) { return mac->with([&](SimState& s) { return s.desktops.of(d)->current; }); };
  ASSERT_EQ(activeDesktop(), currentOf(builtIn));
  begin = displays->beginConfiguration();
  begin.configuration->mirror(builtIn, external);
  begin.configuration->complete(DisplayConfiguration::Option::forSession);
  EXPECT_EQ(displays->activeDisplays(16), (std::vector<DisplayID>{external}));
  EXPECT_EQ(displays->mirrorsDisplay(builtIn), external);
  EXPECT_EQ(displays->bounds(builtIn).origin, (Point{0, 0}));
  EXPECT_EQ(activeDesktop(), currentOf(external));
  EXPECT_EQ(mac->log().count(SimLogKind::desktopActivated), 0u) << "no desktop switch was made";

  // Dropped without completion: cancelled. Failures come as codes.
  displays->beginConfiguration().configuration->mirror(builtIn, 0);
  mac->with([](SimState& s) { s.displays.completeError = 1004; });
  begin = displays->beginConfiguration();
  begin.configuration->mirror(builtIn, 0);
  EXPECT_EQ(begin.configuration->complete(DisplayConfiguration::Option::forSession), 1004);
  EXPECT_EQ(displays->mirrorsDisplay(builtIn), external);
  mac->with([](SimState& s) { s.displays.beginError = 1000; });
  EXPECT_EQ(displays->beginConfiguration().error, 1000);
  auto state = mac->with([](SimState& s) { return s.displays; });
  EXPECT_EQ(state.openTransactions, 0);
  using O = SimTransaction::Outcome;
  std::vector<O> outcomes;
  for (const auto& t : state.transactions) outcomes.push_back(t.outcome);
  EXPECT_EQ(outcomes, (std::vector<O>{O::completed, O::completed, O::completed, O::cancelled, O::failed}));
}

TEST(SimDisplays, AVirtualDisplayStaysOnlineUntilDroppedAndWindowsStayWhenItGoes) {
  ManualTime time;
  auto mac = SimMac::make();
  auto displays = mac->services().displays;
  VirtualDisplayDescriptor d;
  d.queue = DispatchQueue::main();
  d.name = "Tidewater 1";
  d.maxPixelsWide = 2560;
  d.maxPixelsHigh = 1600;
  d.vendorID = 0x5658;
  d.serialNum = 77;
  bool terminated = false;
  d.terminationHandler = [&] { terminated = true; };
  auto display = displays->createVirtualDisplay(d);
  ASSERT_TRUE(display);
  const DisplayID id = display->displayID();
  EXPECT_EQ(displays->vendorNumber(id), 0x5658u);
  EXPECT_EQ(displays->serialNumber(id), 77u);
  EXPECT_TRUE(display->applySettings({true, {{1280, 800, 60}}}));
  EXPECT_EQ(displays->bounds(id), (Rect{{1920, 0}, {1280, 800}}));
  const uint32_t window = mac->person().openWindow({0, 7, "Notes", 0, {{2000, 100}, {400, 300}}});

  display.reset();
  EXPECT_EQ(displays->onlineDisplays(16).size(), 1u);
  EXPECT_EQ(displays->serialNumber(id), 0u) << "a display that is not online reads as 0";
  auto w = mac->with([&](SimState& s) { return *s.windows.find(window); });
  EXPECT_EQ(w.frame.origin, (Point{2000, 100})) << "left where it was";
  EXPECT_EQ(w.display, 0u);

  // The Mac may end one itself: the handler runs on the descriptor's queue.
  auto again = displays->createVirtualDisplay(d);
  mac->with([&](SimState& s) { s.terminateVirtualDisplay(again->displayID()); });
  EXPECT_FALSE(terminated);
  time.runUntilIdle();
  EXPECT_TRUE(terminated);
  EXPECT_EQ(displays->onlineDisplays(16).size(), 1u);
}

TEST(SimDisplays, UnpluggingTheMainDisplayMakesTheNextOneMainAtTheOrigin) {
  auto mac = SimMac::make({at(0, 1920, 1080), at(1920, 1280, 1024), at(3200, 800, 600)});
  auto displays = mac->services().displays;
  const uint32_t window = mac->person().openWindow({0, 7, "Notes", 0, {{3300, 100}, {400, 300}}});
  mac->person().unplug(1);
  EXPECT_EQ(displays->mainDisplay(), 2u);
  EXPECT_EQ(displays->bounds(2).origin, (Point{0, 0}));
  EXPECT_EQ(displays->bounds(3).origin, (Point{1280, 0}));
  EXPECT_EQ(mac->with([&](SimState& s) { return s.windows.find(window)->frame.origin; }), (Point{1380, 100}));
  EXPECT_EQ(mac->log().count(SimLogKind::displayRemoved), 1u);
}

TEST(SimAccessibility, WindowsReadAndWrittenWithErrorCodes) {
  auto mac = SimMac::make();
  auto services = mac->services();
  auto& ax = *services.accessibility;
  const uint32_t number = mac->person().openWindow({0, 7, "Notes", 0, {{10, 20}, {400, 300}}});
  auto app = ax.applicationElement(7);
  EXPECT_EQ(ax.setMessagingTimeout(app, 0.6), 0);
  auto windows = ax.copyAttributeValue(app, AXAttribute::windows);
  ASSERT_EQ(windows.error, 0);
  auto elements = std::get<std::vector<AXElementRef>>(windows.value);
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(std::get<Point>(ax.copyAttributeValue(elements[0], AXAttribute::position).value), (Point{10, 20}));
  EXPECT_EQ(std::get<Size>(ax.copyAttributeValue(elements[0], AXAttribute::size).value), (Size{400, 300}));
  EXPECT_EQ(ax.setAttributeValue(elements[0], AXAttribute::position, Point{50, 60}), 0);
  EXPECT_EQ(ax.setAttributeValue(elements[0], AXAttribute::size, Point{1, 1}), AXError::illegalArgument);
  EXPECT_EQ(ax.copyAttributeValue(app, "AXRole").error, AXError::attributeUnsupported);
  auto list = services.windowList->copyWindowInfo(17, 0).value();
  EXPECT_EQ(list, nlohmann::json::array({{{"kCGWindowNumber", number},
                                          {"kCGWindowLayer", 0},
                                          {"kCGWindowOwnerPID", 7},
                                          {"kCGWindowOwnerName", "Notes"},
                                          {"kCGWindowBounds", {{"X", 50}, {"Y", 60}, {"Width", 400}, {"Height", 300}}}}}));
  mac->with([](SimState& s) { s.windows.silentApps.insert(7); });
  EXPECT_EQ(ax.copyAttributeValue(app, AXAttribute::windows).error, AXError::cannotComplete);
  mac->with([](SimState& s) { s.windows.trusted = false; });
  EXPECT_FALSE(ax.isProcessTrusted());
  EXPECT_EQ(ax.setAttributeValue(elements[0], AXAttribute::position, Point{0, 0}), AXError::apiDisabled);
}

}  // namespace
