// The virtual displays of the desktop slots: one per slot at most, of the size and scale the
// slot's viewer asked for, and given back to a viewer that returns with the same request
// (the same display while it is kept, else one with the same serial number). The controller
// owns a `DisplaySlots` and calls these on the main queue; they block it for the short waits
// the window server needs (at most about 2.3 s while a replaced display goes and 2 s while a
// busy serial clears).
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Platform/Displays.hpp"
#include "VXVirtualDisplay/VXVirtualDisplay.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vx {

class DisplayLayout;

// The controller's state of the slots' displays.
struct DisplaySlots {
  // The only owner of the virtual displays: removing an entry removes the display.
  std::map<int, std::shared_ptr<VXVirtualDisplay>> displays;
  // The pending delayed release of each slot.
  std::map<int, WorkItemRef> releaseWork;
  // The last spare serial handed out; spares lie above every stable serial.
  uint32_t spareSerial = 0x800000;

  // Seeded from the wall clock of start-up.
  static DisplaySlots make();
  static uint32_t spareSeed(uint64_t secondsSince1970) {
    return (static_cast<uint32_t>(secondsSince1970) & 0x7FFFFF) | 0x800000;
  }
  // The next spare, which never passes the largest 32-bit value.
  uint32_t nextSpare();
};

namespace HostAppDisplays {

uint32_t fnv1a32(std::span<const uint8_t> bytes);
// 23 bits, never 0.
uint32_t foldSerial(uint32_t hash);
// The serial of a request; the desktop index does not enter it.
uint32_t stableSerial(std::string_view client, int desktop, int64_t pointsWide, int64_t pointsHigh, bool hiDPI);
// Whether an online display of the host's vendor number carries this serial.
bool serialInUse(Displays& service, uint32_t serial);

// The display identifier of slot `desktop`'s display after reusing, moving or making it;
// nothing when none could be made (the slot is then empty). Logged either way.
std::optional<uint32_t> ensureDisplay(DisplaySlots& slots, Displays& service, int desktop, int64_t pointsWide,
                                      int64_t pointsHigh, bool hiDPI, const std::string& client);

// The delayed release of a slot whose session ended: nothing while `slotTaken` (a session
// holds the slot again); otherwise the display goes and the layout follows.
void releaseDesktop(DisplaySlots& slots, int desktop, bool slotTaken, DisplayLayout& layout);

}  // namespace HostAppDisplays

}  // namespace vx
