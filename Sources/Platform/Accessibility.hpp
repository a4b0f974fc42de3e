// The accessibility interface to other applications' user interface: whether this process is
// trusted, application elements by process id, and attributes of elements read and written
// by name. Error codes are the accessibility interface's (0 for success). Calls block until
// the application answers or the element's messaging time-out passes. Any thread.
#pragma once

#include "Foundation/Geometry.hpp"
#include "Platform/Service.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vx {

namespace AXError {
inline constexpr int32_t success = 0;
inline constexpr int32_t failure = -25200;
inline constexpr int32_t illegalArgument = -25201;
inline constexpr int32_t invalidUIElement = -25202;
inline constexpr int32_t cannotComplete = -25204;  // also: the application did not answer in time
inline constexpr int32_t attributeUnsupported = -25205;
inline constexpr int32_t actionUnsupported = -25206;
inline constexpr int32_t notImplemented = -25208;
inline constexpr int32_t apiDisabled = -25211;
inline constexpr int32_t noValue = -25212;
}  // namespace AXError

namespace AXAttribute {
inline constexpr const char* windows = "AXWindows";
inline constexpr const char* position = "AXPosition";
inline constexpr const char* size = "AXSize";
inline constexpr const char* children = "AXChildren";
inline constexpr const char* identifier = "AXIdentifier";
inline constexpr const char* role = "AXRole";
inline constexpr const char* description = "AXDescription";
inline constexpr const char* displayID = "AXDisplayID";
}  // namespace AXAttribute

namespace AXAction {
inline constexpr const char* press = "AXPress";
inline constexpr const char* removeDesktop = "AXRemoveDesktop";
}  // namespace AXAction

// An element of some application's interface; only the service that made it reads it.
class AXElement {
 public:
  virtual ~AXElement() = default;
};
using AXElementRef = std::shared_ptr<AXElement>;

// An attribute's value as the interface hands it over; monostate when it has none.
using AXValue = std::variant<std::monostate, bool, int64_t, double, std::string, Point, Size, Rect, AXElementRef,
                             std::vector<AXElementRef>>;

struct AXRead {
  int32_t error = AXError::success;
  AXValue value;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  virtual bool isProcessTrusted() = 0;
  virtual AXElementRef applicationElement(int32_t pid) = 0;
  virtual int32_t setMessagingTimeout(const AXElementRef& element, double seconds) = 0;
  virtual AXRead copyAttributeValue(const AXElementRef& element, const std::string& attribute) = 0;
  virtual int32_t setAttributeValue(const AXElementRef& element, const std::string& attribute,
                                    const AXValue& value) = 0;
  // Performs a named action of the element. An interface without actions refuses them all.
  virtual int32_t performAction(const AXElementRef&, const std::string&) { return AXError::actionUnsupported; }
  // The process id of the first running application with this bundle identifier; absent
  // when none runs (or the system cannot tell).
  virtual std::optional<int32_t> runningApplicationPID(const std::string&) { return std::nullopt; }
};

}  // namespace vx
