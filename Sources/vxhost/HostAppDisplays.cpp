/*
 * Gives a desktop slot a virtual display of the asked size and takes it away again. ensureDisplay
 * derives a serial from the request, reuses a display that already carries it, and otherwise
 * empties the slot, settles on a free serial and creates a new display. It sleeps on the calling
 * queue while old displays disappear, for up to about 4.3 s in all. It leaves the layout to its
 * caller, whereas releaseDesktop applies the layout itself. The HostApp methods at the end pass in
 * the controller's own slots, sessions and layout.
 */
#include "vxhost/HostAppDisplays.hpp"

#include "Foundation/VXLog.hpp"
#include "vxhost/HostApp.hpp"
#include "vxhost/HostAppLayout.hpp"
#include "vxhost/ScreenLock.hpp"
#include "vxhost/WindowRescue.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace vx {

namespace {

constexpr uint32_t room = 16;

bool listed(Displays& service, DisplayID id) {
  auto online = service.onlineDisplays(room);
  return std::find(online.begin(), online.end(), id) != online.end();
}

// Widened before the addition, as slot 2147483647 plus one would overflow an int. Slot 0 is shown
// as "1".
std::string slotName(int desktop) { return std::to_string(static_cast<int64_t>(desktop) + 1); }

}  // namespace

DisplaySlots DisplaySlots::make() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  DisplaySlots slots;
  // A clock set before 1970 gives a negative count, which is raised to 0 so that the unsigned cast
  // cannot wrap.
  slots.spareSerial = spareSeed(static_cast<uint64_t>(std::max<int64_t>(0, seconds)));
  return slots;
}

uint32_t DisplaySlots::nextSpare() {
  // Stops at the largest value instead of wrapping to 0; from there on the same number is returned
  // again.
  if (spareSerial < std::numeric_limits<uint32_t>::max()) ++spareSerial;
  return spareSerial;
}

