// One virtual display of the host: the system's display object, held for as long as this
// object lives (dropping the last reference takes the display away), with the size and scale
// it was made with. Made and dropped on the main queue; its events arrive there.
#pragma once

#include "Platform/Displays.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace vx {

class VXVirtualDisplay final {
 public:
  // The vendor number of every display the host makes.
  static constexpr uint32_t vendorID = 0x5658;

  // Nothing when a private class is missing, or the system refuses the display or its
  // settings.
  static std::shared_ptr<VXVirtualDisplay> displayWithName(Displays& service, const std::string& name,
                                                           uint32_t pointsWide, uint32_t pointsHigh, bool hiDPI,
                                                           double refreshRate, uint32_t serial);
  // The values the display is made from.
  static VirtualDisplayDescriptor descriptor(const std::string& name, uint32_t pointsWide, uint32_t pointsHigh,
                                             bool hiDPI, uint32_t serial);

  uint32_t displayID() const { return displayID_; }
  uint32_t pointsWide() const { return pointsWide_; }
  uint32_t pointsHigh() const { return pointsHigh_; }
  bool hiDPI() const { return hiDPI_; }

  struct PassKey {
    explicit PassKey() = default;
  };
  VXVirtualDisplay(PassKey, std::shared_ptr<VirtualDisplay> display, bool hiDPI, uint32_t pointsWide,
                   uint32_t pointsHigh);
  VXVirtualDisplay(const VXVirtualDisplay&) = delete;
  VXVirtualDisplay& operator=(const VXVirtualDisplay&) = delete;

 private:
  std::shared_ptr<VirtualDisplay> display_;
  bool hiDPI_;
  uint32_t displayID_;
  uint32_t pointsWide_;
  uint32_t pointsHigh_;
};

}  // namespace vx
