// The developer team of the running program, which every peer on the local channel must
// share. Read once from the program's own identity; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vx {

namespace SigningIdentity {
// Ten characters A-Z or 0-9, or absent when the program carries no usable team.
const std::optional<std::string>& team();
// The form a team must have to count.
bool validTeam(std::string_view text);
}  // namespace SigningIdentity

}  // namespace vx