namespace HostAppDisplays {

uint32_t fnv1a32(std::span<const uint8_t> bytes) {
  uint32_t hash = 0x811C9DC5;
  for (uint8_t b : bytes) {
    hash ^= b;
    // The product is meant to wrap at 32 bits. Changing the constants or the order of the two
    // steps would change the serial of the same request.
    hash *= 0x01000193;
  }
  return hash;
}

uint32_t foldSerial(uint32_t hash) {
  // XORs the top 9 bits into the low 23, so the result lies in 1 to 0x7FFFFF: 0x811C9DC5 gives
  // 0x102 ^ 0x1C9DC5 = 0x1C9CC7. 0x00800001 gives 1 ^ 1 = 0, which becomes 1.
  const uint32_t folded = (hash >> 23) ^ (hash & 0x7FFFFF);
  return folded == 0 ? 1 : folded;
}

// Hashes text such as "abc|1440x900|2". The slot is left out on purpose of the text, so a client
// asking for the same size in another slot gets the same serial and ensureDisplay can move its
// display there.
uint32_t stableSerial(std::string_view client, int, int64_t pointsWide, int64_t pointsHigh, bool hiDPI) {
  const std::string text = std::string(client) + "|" + std::to_string(pointsWide) + "x" + std::to_string(pointsHigh) +
                           "|" + (hiDPI ? "2" : "1");
  return foldSerial(fnv1a32({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
}

bool serialInUse(Displays& service, uint32_t serial) {
  for (DisplayID id : service.onlineDisplays(room))
    if (service.vendorNumber(id) == VXVirtualDisplay::vendorID && service.serialNumber(id) == serial) return true;
  return false;
}

std::optional<uint32_t> ensureDisplay(DisplaySlots& slots, Displays& service, int desktop, int64_t pointsWide,
                                      int64_t pointsHigh, bool hiDPI, const std::string& client) {
  const std::string n = slotName(desktop);
  uint32_t serial = stableSerial(client, desktop, pointsWide, pointsHigh, hiDPI);
  auto& displays = slots.displays;

  // Reuse, moving the display here from another slot (and this slot's to there).
  for (auto it = displays.begin(); it != displays.end(); ++it) {
    const auto display = it->second;
    if (!display || service.serialNumber(display->displayID()) != serial) continue;
    // Different requests can fold to the same serial, so size and scale must match too.
    if (int64_t(display->pointsWide()) != pointsWide || int64_t(display->pointsHigh()) != pointsHigh ||
        display->hiDPI() != hiDPI)
      continue;
    const int from = it->first;
    if (from != desktop) {
      auto here = displays.find(desktop);
      if (here != displays.end()) {
        // A taken slot swaps displays with the other one, so neither is destroyed; a free slot
        // takes the display and leaves the old slot empty. The local copy keeps the display alive
        // throughout.
        it->second = here->second;
        here->second = display;
      } else {
        displays.erase(it);
        displays[desktop] = display;
      }
    }
    vxLog("Reusing virtual display " + n + ": " + std::to_string(display->displayID()) + " (serial " +
          std::to_string(serial) + ")");
    return display->displayID();
  }

  // Replace: the old display must have left the system before a new one takes its place.
  if (auto here = displays.find(desktop); here != displays.end()) {
    // The id is read before the erase, which may destroy the display. Up to 20 checks with 19
    // pauses take 1.9 s at most, then work goes on regardless; an id of 0 skips them.
    const DisplayID old = here->second ? here->second->displayID() : 0;
    displays.erase(here);
    for (int check = 1; check <= 20 && old != 0; ++check) {
      if (!listed(service, old)) break;
      if (check < 20) Dispatch::sleepFor(100ms);
    }
    Dispatch::sleepFor(400ms);
  }

  // A serial another display still carries gets about 2 s to clear.
  if (serialInUse(service, serial)) {
    for (int check = 0; check < 20; ++check) {
      Dispatch::sleepFor(100ms);
      if (!serialInUse(service, serial)) break;
    }
    if (serialInUse(service, serial)) {
      const uint32_t spare = slots.nextSpare();
      vxLog("Virtual display " + n + ": stable serial " + std::to_string(serial) + " is busy. Using spare " +
            std::to_string(spare));
      serial = spare;
    }
  }

  // The product number comes from the low 12 bits: no two of ours may share them.
  auto collides = [&](uint32_t s) {
    return std::any_of(displays.begin(), displays.end(), [&](const auto& entry) {
      // Serials 0x1C9CC7 and 0x000CC7 differ but share 0xCC7, so they collide. The slot's own
      // former display is already out of the map and does not count.
      return entry.second && (service.serialNumber(entry.second->displayID()) & 0xFFF) == (s & 0xFFF);
    });
  };
  if (collides(serial)) {
    uint32_t spare = slots.nextSpare();
    // At most 4096 tries: with at most 16 displays a free value comes long before.
    for (int tries = 0; collides(spare) && tries < 4096; ++tries) spare = slots.nextSpare();
    vxLog("Virtual display " + n + ": serial " + std::to_string(serial) +
          " collides with another active product. Using spare " + std::to_string(spare));
    serial = spare;
  }

  std::shared_ptr<VXVirtualDisplay> display;
  // Checked before narrowing: 4294967297 would otherwise become a width of 1. A size out of range
  // leaves display null and takes the failure path, with the slot already emptied.
  constexpr int64_t most = std::numeric_limits<uint32_t>::max();
  if (pointsWide > 0 && pointsHigh > 0 && pointsWide <= most && pointsHigh <= most)
    display = VXVirtualDisplay::displayWithName(service, "Tidewater " + n, uint32_t(pointsWide), uint32_t(pointsHigh),
                                                hiDPI, 60.0, serial);
  if (!display) {
    vxLog("Could not create virtual display " + n);
    return std::nullopt;
  }
  displays[desktop] = display;
  vxLog("Created virtual display " + n + ": " + std::to_string(display->displayID()) + ", " +
        std::to_string(pointsWide) + "x" + std::to_string(pointsHigh) + " pt, HiDPI=" + (hiDPI ? "true" : "false") +
        ", serial " + std::to_string(serial));
  return display->displayID();
}

void releaseDesktop(DisplaySlots& slots, int desktop, bool slotTaken, DisplayLayout& layout) {
  // A delayed release still waiting is cancelled even when the slot is taken, so it cannot fire
  // later against the new holder.
  if (auto work = slots.releaseWork.find(desktop); work != slots.releaseWork.end()) {
    if (work->second) work->second->cancel();
    slots.releaseWork.erase(work);
  }
  if (slotTaken) return;
  auto it = slots.displays.find(desktop);
  if (it == slots.displays.end()) return;
  // Erased before applyLayout, because the layout reads the slots afresh and must no longer find
  // this one.
  slots.displays.erase(it);
  layout.applyLayout();
  vxLog("Removed virtual display " + slotName(desktop));
  layout.layoutChanged();
}

}  // namespace HostAppDisplays

// The controller's side: its slots, its layout over them and the rescue runs.

std::shared_ptr<DisplayLayout> HostApp::makeLayout(const PlatformServices& services) {
  // Takes services as a parameter because environment is not yet initialised when the constructor
  // calls this. The rescue handler owns copies and never touches the controller's fields, which
  // belong to the main queue.
  WindowRescueServices rescue{services.displays, services.accessibility, services.windowList,
                              [lock = services.sessionLock] {
                                return lock && ScreenLock::isLocked(lock->currentSessionDictionary());
                              },
                              static_cast<int32_t>(::getpid())};
  // The layout lives and dies with the controller and runs on its queue, so it may read the
  // slots and sessions as they are each time.
  auto desktops = [this] {
    return layoutDesktops(slots, [this](int desktop) -> std::optional<LayoutRequest> {
      auto it = sessions.find(desktop);
      // A display whose slot has no session yields no request.
      if (it == sessions.end()) return std::nullopt;
      LayoutRequest request;
      if (const auto& p = it->second->placement) request.placement = LayoutPlacement{p->first, p->second};
      request.isMain = it->second->isMain;
      return request;
    });
  };
  return DisplayLayout::make(services.displays, services.distributedNotifications,
                             DisplayLayout::Options{options.takeover, options.source}, std::move(desktops), rescueQueue,
                             [rescue = std::move(rescue)](const std::string& reason) { WindowRescue::run(rescue, reason); });
}

std::optional<DisplayID> HostApp::ensureDisplay(int64_t desktop, int64_t pointsWide, int64_t pointsHigh, bool hiDPI,
                                                const std::string& client) {
  // Slots are keyed by int, so a number that would not survive the cast is refused.
  if (desktop < 0 || desktop > std::numeric_limits<int>::max()) return std::nullopt;
  return HostAppDisplays::ensureDisplay(slots, *environment.services.displays, static_cast<int>(desktop), pointsWide,
                                        pointsHigh, hiDPI, client);
}

bool HostApp::applyLayout() { return layout->applyLayout(); }

void HostApp::layoutChanged() { layout->layoutChanged(); }

void HostApp::scheduleLayout(int attempt) { layout->scheduleLayout(attempt); }

void HostApp::releaseDesktop(int64_t desktop) {
  const int slot = static_cast<int>(desktop);
  // Whether the slot is taken is decided now, not when the release was planned, so a viewer who
  // came back in time keeps the display.
  HostAppDisplays::releaseDesktop(slots, slot, sessions.contains(desktop), *layout);
}

}  // namespace vx
