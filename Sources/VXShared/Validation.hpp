// The small rules that texts crossing a process or network boundary are held to, each said
// once: the common text rule, the canonical form of a UUID, and the tailnet's address range.
// Pure functions; any thread.
#pragma once

#include "Foundation/Bytes.hpp"

#include <cstddef>
#include <string_view>

namespace vx {

// Not empty, at most `limit` bytes of UTF-8, no "|" and no character of the Unicode
// categories Cc and Cf. Bytes that are no valid UTF-8 fail.
bool vxValidText(std::string_view text, size_t limit);

// 8-4-4-4-12 lower-case hexadecimal digits with hyphens: exactly the text a UUID renders to,
// so that any other spelling of the same UUID is refused.
bool isCanonicalUUID(std::string_view text);

// An IPv4 address (4 bytes, network order) in 100.64.0.0/10, the range tailnets number from.
bool inTailnetRange(ByteSpan ipv4);
// The same for an address written in dotted decimal, at most 15 bytes.
bool isTailnetAddress(std::string_view text);

}  // namespace vx
