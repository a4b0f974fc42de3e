// Small file operations the system repeats in several places.
#pragma once

#include <cstddef>

namespace vx {

// Writes all `size` bytes to `fd`, retrying interrupted and short writes. False on the first
// error (errno tells which; EIO when the descriptor took nothing).
bool writeAll(int fd, const void* bytes, size_t size);

}  // namespace vx
