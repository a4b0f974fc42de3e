// The arrangement of the host's screens while viewers are connected: the slots' virtual
// displays side by side (or as their viewers placed them), the one at (0, 0) the main
// display, and every physical monitor mirroring one of them; the physical arrangement saved
// before the first takeover and put back when the last virtual display goes. Each change is
// followed by two delayed window rescues.
//
// The controller owns one DisplayLayout and calls it on the main queue; the layout reads the
// slots through the controller's `Desktops` function each time it runs. `applyLayout`
// blocks the main queue for up to 2.4 s while new displays come online.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/Geometry.hpp"
#include "Platform/Displays.hpp"
#include "Platform/DistributedNotifications.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx {

struct DisplaySlots;

struct LayoutPlacement {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const LayoutPlacement&) const = default;
};

// One slot holding a virtual display, with what its session (if any) asked for.
struct LayoutDesktop {
  int desktop = 0;
  DisplayID display = 0;
  uint32_t pointsWide = 0;
  bool hasSession = false;
  std::optional<LayoutPlacement> placement;  // the viewer's origin for its display
  bool isMain = false;
};

// What a slot's session asked for; nothing when no session holds the slot.
struct LayoutRequest {
  std::optional<LayoutPlacement> placement;
  bool isMain = false;
};
// The slots of `slots` in ascending order, with their sessions' requests.
std::vector<LayoutDesktop> layoutDesktops(const DisplaySlots& slots,
                                          const std::function<std::optional<LayoutRequest>(int desktop)>& session);

// A physical monitor as it was before the takeover.
struct SavedMonitor {
  DisplayID id = 0;
  Rect bounds;
  bool operator==(const SavedMonitor&) const = default;
};

class DisplayLayout final : public std::enable_shared_from_this<DisplayLayout> {
 public:
  struct Options {
    bool takeover = true;  // "--no-takeover" clears it
    std::string source = "screen";
  };
  using Desktops = std::function<std::vector<LayoutDesktop>()>;
  // Runs one window rescue on the rescue queue.
  using Rescue = std::function<void(const std::string& reason)>;

  static constexpr const char* tesseraSave = "tessera.Tessera.save";
  static constexpr uint32_t physicalExcludedVendor = 0x6161706C;

  static std::shared_ptr<DisplayLayout> make(std::shared_ptr<Displays> displays,
                                             std::shared_ptr<DistributedNotifications> notifications, Options options,
                                             Desktops desktops, QueueRef rescueQueue, Rescue rescue);

  // True when a new arrangement was applied, or, with no virtual display left, when the
  // physical monitors were put back.
  bool applyLayout();
  // Applies the layout again 0.6 s later (0.8 s for later attempts), up to attempt 4.
  void scheduleLayout(int attempt);
  // Records the change and posts the rescues 6 s and 14 s later.
  void layoutChanged();
  // True when there was a saved arrangement; it is dropped either way.
  bool restorePhysical();
  // Asks the display-arrangement application to save its window positions, at most once
  // in 3 s, while the takeover holds virtual displays.
  void askTesseraToSave();
  // A rescue 0.7 s after a desktop switch within 30 minutes of the last layout change.
  void rescueOnSpaceChange();

  // Nanoseconds of the dispatch clock; absent before the first change.
  std::optional<uint64_t> lastLayoutChange() const { return lastLayoutChange_; }
  const std::vector<SavedMonitor>& savedPhysical() const { return savedPhysical_; }
  const Options& options() const { return options_; }

  struct PassKey {
    explicit PassKey() = default;
  };
  DisplayLayout(PassKey, std::shared_ptr<Displays> displays, std::shared_ptr<DistributedNotifications> notifications,
                Options options, Desktops desktops, QueueRef rescueQueue, Rescue rescue);
  DisplayLayout(const DisplayLayout&) = delete;
  DisplayLayout& operator=(const DisplayLayout&) = delete;

 private:
  void postRescue(Nanos after, const std::string& reason);

  const std::shared_ptr<Displays> displays_;
  const std::shared_ptr<DistributedNotifications> notifications_;
  const Options options_;
  const Desktops desktops_;
  const QueueRef rescueQueue_;
  const Rescue rescue_;
  std::vector<SavedMonitor> savedPhysical_;
  WorkItemRef layoutRetry_;
  std::optional<uint64_t> lastLayoutChange_;
  std::optional<uint64_t> lastSaveRequest_;
};

}  // namespace vx
