// The host's side of the session handshake on arbitrary offers. The first byte chooses how
// the rest is read: as the whole offer, or as an offer body that the harness signs with one
// of the listed keys, so that offers also get past the MAC to the key agreement with any
// public key. Whatever arrives, respond either answers a listed identity or fails with a
// named failure, and only a failure before key derivation keeps the ephemeral key.
#include "VXShared/SessionSecurity.hpp"

#include "Platform/Crypto.hpp"

#include <cstddef>
#include <cstdint>

namespace {

const vx::KeyList& keys() {
  static const vx::KeyList list = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", vx::Bytes(32, 0x5A)},
      {"7c9e6679-7425-40de-944b-e07fc1f90ae7", vx::Bytes(16, 0x6B)},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", vx::Bytes(32, 0x7C)},
  };
  return list;
}

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  vx::ByteSpan rest(data + 1, size - 1);
  vx::Bytes offer(rest.begin(), rest.end());
  if (mode & 1) {
    const auto& key = keys()[(mode >> 1) % keys().size()].second;
    vx::Digest mac = vx::PlatformService<vx::Crypto>::get()->hmacSHA256(key, {rest});
    offer.insert(offer.end(), mac.begin(), mac.end());
  }

  auto host = vx::SessionHandshake::make();
  try {
    vx::HandshakeResponse r = host->respond(offer, keys());
    require(r.reply.size() == vx::SessionHandshake::replySize);
    require(r.identity == keys()[0].first || r.identity == keys()[1].first);
    require(!host->hasSecret());
    vx::Bytes sealed = r.cipher->seal(offer);
    require(sealed.size() == offer.size() + vx::RecordCipher::overhead);
  } catch (vx::TransportFailure) {
    require(host->hasSecret());
  } catch (vx::CryptoFailure failure) {
    // Only the key agreement can fail here, and it runs after the ephemeral key is spent.
    require(failure == vx::CryptoFailure::keyAgreement || failure == vx::CryptoFailure::invalidInput);
    require(!host->hasSecret());
  }
  return 0;
}
