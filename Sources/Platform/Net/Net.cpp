/*
 * Wipes each non-empty pre-shared key from memory when its connection parameters are destroyed.
 */
#include "Net.hpp"

#include <openssl/crypto.h>

namespace vx {

ConnectionParameters::~ConnectionParameters() {
  for (auto& [identity, key] : preSharedKeys) {
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
  }
}

}  // namespace vx
