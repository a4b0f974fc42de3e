// UTF-8 validity of bytes that come from outside (clipboard texts, handshake identities).
#pragma once

#include "Foundation/Bytes.hpp"

namespace vx {

// Well-formed UTF-8 throughout: no stray continuation byte, overlong form, surrogate or
// truncated sequence.
bool isValidUTF8(ByteSpan bytes);

}  // namespace vx
