// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks), as the system's
// messages carry binary values. An encoding, not cryptography: the library's coder does the
// work; the strict reading rules are ours.
#pragma once

#include "Foundation/Bytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vx {

std::string base64Encode(ByteSpan bytes);
// Absent unless the text is padded to a multiple of four with only alphabet characters
// before at most two "=" at its end.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace vx
