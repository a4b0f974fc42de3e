// The window server's list of windows, as it answers: an array of dictionaries with the keys
// below, though nothing about the shape is promised. Any thread.
#pragma once

#include "Platform/Service.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace vx {

namespace WindowListKey {
inline constexpr const char* layer = "kCGWindowLayer";
inline constexpr const char* ownerPID = "kCGWindowOwnerPID";
inline constexpr const char* ownerName = "kCGWindowOwnerName";
inline constexpr const char* bounds = "kCGWindowBounds";  // {"X", "Y", "Width", "Height"}
inline constexpr const char* number = "kCGWindowNumber";
}  // namespace WindowListKey

namespace WindowListOption {
inline constexpr uint32_t onScreenOnly = 1;
inline constexpr uint32_t excludeDesktopElements = 16;
}  // namespace WindowListOption

class WindowList {
 public:
  virtual ~WindowList() = default;
  // Windows from front to back; relativeTo 0 names no window. Absent when the server
  // answered nothing.
  virtual std::optional<nlohmann::json> copyWindowInfo(uint32_t options, uint32_t relativeTo) = 0;
};

}  // namespace vx
