// A simulated Mac with physical monitors of the test's choosing, on manual time, and the
// host's display components wired as the controller wires them: the slots, the layout over
// them, sessions that negotiate and end as the session registry drives them, and the window
// rescue on its own queue.
#pragma once

#include "Foundation/Dispatch/ManualTime.hpp"
#include "Foundation/VXLog.hpp"
#include "Platform/Sim/SimMac.hpp"
#include "vxhost/HostAppDisplays.hpp"
#include "vxhost/HostAppLayout.hpp"
#include "vxhost/WindowRescue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vx::test {

inline SimMonitor monitor(double w, double h, std::optional<Point> origin = std::nullopt, uint32_t vendor = 0x10AC) {
  SimMonitor m;
  m.size = {w, h};
  m.origin = origin;
  m.vendor = vendor;
  m.name = "Monitor " + std::to_string(int(w));
  return m;
}

struct Rescued {
  std::string reason;
  int64_t moved = 0;
  uint64_t atNs = 0;
};

class DisplayScene {
 public:
  explicit DisplayScene(std::vector<SimMonitor> monitors = {SimMonitor{{1920, 1080}, "Built-in Display", std::nullopt}},
                        DisplayLayout::Options options = {})
      : mac(SimMac::make(monitors)), services(mac->services()), rescueQueue(WindowRescue::makeQueue()) {
    VXLog::setSink([this](const std::string& line) {
      log.push_back(line);
      logTimes.push_back(seconds());
    });
    slots.spareSerial = DisplaySlots::spareSeed(0x12345678);
    rescueServices = {services.displays, services.accessibility, services.windowList, [this] { return locked; },
                      ownPid};
    layout = DisplayLayout::make(
        services.displays, services.distributedNotifications, options,
        [this] {
          return layoutDesktops(slots, [this](int d) -> std::optional<LayoutRequest> {
            auto it = sessions.find(d);
            if (it == sessions.end()) return std::nullopt;
            return it->second;
          });
        },
        rescueQueue,
        [this](const std::string& reason) {
          rescued.push_back({reason, WindowRescue::run(rescueServices, reason), time.nowNs()});
        });
  }
  ~DisplayScene() { VXLog::setSink(nullptr); }

  // A session's negotiation: its display, then the layout and its retry.
  std::optional<uint32_t> connect(int desktop, const std::string& client, int64_t w, int64_t h, bool hiDPI = false,
                                  std::optional<LayoutPlacement> placement = std::nullopt, bool isMain = false) {
    if (auto work = slots.releaseWork.find(desktop); work != slots.releaseWork.end()) {
      work->second->cancel();
      slots.releaseWork.erase(work);
    }
    sessions[desktop] = {placement, isMain};
    auto id = HostAppDisplays::ensureDisplay(slots, *services.displays, desktop, w, h, hiDPI, client);
    if (!id) {
      sessions.erase(desktop);
      return id;
    }
    layout->applyLayout();
    layout->layoutChanged();
    layout->scheduleLayout(0);
    return id;
  }
  // The session registry's end of a session: the save request, then the delayed release.
  void end(int desktop, bool lost = false) {
    sessions.erase(desktop);
    if (auto work = slots.releaseWork.find(desktop); work != slots.releaseWork.end()) work->second->cancel();
    layout->askTesseraToSave();
    slots.releaseWork[desktop] = DispatchQueue::main()->asyncAfterCancellable(lost ? 6s : 1300ms, [this, desktop] {
      HostAppDisplays::releaseDesktop(slots, desktop, sessions.contains(desktop), *layout);
    });
  }
  // The controller's termination: every virtual display goes, then the monitors come back.
  void terminate() {
    for (auto& [d, work] : slots.releaseWork) work->cancel();
    slots.releaseWork.clear();
    sessions.clear();
    slots.displays.clear();
    layout->restorePhysical();
  }

  SimDisplaysState displays() const {
    return mac->with([](SimState& s) { return s.displays; });
  }
  Rect boundsOf(DisplayID id) const { return services.displays->bounds(id); }
  DisplayID mirrorOf(DisplayID id) const { return services.displays->mirrorsDisplay(id); }
  std::vector<std::string> logged(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : log)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  void clearLog() {
    log.clear();
    logTimes.clear();
  }
  std::vector<double> timesOf(const std::string& prefix) const {
    std::vector<double> out;
    for (size_t i = 0; i < log.size(); ++i)
      if (log[i].rfind(prefix, 0) == 0) out.push_back(logTimes[i]);
    return out;
  }
  std::vector<SimTransaction> completed() const {
    auto d = displays();
    std::vector<SimTransaction> out;
    for (const auto& t : d.transactions)
      if (t.outcome == SimTransaction::Outcome::completed) out.push_back(t);
    return out;
  }
  double seconds() const { return double(time.nowNs() - ManualTime::kStartNs) / 1e9; }

  ManualTime time;
  std::shared_ptr<SimMac> mac;
  PlatformServices services;
  std::vector<std::string> log;
  std::vector<double> logTimes;  // seconds from the start, one per line of log
  DisplaySlots slots;
  std::map<int, LayoutRequest> sessions;
  QueueRef rescueQueue;
  bool locked = false;
  int32_t ownPid = 4242;
  WindowRescueServices rescueServices;
  std::vector<Rescued> rescued;
  std::shared_ptr<DisplayLayout> layout;
};

}  // namespace vx::test
