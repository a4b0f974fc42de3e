// Writing every byte of a buffer: the one loop behind files, pipes and sockets.
#pragma once

#include "Foundation/Bytes.hpp"

#include <cstddef>
#include <functional>
#include <string_view>

namespace vx {

// Hands `bytes` to `writeSome`, which writes a prefix of what it is given and returns how
// many bytes that was, until every byte is written. False as soon as a call writes nothing
// (returns 0 or less); the caller's `writeSome` knows why. Empty input gives true.
bool writeAll(ByteSpan bytes, const std::function<std::ptrdiff_t(ByteSpan)>& writeSome);

// Every byte to a descriptor, retrying a write that a signal interrupted. False on any other
// failure, with errno set (EIO for a write that wrote nothing).
bool writeAll(int fd, ByteSpan bytes);
inline bool writeAll(int fd, std::string_view text) {
  return writeAll(fd, ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace vx
