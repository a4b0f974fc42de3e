/*
 * Rearranges the host's screens around the slots' virtual displays and puts the physical
 * arrangement back when no such display is left. Each run of applyLayout reads the slots afresh,
 * waits for their displays, then sets origins and mirroring in one configuration. scheduleLayout
 * adds the delay and the retries and reports success to layoutChanged, whose time stamp later
 * decides whether a desktop switch needs a rescue. The saved monitors link takeover and return:
 * applyLayout fills the list when it is empty, and restorePhysical empties it.
 */
#include "vxhost/HostAppLayout.hpp"

#include "Foundation/VXLog.hpp"
#include "vxhost/HostAppDisplays.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace vx {

namespace {

constexpr uint32_t room = 16;

// Origins are computed in 64 bits from what viewers sent; a plain cast could turn a far position
// into one on the other side. 3000000000 becomes 2147483647.
int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int32_t toInt32(double v) {
  // NaN is the one value that differs from itself, and clamping would not remove it. Other values
  // are limited first, because converting a double outside the range is undefined; fractions are
  // cut towards zero, so -1.9 gives -1.
  if (!(v == v)) return 0;
  return static_cast<int32_t>(std::clamp<double>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::vector<LayoutDesktop> layoutDesktops(const DisplaySlots& slots,
                                          const std::function<std::optional<LayoutRequest>(int desktop)>& session) {
  std::vector<LayoutDesktop> out;
  for (const auto& [desktop, display] : slots.displays) {
    if (!display) continue;
    LayoutDesktop d;
    d.desktop = desktop;
    d.display = display->displayID();
    d.pointsWide = display->pointsWide();
    // An empty function counts as no session, so the display is still listed, without placement or
    // main flag.
    if (auto request = session ? session(desktop) : std::nullopt) {
      d.hasSession = true;
      d.placement = request->placement;
      d.isMain = request->isMain;
    }
    out.push_back(d);
  }
  return out;
}

std::shared_ptr<DisplayLayout> DisplayLayout::make(std::shared_ptr<Displays> displays,
                                                   std::shared_ptr<DistributedNotifications> notifications,
                                                   Options options, Desktops desktops, QueueRef rescueQueue,
                                                   Rescue rescue) {
  return std::make_shared<DisplayLayout>(PassKey(), std::move(displays), std::move(notifications), std::move(options),
                                         std::move(desktops), std::move(rescueQueue), std::move(rescue));
}

DisplayLayout::DisplayLayout(PassKey, std::shared_ptr<Displays> displays,
                             std::shared_ptr<DistributedNotifications> notifications, Options options,
                             Desktops desktops, QueueRef rescueQueue, Rescue rescue)
    : displays_(std::move(displays)),
      notifications_(std::move(notifications)),
      options_(std::move(options)),
      desktops_(std::move(desktops)),
      rescueQueue_(std::move(rescueQueue)),
      rescue_(std::move(rescue)) {}

bool DisplayLayout::applyLayout() {
  if (!options_.takeover || options_.source != "screen") return false;
  auto desktops = desktops_ ? desktops_() : std::vector<LayoutDesktop>{};
  // Slot order decides the places from left to right and which display a physical monitor mirrors.
  std::sort(desktops.begin(), desktops.end(), [](const auto& a, const auto& b) { return a.desktop < b.desktop; });

  // New displays take a moment to come online; go on with what is there after 25 reads.
  std::vector<DisplayID> online;
  for (int read = 1; read <= 25; ++read) {
    online = displays_->onlineDisplays(room);
    const bool all = std::all_of(desktops.begin(), desktops.end(), [&](const LayoutDesktop& d) {
      return std::find(online.begin(), online.end(), d.display) != online.end();
    });
    if (all) break;
    // No sleep follows the last read, so the wait is at most 24 times 100 ms. With no desktops the
    // test holds at once and nothing is waited for.
    if (read < 25) Dispatch::sleepFor(100ms);
  }
  auto isOnline = [&](DisplayID id) { return std::find(online.begin(), online.end(), id) != online.end(); };

  if (desktops.empty()) return restorePhysical();

  // Saved only while the list is empty: a later run would record the monitors as this takeover
  // left them, and the original positions would be lost.
  if (savedPhysical_.empty()) {
    for (DisplayID id : online) {
      const uint32_t vendor = displays_->vendorNumber(id);
      if (vendor == VXVirtualDisplay::vendorID || vendor == physicalExcludedVendor) continue;
      savedPhysical_.push_back({id, displays_->bounds(id)});
    }
    // From left to right, so that the leftmost monitor mirrors the lowest slot; the stable sort
    // keeps the system's order for equal positions.
    std::stable_sort(savedPhysical_.begin(), savedPhysical_.end(),
                     [](const SavedMonitor& a, const SavedMonitor& b) { return a.bounds.origin.x < b.bounds.origin.x; });
  }

  // Origins: as the viewers placed their displays when all of them did, else side by side.
  std::vector<std::pair<int64_t, int64_t>> origins;
  // One display without a session or a placement puts the whole row side by side, since placed and
  // unplaced origins could overlap. A single display needs no placement, as it sits at (0, 0)
  // anyway.
  const bool allPlaced = desktops.size() >= 2 && std::all_of(desktops.begin(), desktops.end(), [](const auto& d) {
                           return d.hasSession && d.placement.has_value();
                         });
  if (allPlaced) {
    auto main = std::find_if(desktops.begin(), desktops.end(), [](const auto& d) { return d.isMain; });
    // If no viewer marked a main display, the lowest slot takes that part.
    if (main == desktops.end()) main = desktops.begin();
    const LayoutPlacement m = *main->placement;
    // Subtracting the main display's place moves it to (0, 0) and keeps the distances. With the
    // main one at (1920, 0) and another at (0, 0), the origins become (0, 0) and (-1920, 0).
    for (const auto& d : desktops) origins.emplace_back(d.placement->x - m.x, d.placement->y - m.y);
  } else {
    int64_t x = 0;
    // Each display starts where the one before it ends: widths of 1440 and 1920 give x = 0 and
    // 1440.
    for (const auto& d : desktops) {
      origins.emplace_back(x, 0);
      x += d.pointsWide;
    }
  }

  auto begin = displays_->beginConfiguration();
  if (begin.error != DisplayError::success || !begin.configuration) {
    vxLog("Could not begin a display configuration");
    return false;
  }
  auto& config = *begin.configuration;
  for (size_t i = 0; i < desktops.size(); ++i)
    config.setOrigin(desktops[i].display, clamp32(origins[i].first), clamp32(origins[i].second));
  size_t mirrored = 0;
  for (size_t l = 0; l < savedPhysical_.size(); ++l) {
    if (!isOnline(savedPhysical_[l].id)) continue;
    // Surplus monitors share the last display: three monitors and two desktops pair as 0-0, 1-1
    // and 2-1. A monitor that is offline still uses up its index, so the others keep their
    // partners.
    config.mirror(savedPhysical_[l].id, desktops[std::min(l, desktops.size() - 1)].display);
    ++mirrored;
  }
  const int32_t error = config.complete(DisplayConfiguration::Option::forSession);
  // The saved monitors are kept on failure, so a retry still works from the original arrangement.
  if (error != DisplayError::success) {
    vxLog("Could not apply display layout (" + std::to_string(error) + ")");
    return false;
  }
  std::string keys;
  for (const auto& d : desktops) keys += (keys.empty() ? "" : ", ") + std::to_string(int64_t(d.desktop) + 1);
  vxLog("Displays: " + std::to_string(desktops.size()) + " remote desktops [" + keys + "], " +
        std::to_string(mirrored) + " mirrored physical monitors");
  return true;
}

bool DisplayLayout::restorePhysical() {
  if (savedPhysical_.empty()) return false;
  // Emptied before anything is attempted, so a restore is tried once, and the next takeover saves
  // a fresh arrangement.
  const auto saved = std::exchange(savedPhysical_, {});
  {
    auto begin = displays_->beginConfiguration();
    if (begin.error == DisplayError::success && begin.configuration) {
      // Mirroring ends in a configuration of its own, and the origins follow in a second one, when
      // the monitors stand alone again. The second is tried even if the first could not begin.
      for (const auto& m : saved) begin.configuration->mirror(m.id, 0);
      begin.configuration->complete(DisplayConfiguration::Option::forSession);
    }
  }
  auto begin = displays_->beginConfiguration();
  if (begin.error == DisplayError::success && begin.configuration) {
    for (const auto& m : saved)
      begin.configuration->setOrigin(m.id, toInt32(m.bounds.origin.x), toInt32(m.bounds.origin.y));
    const int32_t error = begin.configuration->complete(DisplayConfiguration::Option::forSession);
    vxLog(std::string("Physical monitors restored (") + (error == 0 ? "ok" : "code " + std::to_string(error)) + ")");
  }
  return true;
}

void DisplayLayout::scheduleLayout(int attempt) {
  // A newer request replaces the waiting one, so a burst of changes leads to one run, timed from
  // the last of them.
  if (layoutRetry_) layoutRetry_->cancel();
  layoutRetry_ = std::make_shared<WorkItem>([weak = weak_from_this(), attempt] {
    auto self = weak.lock();
    if (!self) return;
    if (self->applyLayout()) {
      self->layoutChanged();
    } else if (attempt <= 3) {
      self->scheduleLayout(attempt + 1);
    }
  });
  DispatchQueue::main()->asyncAfter(attempt == 0 ? 600ms : 800ms, layoutRetry_);
}

void DisplayLayout::layoutChanged() {
  lastLayoutChange_ = Dispatch::nowNs();
  postRescue(6s, "after display reconfiguration");
  postRescue(14s, "after display reconfiguration");
}

void DisplayLayout::askTesseraToSave() {
  if (!options_.takeover) return;
  if (!desktops_ || desktops_().empty()) return;
  const uint64_t now = Dispatch::nowNs();
  // The limit is inclusive: a request exactly 3 s after the last is still dropped. Only requests
  // that were posted move the time stamp, so dropped ones do not extend the wait.
  if (lastSaveRequest_ && now - *lastSaveRequest_ <= uint64_t(Nanos(3s).count())) return;
  lastSaveRequest_ = now;
  notifications_->post(tesseraSave, std::nullopt, std::nullopt, true);
  vxLog("Asking Tessera to save window positions before releasing virtual displays");
}

void DisplayLayout::rescueOnSpaceChange() {
  if (!lastLayoutChange_) return;
  // Only a recent change justifies a rescue; at exactly 1800 s it no longer counts.
  if (Dispatch::nowNs() - *lastLayoutChange_ >= uint64_t(Nanos(1800s).count())) return;
  postRescue(700ms, "after switching desktops");
}

void DisplayLayout::postRescue(Nanos after, const std::string& reason) {
  if (!rescue_ || !rescueQueue_) return;
  // The function and the reason are copied into the work, so a rescue already queued does not need
  // this object to be alive. Queued rescues are not cancelled by later changes.
  rescueQueue_->asyncAfter(after, [rescue = rescue_, reason] { rescue(reason); });
}

}  // namespace vx
