/*
 * Writes a whole buffer by repeated partial writes; the descriptor form supplies ::write as the
 * step and leaves the remainder to the general form.
 */
#include "Foundation/FileIO.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vx {

bool writeAll(ByteSpan bytes, const std::function<std::ptrdiff_t(ByteSpan)>& writeSome) {
  while (!bytes.empty()) {
    const std::ptrdiff_t n = writeSome(bytes);
    if (n <= 0) return false;
    // Clamped so that a count larger than the span cannot overrun it.
    bytes = bytes.subspan(std::min(static_cast<size_t>(n), bytes.size()));
  }
  return true;
}

bool writeAll(int fd, ByteSpan bytes) {
  return writeAll(bytes, [fd](ByteSpan part) -> std::ptrdiff_t {
    for (;;) {
      const ssize_t n = ::write(fd, part.data(), part.size());
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) errno = EIO;
      return n;
    }
  });
}

}  // namespace vx
