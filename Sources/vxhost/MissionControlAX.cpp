#include "vxhost/MissionControlAX.hpp"

#include "Foundation/VXLog.hpp"

#include <optional>
#include <utility>

namespace vx {
namespace MissionControlAX {
namespace {

using Action = std::function<bool(const AXElementRef& root)>;

// The Dock, with the time-out after which it counts as not answering.
AXElementRef dock(Accessibility& ax) {
  auto pid = ax.runningApplicationPID(dockBundleIdentifier);
  if (!pid) return nullptr;
  auto element = ax.applicationElement(*pid);
  if (element) ax.setMessagingTimeout(element, dockMessagingTimeout);
  return element;
}

std::vector<AXElementRef> children(Accessibility& ax, const AXElementRef& element) {
  auto read = ax.copyAttributeValue(element, AXAttribute::children);
  if (read.error != AXError::success) return {};
  if (auto* list = std::get_if<std::vector<AXElementRef>>(&read.value)) return *list;
  return {};
}

std::string text(Accessibility& ax, const AXElementRef& element, const char* attribute) {
  auto read = ax.copyAttributeValue(element, attribute);
  if (read.error != AXError::success) return {};
  if (auto* s = std::get_if<std::string>(&read.value)) return *s;
  return {};
}

std::optional<std::string> optionalText(Accessibility& ax, const AXElementRef& element, const char* attribute) {
  auto read = ax.copyAttributeValue(element, attribute);
  if (read.error != AXError::success) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&read.value)) return *s;
  return std::nullopt;
}

std::string identifier(Accessibility& ax, const AXElementRef& element) {
  return text(ax, element, AXAttribute::identifier);
}

// A display identifier given as any number that is one.
std::optional<DisplayID> displayID(Accessibility& ax, const AXElementRef& element) {
  auto read = ax.copyAttributeValue(element, AXAttribute::displayID);
  if (read.error != AXError::success) return std::nullopt;
  if (auto* i = std::get_if<int64_t>(&read.value)) {
    if (*i >= 0 && *i <= UINT32_MAX) return static_cast<DisplayID>(*i);
    return std::nullopt;
  }
  if (auto* d = std::get_if<double>(&read.value)) {
    if (*d >= 0 && *d <= UINT32_MAX) return static_cast<DisplayID>(*d);
  }
  return std::nullopt;
}

// Mission Control's root exists only while it is open.
AXElementRef root(Accessibility& ax) {
  auto d = dock(ax);
  if (!d) return nullptr;
  for (const auto& child : children(ax, d)) {
    if (identifier(ax, child) == "mc") return child;
  }
  return nullptr;
}

// Tree order; a match's own children are not searched.
std::vector<AXElementRef> find(Accessibility& ax, const std::string& id, const std::vector<AXElementRef>& in,
                               int depth) {
  std::vector<AXElementRef> found;
  for (const auto& element : in) {
    if (identifier(ax, element) == id) {
      found.push_back(element);
    } else if (depth - 1 >= 1) {
      auto deeper = find(ax, id, children(ax, element), depth - 1);
      found.insert(found.end(), deeper.begin(), deeper.end());
    }
  }
  return found;
}

std::vector<AXElementRef> searchFrom(Accessibility& ax, const AXElementRef& element, const std::string& id) {
  if (identifier(ax, element) == id) return {element};
  return find(ax, id, children(ax, element), searchDepth);
}

AXElementRef mainDisplay(const MissionControlServices& services, const AXElementRef& rootElement) {
  auto& ax = *services.accessibility;
  std::vector<AXElementRef> shown;
  for (const auto& child : children(ax, rootElement)) {
    if (identifier(ax, child) == "mc.display") shown.push_back(child);
  }
  const DisplayID main = services.displays ? services.displays->mainDisplay() : 0;
  for (const auto& display : shown) {
    if (displayID(ax, display) == main) return display;
  }
  return shown.empty() ? rootElement : shown.front();
}

void describeInto(Accessibility& ax, const AXElementRef& element, int depth, std::vector<std::string>& lines) {
  if (depth > dumpDepth || lines.size() >= dumpLines) return;
  std::string line(static_cast<size_t>(depth) * 2, ' ');
  line += optionalText(ax, element, AXAttribute::role).value_or("?");
  line += " id=\"" + identifier(ax, element) + "\" " + text(ax, element, AXAttribute::description);
  lines.push_back(std::move(line));
  for (const auto& child : children(ax, element)) describeInto(ax, child, depth + 1, lines);
}

std::string dump(Accessibility& ax, const AXElementRef& rootElement) {
  std::string out;
  for (const auto& line : describe(ax, rootElement)) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string outcome(int32_t error) { return error == AXError::success ? "success" : "error " + std::to_string(error); }

bool locked(const MissionControlServices& services) { return services.isLocked && services.isLocked(); }

void openMissionControl(const MissionControlServices& services) {
  if (services.eventPosting) services.eventPosting->openApplication(applicationPath);
}

// The poll of one request: owns its timer until it finishes.
struct Poll {
  TimerRef timer;
  int ticks = 0;
};

// Mission Control was asked to open: wait for its tree, act, close it again, report.
void withMissionControl(const MissionControlServices& services, const std::string& verb, Action action,
                        std::function<void(bool)> done) {
  auto poll = std::make_shared<Poll>();
  auto main = DispatchQueue::main();
  poll->timer = DispatchTimer::make(main, pollInterval, pollInterval, Nanos(0), [=]() mutable {
    if (!poll->timer) return;
    ++poll->ticks;
    auto found = root(*services.accessibility);
    if (!found && poll->ticks < pollTicks) return;
    poll->timer->cancel();
    poll->timer.reset();
    if (!found) {
      vxLog("Desktops: " + verb + ": Mission Control did not open");
      done(false);
      return;
    }
    main->asyncAfter(pauseBeforeAction, [=] {
      auto now = root(*services.accessibility);
      const bool result = action(now ? now : found);
      main->asyncAfter(pauseBeforeClosing, [=] {
        if (root(*services.accessibility)) openMissionControl(services);
        done(result);
      });
    });
  });
}

void request(const MissionControlServices& services, const std::string& verb, Action action,
             std::function<void(bool)> done) {
  auto& ax = *services.accessibility;
  if (!ax.isProcessTrusted()) {
    vxLog("Desktops: " + verb + " requires Accessibility permission");
    done(false);
    return;
  }
  if (locked(services)) {
    done(false);
    return;
  }
  if (auto open = root(ax)) {
    done(action(open));
    return;
  }
  openMissionControl(services);
  withMissionControl(services, verb, std::move(action), std::move(done));
}

}  // namespace

std::vector<std::string> describe(Accessibility& ax, const AXElementRef& element) {
  std::vector<std::string> lines;
  describeInto(ax, element, 0, lines);
  return lines;
}

void addDesktop(const MissionControlServices& services, std::function<bool()> authorized,
                std::function<void(bool)> done) {
  Action action = [services, authorized = std::move(authorized)](const AXElementRef& rootElement) {
    if (!authorized()) return false;
    auto& ax = *services.accessibility;
    auto buttons = searchFrom(ax, mainDisplay(services, rootElement), "mc.spaces.add");
    if (buttons.empty()) buttons = searchFrom(ax, rootElement, "mc.spaces.add");
    if (buttons.empty()) {
      vxLog("Could not find Mission Control\u2019s add button. AX hierarchy:\n" + dump(ax, rootElement));
      return false;
    }
    const int32_t error = ax.performAction(buttons.front(), AXAction::press);
    vxLog("Mission Control add button pressed (" + outcome(error) + ")");
    return error == AXError::success;
  };
  request(services, "add", std::move(action), std::move(done));
}

void removeDesktop(const MissionControlServices& services, int64_t index, std::function<bool()> authorized,
                   std::function<void(bool)> done) {
  Action action = [services, index, authorized = std::move(authorized)](const AXElementRef& rootElement) {
    if (!authorized()) return false;
    auto& ax = *services.accessibility;
    auto lists = searchFrom(ax, mainDisplay(services, rootElement), "mc.spaces.list");
    if (lists.empty()) {
      vxLog("Could not find Mission Control\u2019s desktop list. AX hierarchy:\n" + dump(ax, rootElement));
      return false;
    }
    auto thumbnails = children(ax, lists.front());
    if (index < 0 || index >= static_cast<int64_t>(thumbnails.size())) return false;
    const int32_t error = ax.performAction(thumbnails[static_cast<size_t>(index)], AXAction::removeDesktop);
    vxLog("Requested removal of desktop " + std::to_string(index + 1) + " (" + outcome(error) + ")");
    return error == AXError::success;
  };
  request(services, "remove", std::move(action), std::move(done));
}

std::vector<Bar> barInfo(const MissionControlServices& services) {
  auto& ax = *services.accessibility;
  if (!ax.isProcessTrusted()) return {};
  auto rootElement = root(ax);
  if (!rootElement) return {};
  std::vector<Bar> bars;
  for (const auto& display : children(ax, rootElement)) {
    if (identifier(ax, display) != "mc.display") continue;
    if (searchFrom(ax, display, "mc.spaces").empty()) continue;
    auto id = displayID(ax, display);
    if (!id) continue;
    Bar bar{*id, {}};
    auto lists = searchFrom(ax, display, "mc.spaces.list");
    if (!lists.empty()) {
      for (const auto& thumbnail : children(ax, lists.front())) {
        Rect frame;
        auto position = ax.copyAttributeValue(thumbnail, AXAttribute::position);
        if (auto* p = std::get_if<Point>(&position.value); p && position.error == AXError::success) frame.origin = *p;
        auto size = ax.copyAttributeValue(thumbnail, AXAttribute::size);
        if (auto* z = std::get_if<Size>(&size.value); z && size.error == AXError::success) frame.size = *z;
        if (frame.size.width > 0) bar.thumbnails.push_back(frame);
      }
    }
    bars.push_back(std::move(bar));
  }
  return bars;
}

}  // namespace MissionControlAX
}  // namespace vx
