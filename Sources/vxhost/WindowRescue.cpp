/*
 * Works in two passes. The on-screen window list, which is cheap to read, picks the applications
 * that own at least one unreachable window; then only those are asked for their windows through
 * accessibility, where each window is measured again and moved if it still fails the test. Both
 * passes use the same size and reach tests and the same display rectangles, read once at the
 * start. The number moved so far also sets the next window's place in the cascade.
 */
#include "vxhost/WindowRescue.hpp"

#include "Foundation/VXLog.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

namespace vx {

namespace {

constexpr uint32_t room = 16;
// Windows smaller than this in either direction are left alone in both passes.
constexpr double minWidth = 120, minHeight = 80;
constexpr double titleHeight = 28, titleOverlapMin = 10, titleReachMin = 80;
constexpr double cascadeX = 40, cascadeY = 50, cascadeStep = 28;
constexpr int64_t cascadePeriod = 8;
// shrinkWidth and shrinkHeight exceed the cascade start plus edgeMargin (80 against 50, 90 against
// 60), so a fitted window's far-edge limit never pushes it left of or above the cascade's start.
constexpr double shrinkWidth = 80, shrinkHeight = 90, edgeMargin = 10;
constexpr double messagingTimeout = 0.6;
constexpr size_t loggedEntries = 12;

std::optional<double> number(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // The type is checked first because get throws on a value that is not a number.
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<Rect> boundsOf(const nlohmann::json& entry) {
  auto it = entry.find(WindowListKey::bounds);
  if (it == entry.end() || !it->is_object()) return std::nullopt;
  auto x = number(*it, "X"), y = number(*it, "Y"), w = number(*it, "Width"), h = number(*it, "Height");
  if (!x || !y || !w || !h) return std::nullopt;
  return Rect{{*x, *y}, {*w, *h}};
}

bool bigEnough(const Rect& r) { return r.size.width >= minWidth && r.size.height >= minHeight; }

std::string integer(double v) {
  if (!std::isfinite(v)) return "0";
  // Converting a double outside the int64_t range is undefined, hence the clamp. The upper bound
  // is 9.2e18 because the type's maximum rounds up to 2^63 as a double, which no longer fits.
  return std::to_string(static_cast<int64_t>(
      std::clamp<double>(std::trunc(v), double(std::numeric_limits<int64_t>::min()), 9.2e18)));
}

}  // namespace

namespace WindowRescue {

QueueRef makeQueue() { return DispatchQueue::makeSerial(queueLabel, QoS::utility); }

bool isUnreachable(const Rect& window, const std::vector<Rect>& reachable) {
  double visible = 0, titleReach = 0;
  const Rect title{window.origin, {window.size.width, titleHeight}};
  for (const Rect& display : reachable) {
    const Rect body = window.intersection(display);
    // Summed over the displays, so a window lying across two of them counts with both parts.
    if (!body.isEmpty()) visible += body.size.width * body.size.height;
    const Rect strip = title.intersection(display);
    if (!strip.isEmpty() && strip.size.height >= titleOverlapMin) titleReach += strip.size.width;
  }
  // Either shortfall is enough. An 800x600 window at (100, -20) on a 1440x900 display shows 97% of
  // its area, but just 8 points of its title strip's height, under the 10 needed, so its title
  // reach is 0 and it is unreachable.
  return visible < 0.25 * window.size.width * window.size.height || titleReach < titleReachMin;
}

int64_t run(const WindowRescueServices& services, const std::string& reason) {
  auto& ax = *services.accessibility;
  auto& displays = *services.displays;
  if (!ax.isProcessTrusted()) return 0;
  if (services.isLocked && services.isLocked()) return 0;

  std::vector<Rect> reachable;
  // A display that mirrors another is skipped; its area would otherwise be counted twice.
  for (DisplayID id : displays.activeDisplays(room))
    if (displays.mirrorsDisplay(id) == 0) reachable.push_back(displays.bounds(id));
  const Rect main = displays.bounds(displays.mainDisplay());
  // A width over 200 leaves more than 120 points for a window after shrinkWidth; the negated form
  // also turns away a NaN.
  if (reachable.empty() || !(main.size.width > 200)) return 0;

  // The applications that have at least one unreachable window.
  std::map<int32_t, std::string> apps;
  auto list = services.windowList->copyWindowInfo(WindowListOption::onScreenOnly | WindowListOption::excludeDesktopElements, 0);
  if (list && list->is_array()) {
    for (const auto& entry : *list) {
      if (!entry.is_object()) continue;
      auto layer = entry.find(WindowListKey::layer);
      // Layer 0 holds ordinary windows; menus, the Dock and other system layers are passed over.
      if (layer == entry.end() || !layer->is_number_integer() || layer->get<int64_t>() != 0) continue;
      auto pid = entry.find(WindowListKey::ownerPID);
      if (pid == entry.end() || !pid->is_number_integer()) continue;
      const int64_t owner = pid->get<int64_t>();
      // Checked before the narrowing to int32_t, which could otherwise turn a bad value into
      // another process's identifier.
      if (owner < std::numeric_limits<int32_t>::min() || owner > std::numeric_limits<int32_t>::max()) continue;
      if (owner == services.ownPid) continue;
      auto bounds = boundsOf(entry);
      if (!bounds || !bigEnough(*bounds) || !isUnreachable(*bounds, reachable)) continue;
      auto name = entry.find(WindowListKey::ownerName);
      // One entry per process: further windows of the same owner change nothing.
      apps.emplace(int32_t(owner), name != entry.end() && name->is_string() ? name->get<std::string>() : "?");
    }
  }

  int64_t moved = 0;
  std::vector<std::string> entries;
  for (const auto& [pid, name] : apps) {
    auto app = ax.applicationElement(pid);
    if (!app) continue;
    // Limits, in seconds, how long a request to this application's element can wait when the
    // application doesn't respond.
    ax.setMessagingTimeout(app, messagingTimeout);
    auto windows = ax.copyAttributeValue(app, AXAttribute::windows);
    const auto* elements = std::get_if<std::vector<AXElementRef>>(&windows.value);
    if (windows.error != AXError::success || !elements) continue;
    for (const auto& window : *elements) {
      auto position = ax.copyAttributeValue(window, AXAttribute::position);
      auto size = ax.copyAttributeValue(window, AXAttribute::size);
      const auto* p = std::get_if<Point>(&position.value);
      const auto* z = std::get_if<Size>(&size.value);
      if (position.error != AXError::success || size.error != AXError::success || !p || !z) continue;
      const Rect r{*p, *z};
      // Tested again for each window, because the application may also have windows that are fine,
      // and these must stay where they are.
      if (!bigEnough(r) || !isUnreachable(r, reachable)) continue;

      const Size fitted{std::min(main.size.width - shrinkWidth, r.size.width),
                        std::min(main.size.height - shrinkHeight, r.size.height)};
      // The tenth window (moved = 9) gets 9 % 8 = 1 step, 28 points; the cascade starts over after
      // eight.
      const double offset = double(moved % cascadePeriod) * cascadeStep;
      // The far-edge limit holds back wide windows: on a 1440-wide display at x = 0, a 1360-wide
      // window stops at 70 instead of reaching 40 + 56 = 96.
      const Point to{std::min(main.minX() + cascadeX + offset, main.maxX() - fitted.width - edgeMargin),
                     std::min(main.minY() + cascadeY + offset, main.maxY() - fitted.height - edgeMargin)};
      if (fitted != r.size) ax.setAttributeValue(window, AXAttribute::size, fitted);
      // A failed move isn't counted, so the next window takes the same place in the cascade.
      if (ax.setAttributeValue(window, AXAttribute::position, to) != AXError::success) continue;
      ++moved;
      entries.push_back(name + " (" + integer(r.origin.x) + "," + integer(r.origin.y) + " \u2192 " + integer(to.x) +
                        "," + integer(to.y) + ")");
    }
  }

  if (moved >= 1) {
    std::string text;
    // The text stops after loggedEntries windows, while the count in the message covers them all.
    for (size_t i = 0; i < entries.size() && i < loggedEntries; ++i) text += (i ? "; " : "") + entries[i];
    vxLog("Moved " + std::to_string(moved) + " unreachable windows to the primary display (" + reason + "): " + text);
  }
  return moved;
}

}  // namespace WindowRescue

}  // namespace vx
