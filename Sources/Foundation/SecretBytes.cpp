/*
 * Wipes memory through OPENSSL_cleanse, skipping empty spans, whose pointer may be null.
 */
#include "Foundation/SecretBytes.hpp"

#include <openssl/crypto.h>

namespace vx {

void secureWipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace vx
