/*
 * Any bytes as an identity note: they may be refused, but an out-of-bounds identity traps.
 */
#include "Platform/ExecutableIdentity.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto identity = vx::readIdentityNote(std::span<const uint8_t>(data, size));
  // An empty team passes, and so does a combined size of exactly 126.
  if (identity && (identity->identifier.empty() || identity->identifier.size() + identity->team.size() > 126))
    __builtin_trap();
  return 0;
}
