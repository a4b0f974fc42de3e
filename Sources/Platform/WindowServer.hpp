// The window server's desktops (spaces), read through its private functions. Each function
// may be missing from the running system; the implementation looks each up once, and a
// missing one answers absent. Any thread.
#pragma once

#include "Platform/Service.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace vx {

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  // This process's main connection to the window server.
  virtual std::optional<int32_t> mainConnection() = 0;
  // The display dictionaries of the connection exactly as the window server answers:
  // normally an array of display entries, each with a "Spaces" array of space entries
  // ("type", "id64", "ManagedSpaceID", "uuid"), but nothing about the shape is promised.
  // Null when the function answered nothing.
  virtual std::optional<nlohmann::json> managedDisplaySpaces(int32_t connection) = 0;
  // The identifier of the active space of the connection.
  virtual std::optional<uint64_t> activeSpace(int32_t connection) = 0;

};

}  // namespace vx
