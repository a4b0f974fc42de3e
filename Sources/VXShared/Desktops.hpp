// The Mission Control desktops of the main display, each with an identifier and a key that
// can be stored, the active one, and which of them viewers may not see, with the rule that
// at least one stays shared. No state; the host controller calls it on the main queue.
#pragma once

#include "Platform/WindowServer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vx {

namespace VXDesktops {

struct Desktop {
  uint64_t id = 0;  // the window server's space identifier
  std::string key;  // the space's uuid, or "first" when it has none
  bool operator==(const Desktop&) const = default;
};

inline constexpr const char* keyWithoutUUID = "first";

// The user desktops of the first display, in the window server's order; empty when its
// functions are missing or its answer has another shape.
std::vector<Desktop> list(WindowServer& server);
// The active space's identifier; 0 when the functions are missing.
uint64_t activeID(WindowServer& server);

// The positions, in `desktops`, of the desktops hidden in the store's "desktops.json"; never
// all of them.
std::vector<int64_t> hiddenIndices(const std::vector<Desktop>& desktops);
// Marks the desktop with `key` shared or hidden with respect to `desktops` and saves the
// hidden set; true when the file was written. Hiding the last shared desktop, or a key
// that is not listed, is refused without writing.
bool setShared(bool shared, const std::string& key, const std::vector<Desktop>& desktops);

// The listing rule applied to one answer of the window server, whatever its shape.
std::vector<Desktop> listFrom(const nlohmann::json& displays);

// The positions in `desktops` of those whose key is in `hidden`; never all of a non-empty
// list (the first is then left shown).
std::vector<int64_t> hiddenIndices(const std::vector<Desktop>& desktops, const std::set<std::string>& hidden);
// The hidden set to save after marking `key` shared or hidden, with keys of desktops that
// are gone dropped; absent when the change is refused (hiding a key that is not listed, or
// the last shared desktop).
std::optional<std::set<std::string>> markedShared(bool shared, const std::string& key,
                                                  const std::vector<Desktop>& desktops,
                                                  const std::set<std::string>& hidden);

}  // namespace VXDesktops

}  // namespace vx
