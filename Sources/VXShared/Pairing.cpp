/*
 * Builds and checks an HMAC over a labelled transcript of an identity and a challenge; proof and
 * check both go through forgetMessage, so they cover the same bytes.
 */
#include "VXShared/Pairing.hpp"

#include "Platform/Crypto.hpp"
#include "VXShared/SessionSecurity.hpp"

namespace vx::VXPairing {

static_assert(forgetLabel.size() == 11);

Bytes nonce() { return PlatformService<Crypto>::get()->randomBytes(16); }

Bytes forgetMessage(const std::string& id, ByteSpan nonce) {
  return transcript({bytesOf(forgetLabel), bytesOf(id), nonce});
}

Bytes forgetProof(ByteSpan key, const std::string& id, ByteSpan nonce) {
  Digest mac = PlatformService<Crypto>::get()->hmacSHA256(key, {forgetMessage(id, nonce)});
  return Bytes(mac.begin(), mac.end());
}

bool verifiesForget(ByteSpan key, const std::string& id, ByteSpan nonce, ByteSpan proof) {
  // Here nonce is the whole 32-byte challenge, twice the length that nonce() returns.
  if (nonce.size() != forgetChallengeSize || proof.size() != sha256Size) return false;
  try {
    return PlatformService<Crypto>::get()->verifyHMACSHA256(key, {forgetMessage(id, nonce)}, proof);
  } catch (CryptoFailure) {
    return false;
  }
}

}  // namespace vx::VXPairing
