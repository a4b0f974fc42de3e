#include "Platform/Sim/SimMissionControl.hpp"

#include "Platform/KeyCodes.hpp"
#include "Platform/Sim/SimModel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vx {
namespace {

using Kind = SimDockElement::Kind;

// The displays Mission Control shows a bar for: those that draw and have desktops, main first.
std::vector<DisplayID> shownDisplays(const SimState& mac) {
  std::vector<DisplayID> out;
  for (DisplayID id : mac.displays.ordered()) {
    const SimDisplay* d = mac.displays.find(id);
    const bool online = std::any_of(mac.displays.online.begin(), mac.displays.online.end(),
                                    [&](const SimDisplay& o) { return o.id == id; });
    const auto* desktops = mac.desktops.of(id);
    if (d && online && d->mirrorOf == 0 && desktops && !desktops->spaces.empty()) out.push_back(id);
  }
  return out;
}

Rect thumbnailFrame(const SimState& mac, DisplayID display, size_t index) {
  const SimDisplay* d = mac.displays.find(display);
  const Rect b = d ? d->bounds : Rect{};
  const double w = std::floor(b.size.width / 10), h = std::floor(b.size.height / 10);
  return {{b.origin.x + 40 + static_cast<double>(index) * (w + 24), b.origin.y + 16}, {w, h}};
}

AXElementRef make(const SimMissionControlState& mc, Kind kind, DisplayID display, size_t index = 0) {
  return std::make_shared<SimDockElement>(kind, mc.opening, display, index);
}

bool valid(const SimState& mac, const SimDockElement& e) {
  const auto& mc = mac.missionControl;
  if (e.kind == Kind::dockItems) return true;
  if (!mc.treeShown() || e.opening != mc.opening) return false;
  if (e.kind == Kind::root) return true;
  const auto shown = shownDisplays(mac);
  if (std::find(shown.begin(), shown.end(), e.display) == shown.end()) return false;
  if (e.kind == Kind::thumbnail) return e.index < mac.desktops.of(e.display)->spaces.size();
  if (e.kind == Kind::window) return e.index < static_cast<size_t>(std::max(mc.windowsShown, 0));
  return true;
}

std::vector<AXElementRef> children(const SimState& mac, const SimDockElement& e) {
  const auto& mc = mac.missionControl;
  std::vector<AXElementRef> out;
  switch (e.kind) {
    case Kind::root:
      for (DisplayID id : shownDisplays(mac)) out.push_back(make(mc, Kind::display, id));
      if (mc.addOutsideDisplay) out.push_back(make(mc, Kind::add, mac.displays.main));
      break;
    case Kind::display:
      out.push_back(make(mc, Kind::windows, e.display));
      out.push_back(mc.nesting > 0 ? make(mc, Kind::group, e.display, 1) : make(mc, Kind::spaces, e.display));
      break;
    case Kind::group:
      out.push_back(static_cast<int>(e.index) < mc.nesting ? make(mc, Kind::group, e.display, e.index + 1)
                                                           : make(mc, Kind::spaces, e.display));
      break;
    case Kind::windows:
      for (int i = 0; i < mc.windowsShown; ++i) out.push_back(make(mc, Kind::window, e.display, i));
      break;
    case Kind::spaces:
      out.push_back(make(mc, Kind::list, e.display));
      if (!mc.addOutsideDisplay) out.push_back(make(mc, Kind::add, e.display));
      break;
    case Kind::list:
      for (size_t i = 0; i < mac.desktops.of(e.display)->spaces.size(); ++i)
        out.push_back(make(mc, Kind::thumbnail, e.display, i));
      break;
    case Kind::dockItems:
    case Kind::window:
    case Kind::thumbnail:
    case Kind::add:
      break;
  }
  return out;
}

const char* identifierOf(Kind kind) {
  switch (kind) {
    case Kind::root: return "mc";
    case Kind::display: return "mc.display";
    case Kind::windows: return "mc.windows";
    case Kind::spaces: return "mc.spaces";
    case Kind::list: return "mc.spaces.list";
    case Kind::add: return "mc.spaces.add";
    default: return nullptr;
  }
}

const char* roleOf(Kind kind) {
  switch (kind) {
    case Kind::dockItems:
    case Kind::list: return "AXList";
    case Kind::window:
    case Kind::thumbnail:
    case Kind::add: return "AXButton";
    default: return "AXGroup";
  }
}

std::optional<std::string> descriptionOf(const SimDockElement& e) {
  switch (e.kind) {
    case Kind::dockItems: return "Dock";
    case Kind::root: return "Mission Control";
    case Kind::display: return "Display " + std::to_string(e.display);
    case Kind::window: return "Window " + std::to_string(e.index + 1);
    case Kind::spaces: return "Spaces Bar";
    case Kind::thumbnail: return "Desktop " + std::to_string(e.index + 1);
    case Kind::add: return "add desktop";
    default: return std::nullopt;
  }
}

AXRead read(const SimState& mac, const SimDockElement& e, const std::string& attribute) {
  if (!valid(mac, e)) return {AXError::invalidUIElement, {}};
  if (attribute == AXAttribute::children) return {AXError::success, children(mac, e)};
  if (attribute == AXAttribute::role) return {AXError::success, std::string(roleOf(e.kind))};
  if (attribute == AXAttribute::identifier) {
    if (const char* id = identifierOf(e.kind)) return {AXError::success, std::string(id)};
    return {AXError::noValue, {}};
  }
  if (attribute == AXAttribute::description) {
    if (auto d = descriptionOf(e)) return {AXError::success, *d};
    return {AXError::noValue, {}};
  }
  if (attribute == AXAttribute::displayID && e.kind == Kind::display)
    return {AXError::success, static_cast<int64_t>(e.display)};
  if (e.kind == Kind::thumbnail) {
    const Rect frame = thumbnailFrame(mac, e.display, e.index);
    if (attribute == AXAttribute::position) return {AXError::success, frame.origin};
    if (attribute == AXAttribute::size) {
      if (mac.missionControl.sizelessThumbnail == e.index) return {AXError::noValue, {}};
      return {AXError::success, frame.size};
    }
  }
  return {AXError::attributeUnsupported, {}};
}

}  // namespace

