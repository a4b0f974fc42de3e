// The window server's displays: the private virtual-display classes, the online and active
// lists, each display's bounds and numbers, mirroring, and configuration transactions.
// Error codes are the window server's (0 for success). Any thread; a virtual display's
// events arrive on the queue its descriptor names.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/Geometry.hpp"
#include "Platform/Service.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx {

// The window server's error codes that the host meets.
namespace DisplayError {
inline constexpr int32_t success = 0;
inline constexpr int32_t failure = 1000;
inline constexpr int32_t illegalArgument = 1001;
inline constexpr int32_t invalidConnection = 1002;
inline constexpr int32_t cannotComplete = 1004;
inline constexpr int32_t invalidOperation = 1010;
}  // namespace DisplayError

// The names of the private classes a virtual display is made of.
namespace VirtualDisplayClass {
inline constexpr const char* descriptor = "CGVirtualDisplayDescriptor";
inline constexpr const char* display = "CGVirtualDisplay";
inline constexpr const char* settings = "CGVirtualDisplaySettings";
inline constexpr const char* mode = "CGVirtualDisplayMode";
}  // namespace VirtualDisplayClass

struct ChromaticityPoint {
  double x = 0;
  double y = 0;
  bool operator==(const ChromaticityPoint&) const = default;
};

// The values a virtual display is created from.
struct VirtualDisplayDescriptor {
  QueueRef queue;  // where the display's events arrive
  std::string name;
  uint32_t maxPixelsWide = 0;
  uint32_t maxPixelsHigh = 0;
  Size sizeInMillimeters;
  uint32_t vendorID = 0;
  uint32_t productID = 0;
  uint32_t serialNum = 0;
  ChromaticityPoint redPrimary, greenPrimary, bluePrimary, whitePoint;
  // Called when the system ends the display on its own, on `queue`.
  std::function<void()> terminationHandler;
};

struct VirtualDisplayMode {
  uint32_t width = 0;  // points
  uint32_t height = 0;
  double refreshRate = 0;
  bool operator==(const VirtualDisplayMode&) const = default;
};

struct VirtualDisplaySettings {
  bool hiDPI = false;
  std::vector<VirtualDisplayMode> modes;
  bool operator==(const VirtualDisplaySettings&) const = default;
};

// One virtual display, online from creation for as long as this object lives: dropping the
// last reference takes it away.
class VirtualDisplay {
 public:
  virtual ~VirtualDisplay() = default;
  virtual DisplayID displayID() const = 0;
  // False when the system refuses the settings.
  virtual bool applySettings(const VirtualDisplaySettings& settings) = 0;
};

// One configuration transaction. Changes take effect together on complete(); dropping an
// uncompleted one cancels it.
class DisplayConfiguration {
 public:
  enum class Option : uint32_t { forAppOnly = 0, forSession = 1, permanently = 2 };
  virtual ~DisplayConfiguration() = default;
  virtual int32_t setOrigin(DisplayID display, int32_t x, int32_t y) = 0;
  // Makes `display` show `master`; master 0 ends mirroring.
  virtual int32_t mirror(DisplayID display, DisplayID master) = 0;
  virtual int32_t complete(Option option) = 0;
};

struct DisplayConfigurationBegin {
  int32_t error = DisplayError::success;
  std::shared_ptr<DisplayConfiguration> configuration;  // set exactly when error is success
};

class Displays {
 public:
  virtual ~Displays() = default;

  // Whether the running system has the private class of this name.
  virtual bool hasClass(const std::string& name) = 0;
  // A new virtual display, or null when the system refuses it.
  virtual std::shared_ptr<VirtualDisplay> createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) = 0;

  // At most `room` identifiers, main display first.
  virtual std::vector<DisplayID> onlineDisplays(uint32_t room) = 0;
  // The online displays that draw (not those mirroring another), main first.
  virtual std::vector<DisplayID> activeDisplays(uint32_t room) = 0;
  virtual DisplayID mainDisplay() = 0;
  // A display that is not online reads as empty bounds, 0 numbers, no UUID, no master.
  virtual Rect bounds(DisplayID display) = 0;
  virtual uint32_t vendorNumber(DisplayID display) = 0;
  virtual uint32_t modelNumber(DisplayID display) = 0;
  virtual uint32_t serialNumber(DisplayID display) = 0;
  virtual std::optional<std::string> uuid(DisplayID display) = 0;
  // The display this one mirrors; 0 for none.
  virtual DisplayID mirrorsDisplay(DisplayID display) = 0;

  virtual DisplayConfigurationBegin beginConfiguration() = 0;
};

}  // namespace vx
