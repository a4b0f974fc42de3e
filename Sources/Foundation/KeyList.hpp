// The keys of paired peers as the transport and the handshake take them.
#pragma once

#include "Foundation/SecretBytes.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vx {

// An ordered list of (identity, pairing key): the host's authorised peers, or a viewer's one.
// The keys wipe themselves.
using KeyList = std::vector<std::pair<std::string, SecretBytes>>;

}  // namespace vx
