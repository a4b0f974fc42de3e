// Distinct canonical lower-case UUIDs for tests that need many identities.
#pragma once

#include <string>

namespace vx::test {

inline std::string numberedUUID(unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tail(12, '0');
  for (int i = 11; i >= 0 && n; --i, n >>= 4) tail[static_cast<size_t>(i)] = kHex[n & 15];
  return "00000000-0000-0000-0000-" + tail;
}

}  // namespace vx::test
