// The simulated Mac's windows of other applications: the section with each window's owner,
// layer and frame and the display it is held on, with what the applications and the system
// refuse; the WindowList and Accessibility facets over it; and the distributed
// notifications other applications would receive.
#pragma once

#include "Foundation/Geometry.hpp"
#include "Platform/Accessibility.hpp"
#include "Platform/DistributedNotifications.hpp"
#include "Platform/WindowList.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vx {

class SimModel;
struct SimState;

struct SimWindow {
  uint32_t number = 0;  // given by the Mac
  int32_t pid = 0;
  std::optional<std::string> owner;  // absent: the list carries no owner name
  int64_t layer = 0;
  Rect frame;
  bool onScreen = true;
  // What the window answers through accessibility.
  bool refusesMove = false;
  bool refusesResize = false;
  bool hidesFrame = false;  // no "AXPosition" or "AXSize"
  // The display it moves with; 0 once that display went or began to mirror another, and
  // for a window on no display.
  DisplayID display = 0;
  bool operator==(const SimWindow&) const = default;
};

struct SimNotification {
  std::string name;
  std::optional<std::string> object;
  std::optional<nlohmann::json> userInfo;
  bool deliverImmediately = false;
  bool operator==(const SimNotification&) const = default;
};

struct SimWindowsState {
  std::vector<SimWindow> windows;  // front to back
  uint32_t nextNumber = 1;
  // Accessibility.
  bool trusted = true;
  std::set<int32_t> silentApps;           // answer nothing within any time-out
  std::set<int32_t> appsRefusingWindows;  // refuse "AXWindows"
  std::map<int32_t, double> messagingTimeouts;
  // While set, the window list answers exactly this (json null: no answer).
  std::optional<nlohmann::json> injectedList;

  std::vector<SimNotification> notifications;  // posted, oldest first

  SimWindow* find(uint32_t number);
  const SimWindow* find(uint32_t number) const;
};

class SimWindowList final : public WindowList {
 public:
  explicit SimWindowList(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}
  // Only the on-screen windows are listed (whatever the options); desktop elements are
  // never in the model.
  std::optional<nlohmann::json> copyWindowInfo(uint32_t options, uint32_t relativeTo) override;
  static nlohmann::json entry(const SimWindow& window);

 private:
  const std::shared_ptr<SimModel> model_;
};

class SimAccessibility final : public Accessibility {
 public:
  explicit SimAccessibility(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}
  bool isProcessTrusted() override;
  AXElementRef applicationElement(int32_t pid) override;
  int32_t setMessagingTimeout(const AXElementRef& element, double seconds) override;
  // An application's "AXWindows" are its windows, on screen or not, front to back.
  AXRead copyAttributeValue(const AXElementRef& element, const std::string& attribute) override;
  int32_t setAttributeValue(const AXElementRef& element, const std::string& attribute, const AXValue& value) override;
  // The Dock's elements are Mission Control's (Sim/SimMissionControl.hpp); other
  // applications' elements have no actions.
  int32_t performAction(const AXElementRef& element, const std::string& action) override;
  // Only the Dock runs of the applications looked up by bundle identifier.
  std::optional<int32_t> runningApplicationPID(const std::string& bundleIdentifier) override;

 private:
  const std::shared_ptr<SimModel> model_;
};

class SimDistributedNotifications final : public DistributedNotifications {
 public:
  explicit SimDistributedNotifications(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}
  void post(const std::string& name, const std::optional<std::string>& object,
            const std::optional<nlohmann::json>& userInfo, bool deliverImmediately) override;

 private:
  const std::shared_ptr<SimModel> model_;
};

}  // namespace vx
