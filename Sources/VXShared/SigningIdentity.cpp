/*
 * Works out the program's team on the first call of team and keeps that result for the life of the
 * process.
 */
#include "VXShared/SigningIdentity.hpp"

#include "Platform/ExecutableIdentity.hpp"

namespace vx {

bool SigningIdentity::validTeam(std::string_view text) {
  if (text.size() != 10) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

const std::optional<std::string>& SigningIdentity::team() {
  // A function-local static: concurrent first callers wait for the one computation.
  static const std::optional<std::string> value = []() -> std::optional<std::string> {
    auto identity = PlatformService<ExecutableIdentity>::get()->own();
    // A malformed team counts as none, and that absence is kept as well.
    if (!identity || !validTeam(identity->team)) return std::nullopt;
    return identity->team;
  }();
  return value;
}

}  // namespace vx
