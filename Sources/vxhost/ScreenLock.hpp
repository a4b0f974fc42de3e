// Whether the login session shows the lock screen, and typing a password into it for a
// viewer. No state of its own: it reaches the session lock, event posting, keyboard layout
// and power services through their slots.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

namespace vx {

namespace ScreenLock {

inline constexpr const char* assertionName = "Tidewater: unlock";

struct KeyStroke {
  uint16_t code = 0;
  uint64_t flags = 0;
  bool operator==(const KeyStroke&) const = default;
};
// From a character of one UTF-16 unit to the key and event flags that type it.
using LayoutMap = std::map<char16_t, KeyStroke>;

// True only when the session dictionary holds "CGSSessionScreenIsLocked" as true or as a
// non-zero number. Any thread; cheap.
bool isLocked();
bool isLocked(const std::optional<nlohmann::json>& sessionDictionary);

// Types `password` (UTF-8) into the lock screen and presses Return, checking before every
// key event that `authorized` (run synchronously on the main queue) still holds and the
// screen is still locked; stops at the first check that fails. Blocks for the whole run,
// so never on the main queue. Logs nothing; the caller learns the outcome from isLocked.
void type(std::string_view password, const std::function<bool()>& authorized);

// The map a typing run builds from the current layout; empty without one.
LayoutMap layoutMapForTest();

}  // namespace ScreenLock

}  // namespace vx
