#include "VXVirtualDisplay/VXVirtualDisplay.hpp"

#include <cstdio>

namespace vx {

VXVirtualDisplay::VXVirtualDisplay(PassKey, std::shared_ptr<VirtualDisplay> display, bool hiDPI, uint32_t pointsWide,
                                   uint32_t pointsHigh)
    : display_(std::move(display)),
      hiDPI_(hiDPI),
      displayID_(display_->displayID()),
      pointsWide_(pointsWide),
      pointsHigh_(pointsHigh) {}

VirtualDisplayDescriptor VXVirtualDisplay::descriptor(const std::string& name, uint32_t pointsWide,
                                                      uint32_t pointsHigh, bool hiDPI, uint32_t serial) {
  VirtualDisplayDescriptor d;
  d.queue = DispatchQueue::main();
  d.name = name;
  d.maxPixelsWide = hiDPI ? pointsWide << 1 : pointsWide;
  d.maxPixelsHigh = hiDPI ? pointsHigh << 1 : pointsHigh;
  // Five points per millimetre at either scale.
  const double perMillimetre = hiDPI ? 10.0 : 5.0;
  d.sizeInMillimeters = {d.maxPixelsWide / perMillimetre, d.maxPixelsHigh / perMillimetre};
  d.vendorID = vendorID;
  d.productID = (serial & 0xFFF) + 0x100;
  d.serialNum = serial;
  d.redPrimary = {0.64, 0.33};
  d.greenPrimary = {0.30, 0.60};
  d.bluePrimary = {0.15, 0.06};
  d.whitePoint = {0.3127, 0.329};
  // The system log, not the program's: the host learns of it when the slot is next used.
  d.terminationHandler = [] { std::fputs("VXVirtualDisplay: macOS terminated the virtual display\n", stderr); };
  return d;
}

std::shared_ptr<VXVirtualDisplay> VXVirtualDisplay::displayWithName(Displays& service, const std::string& name,
                                                                    uint32_t pointsWide, uint32_t pointsHigh,
                                                                    bool hiDPI, double refreshRate, uint32_t serial) {
  for (const char* cls : {VirtualDisplayClass::descriptor, VirtualDisplayClass::display, VirtualDisplayClass::settings,
                          VirtualDisplayClass::mode})
    if (!service.hasClass(cls)) return nullptr;
  auto display = service.createVirtualDisplay(descriptor(name, pointsWide, pointsHigh, hiDPI, serial));
  if (!display) return nullptr;
  VirtualDisplaySettings settings{hiDPI, {{pointsWide, pointsHigh, refreshRate}}};
  if (!display->applySettings(settings)) return nullptr;  // dropping it removes it
  return std::make_shared<VXVirtualDisplay>(PassKey(), std::move(display), hiDPI, pointsWide, pointsHigh);
}

}  // namespace vx
