#include "Platform/Sim/SimWindows.hpp"

#include "Platform/Sim/SimModel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vx {

SimWindow* SimWindowsState::find(uint32_t number) {
  return const_cast<SimWindow*>(std::as_const(*this).find(number));
}

const SimWindow* SimWindowsState::find(uint32_t number) const {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const SimWindow& w) { return w.number == number; });
  return it == windows.end() ? nullptr : &*it;
}

namespace {

std::string rectText(const Rect& r) {
  char text[96];
  std::snprintf(text, sizeof text, "(%.0f, %.0f) %.0fx%.0f", r.origin.x, r.origin.y, r.size.width, r.size.height);
  return text;
}

// An application (window 0) or one of its windows.
class SimAXElement final : public AXElement {
 public:
  SimAXElement(int32_t pid, uint32_t window) : pid(pid), window(window) {}
  const int32_t pid;
  const uint32_t window;
};

const SimAXElement* simElement(const AXElementRef& element) { return dynamic_cast<const SimAXElement*>(element.get()); }

}  // namespace

uint32_t SimState::addWindow(SimActor by, SimWindow window) {
  window.number = windows.nextNumber++;
  window.display = displayUnder(window.frame);
  log.add(by, SimLogKind::windowAdded,
          "window " + std::to_string(window.number) + " of " + std::to_string(window.pid) + " opened at " +
              rectText(window.frame));
  windows.windows.push_back(std::move(window));
  return windows.windows.back().number;
}

nlohmann::json SimWindowList::entry(const SimWindow& w) {
  nlohmann::json e = {{WindowListKey::number, w.number},
                      {WindowListKey::layer, w.layer},
                      {WindowListKey::ownerPID, w.pid},
                      {WindowListKey::bounds,
                       {{"X", w.frame.origin.x}, {"Y", w.frame.origin.y}, {"Width", w.frame.size.width},
                        {"Height", w.frame.size.height}}}};
  if (w.owner) e[WindowListKey::ownerName] = *w.owner;
  return e;
}

std::optional<nlohmann::json> SimWindowList::copyWindowInfo(uint32_t, uint32_t) {
  return model_->with([](SimState& s) -> std::optional<nlohmann::json> {
    if (s.windows.injectedList) {
      if (s.windows.injectedList->is_null()) return std::nullopt;
      return *s.windows.injectedList;
    }
    auto list = nlohmann::json::array();
    for (const auto& w : s.windows.windows)
      if (w.onScreen) list.push_back(entry(w));
    return list;
  });
}

bool SimAccessibility::isProcessTrusted() {
  return model_->with([](SimState& s) { return s.windows.trusted; });
}

AXElementRef SimAccessibility::applicationElement(int32_t pid) { return std::make_shared<SimAXElement>(pid, 0); }

int32_t SimAccessibility::setMessagingTimeout(const AXElementRef& element, double seconds) {
  const auto* e = simElement(element);
  if (!e || seconds < 0) return AXError::illegalArgument;
  model_->with([&](SimState& s) { s.windows.messagingTimeouts[e->pid] = seconds; });
  return AXError::success;
}