AXRead simDockRead(SimState& mac, const SimDockElement* element, const std::string& attribute) {
  if (element) return read(mac, *element, attribute);
  // The Dock itself: its list of items, and Mission Control's root while it shows.
  if (attribute == AXAttribute::role) return {AXError::success, std::string("AXApplication")};
  if (attribute == AXAttribute::children) {
    std::vector<AXElementRef> out{make(mac.missionControl, Kind::dockItems, 0)};
    if (mac.missionControl.treeShown()) out.push_back(make(mac.missionControl, Kind::root, 0));
    return {AXError::success, std::move(out)};
  }
  return {AXError::attributeUnsupported, {}};
}

int32_t simDockAction(SimState& mac, const SimDockElement* element, const std::string& action) {
  if (!element) return AXError::actionUnsupported;
  if (!valid(mac, *element)) return AXError::invalidUIElement;
  const bool adds = element->kind == Kind::add && action == AXAction::press;
  const bool removes = element->kind == Kind::thumbnail && action == AXAction::removeDesktop;
  if (!adds && !removes) return AXError::actionUnsupported;
  if (mac.missionControl.actionError) return *mac.missionControl.actionError;
  mac.log.add(SimActor::host, SimLogKind::accessibilityActionPerformed,
              std::string(action) + " on \"" + descriptionOf(*element).value_or("") + "\" of display " +
                  std::to_string(element->display));
  if (adds) {
    const SimSpace& space = mac.desktops.add(element->display);
    mac.log.add(SimActor::mac, SimLogKind::desktopAdded,
                "desktop " + std::to_string(space.id) + " added on display " + std::to_string(element->display));
    return AXError::success;
  }
  auto* desktops = mac.desktops.of(element->display);
  const uint64_t id = desktops->spaces[element->index].id;
  const bool wasActive = mac.desktops.active() == id;
  if (!mac.desktops.remove(id)) return AXError::cannotComplete;
  mac.log.add(SimActor::mac, SimLogKind::desktopRemoved,
              "desktop " + std::to_string(id) + " removed from display " + std::to_string(element->display));
  if (wasActive) mac.activateDesktop(SimActor::mac, mac.desktops.of(element->display)->current);
  return AXError::success;
}

void SimState::toggleMissionControl(SimActor by) {
  auto& mc = missionControl;
  mc.open = !mc.open;
  if (mc.open) {
    ++mc.opening;
    mc.appearsAtNs = Dispatch::nowNs() + static_cast<uint64_t>(mc.appearDelay.count());
    log.add(by, SimLogKind::missionControlOpened, "Mission Control opened");
  } else {
    log.add(by, SimLogKind::missionControlClosed, "Mission Control closed");
  }
}

bool SimState::switchByShortcut(SimActor by, const PlatformEvent& e) {
  constexpr uint64_t others = ModifierFlag::shift | ModifierFlag::option | ModifierFlag::command;
  if (e.type != EventType::keyDown || !(e.flags & ModifierFlag::control) || (e.flags & others)) return false;
  if (lockScreen.locked) return false;
  const auto* d = desktops.of(desktops.activeDisplay);
  if (!d || d->spaces.empty()) return false;
  const uint16_t digits[9] = {KeyCode::digit1, KeyCode::digit2, KeyCode::digit3, KeyCode::digit4, KeyCode::digit5,
                              KeyCode::digit6, KeyCode::digit7, KeyCode::digit8, KeyCode::digit9};
  uint64_t target = 0;
  if (const auto* digit = std::find(std::begin(digits), std::end(digits), e.keyCode); digit != std::end(digits)) {
    const int n = static_cast<int>(digit - std::begin(digits));
    if (!desktops.shortcutEnabled(SimDesktopsState::firstDesktopShortcut + n)) return false;
    int seen = 0;
    for (const auto& s : d->spaces) {
      if (s.type == 0 && seen++ == n) target = s.id;
    }
  } else if (e.keyCode == KeyCode::leftArrow || e.keyCode == KeyCode::rightArrow) {
    const bool right = e.keyCode == KeyCode::rightArrow;
    if (!desktops.shortcutEnabled(right ? SimDesktopsState::moveRightShortcut : SimDesktopsState::moveLeftShortcut))
      return false;
    auto it = std::find_if(d->spaces.begin(), d->spaces.end(), [&](const SimSpace& s) { return s.id == d->current; });
    if (it == d->spaces.end()) return false;
    if (right && it + 1 != d->spaces.end()) target = (it + 1)->id;
    if (!right && it != d->spaces.begin()) target = (it - 1)->id;
    // At either end the Mac bounces and stays; the shortcut is still taken.
    if (target == 0) return true;
  } else {
    return false;
  }
  if (target == 0) return false;
  if (target != d->current) activateDesktop(by, target);
  return true;
}

}  // namespace vx