AXRead SimAccessibility::copyAttributeValue(const AXElementRef& element, const std::string& attribute) {
  const auto* e = simElement(element);
  const auto* dock = dynamic_cast<const SimDockElement*>(element.get());
  if (!e && !dock) return {AXError::illegalArgument, {}};
  return model_->with([&](SimState& s) -> AXRead {
    auto& ws = s.windows;
    if (!ws.trusted) return {AXError::apiDisabled, {}};
    const int32_t pid = dock ? SimMissionControlState::dockPID : e->pid;
    if (ws.silentApps.contains(pid)) return {AXError::cannotComplete, {}};
    if (dock || (pid == SimMissionControlState::dockPID && e->window == 0 && attribute != AXAttribute::windows))
      return simDockRead(s, dock, attribute);
    if (e->window == 0) {
      if (attribute != AXAttribute::windows) return {AXError::attributeUnsupported, {}};
      if (ws.appsRefusingWindows.contains(e->pid)) return {AXError::cannotComplete, {}};
      std::vector<AXElementRef> out;
      for (const auto& w : ws.windows)
        if (w.pid == e->pid) out.push_back(std::make_shared<SimAXElement>(e->pid, w.number));
      return {AXError::success, std::move(out)};
    }
    const auto* w = ws.find(e->window);
    if (!w) return {AXError::invalidUIElement, {}};
    if (attribute == AXAttribute::position) {
      if (w->hidesFrame) return {AXError::noValue, {}};
      return {AXError::success, w->frame.origin};
    }
    if (attribute == AXAttribute::size) {
      if (w->hidesFrame) return {AXError::noValue, {}};
      return {AXError::success, w->frame.size};
    }
    return {AXError::attributeUnsupported, {}};
  });
}

int32_t SimAccessibility::setAttributeValue(const AXElementRef& element, const std::string& attribute,
                                            const AXValue& value) {
  const auto* e = simElement(element);
  if (!e || e->window == 0) return AXError::illegalArgument;
  return model_->with([&](SimState& s) -> int32_t {
    auto& ws = s.windows;
    if (!ws.trusted) return AXError::apiDisabled;
    if (ws.silentApps.contains(e->pid)) return AXError::cannotComplete;
    auto* w = ws.find(e->window);
    if (!w) return AXError::invalidUIElement;
    if (attribute == AXAttribute::position) {
      const auto* p = std::get_if<Point>(&value);
      if (!p) return AXError::illegalArgument;
      if (w->refusesMove) return AXError::cannotComplete;
      w->frame.origin = *p;
      w->display = s.displayUnder(w->frame);
      s.log.add(SimActor::host, SimLogKind::windowMoved,
                "window " + std::to_string(w->number) + " moved to " + rectText(w->frame));
      return AXError::success;
    }
    if (attribute == AXAttribute::size) {
      const auto* z = std::get_if<Size>(&value);
      if (!z) return AXError::illegalArgument;
      if (w->refusesResize) return AXError::cannotComplete;
      w->frame.size = *z;
      s.log.add(SimActor::host, SimLogKind::windowResized,
                "window " + std::to_string(w->number) + " resized to " + rectText(w->frame));
      return AXError::success;
    }
    return AXError::attributeUnsupported;
  });
}

int32_t SimAccessibility::performAction(const AXElementRef& element, const std::string& action) {
  const auto* e = simElement(element);
  const auto* dock = dynamic_cast<const SimDockElement*>(element.get());
  if (!e && !dock) return AXError::illegalArgument;
  return model_->with([&](SimState& s) -> int32_t {
    if (!s.windows.trusted) return AXError::apiDisabled;
    const int32_t pid = dock ? SimMissionControlState::dockPID : e->pid;
    if (s.windows.silentApps.contains(pid)) return AXError::cannotComplete;
    if (dock) return simDockAction(s, dock, action);
    return AXError::actionUnsupported;
  });
}

std::optional<int32_t> SimAccessibility::runningApplicationPID(const std::string& bundleIdentifier) {
  return model_->with([&](SimState& s) -> std::optional<int32_t> {
    if (bundleIdentifier == SimMissionControlState::dockBundleIdentifier && s.missionControl.dockRunning)
      return SimMissionControlState::dockPID;
    return std::nullopt;
  });
}

void SimDistributedNotifications::post(const std::string& name, const std::optional<std::string>& object,
                                       const std::optional<nlohmann::json>& userInfo, bool deliverImmediately) {
  model_->with([&](SimState& s) {
    s.windows.notifications.push_back({name, object, userInfo, deliverImmediately});
    s.log.add(SimActor::host, SimLogKind::notificationPosted,
              "notification \"" + name + "\" posted" + (deliverImmediately ? " for immediate delivery" : ""));
  });
}

}  // namespace vx
