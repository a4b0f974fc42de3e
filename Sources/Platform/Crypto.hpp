// The cryptography the system builds on: X25519 key agreement, SHA-256, HMAC-SHA256,
// HKDF-SHA256, AES-256-GCM with a 96-bit nonce, a 128-bit tag and no associated data, and a
// secure random source. Every primitive comes from the platform's library; nothing here is
// computed by hand.
//
// The service itself is stateless and may be used from any thread. The key objects it makes
// (`X25519PrivateKey`, `AESGCMKey`) belong to one user at a time; each wipes its key
// material when it goes.
#pragma once

#include "Platform/Service.hpp"
#include "Foundation/Bytes.hpp"
#include "Foundation/SecretBytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

namespace vx {

// Thrown as the value: `throw CryptoFailure::authentication;`.
enum class CryptoFailure {
  invalidInput,    // a key, public key or length the primitive cannot take
  keyAgreement,    // the agreement gave no usable secret (a low-order peer key)
  authentication,  // an AES-GCM tag did not verify
  library,         // the library failed for another reason (out of memory, no entropy)
};

inline constexpr size_t x25519KeySize = 32;
inline constexpr size_t sha256Size = 32;
inline constexpr size_t aesGCMKeySize = 32;
inline constexpr size_t aesGCMNonceSize = 12;
inline constexpr size_t aesGCMTagSize = 16;

using Digest = std::array<uint8_t, sha256Size>;
using X25519PublicKey = std::array<uint8_t, x25519KeySize>;
using GCMNonce = std::array<uint8_t, aesGCMNonceSize>;

// An X25519 private key, freshly made or read from its raw 32 bytes.
class X25519PrivateKey {
 public:
  virtual ~X25519PrivateKey() = default;
  virtual X25519PublicKey publicKey() const = 0;
  // The 32-byte shared secret with a peer's raw public key. Throws `invalidInput` for a
  // public key that is not 32 bytes and `keyAgreement` when the result is all zeros.
  virtual SecretBytes sharedSecret(ByteSpan peerPublicKey) const = 0;
};

// One AES-256-GCM key with its cipher contexts, set up once and reused for every message.
// Not for two threads at once; separate objects are independent.
class AESGCMKey {
 public:
  virtual ~AESGCMKey() = default;
  // Encrypts the concatenated parts and appends the tag: `out` must be exactly their total
  // size + aesGCMTagSize bytes and may begin where a single part begins (in place).
  virtual void seal(const GCMNonce& nonce, std::span<const ByteSpan> parts, std::span<uint8_t> out) = 0;
  // Checks the tag at the end of `sealed` and decrypts the rest into `out`, which must be
  // exactly sealed.size() - aesGCMTagSize bytes and may begin where `sealed` does. Throws
  // `authentication` on a wrong tag (and wipes `out`), `invalidInput` when `sealed` is
  // shorter than a tag.
  virtual void open(const GCMNonce& nonce, ByteSpan sealed, std::span<uint8_t> out) = 0;

  Bytes seal(const GCMNonce& nonce, ByteSpan plaintext);
  Bytes open(const GCMNonce& nonce, ByteSpan sealed);
};

class Crypto {
 public:
  virtual ~Crypto() = default;

  virtual std::unique_ptr<X25519PrivateKey> newX25519Key() = 0;
  // Throws `invalidInput` unless `raw` is 32 bytes.
  virtual std::unique_ptr<X25519PrivateKey> x25519Key(ByteSpan raw) = 0;

  virtual Digest sha256(std::span<const ByteSpan> parts) = 0;
  // Any key length, the empty key included.
  virtual Digest hmacSHA256(ByteSpan key, std::span<const ByteSpan> parts) = 0;
  // Whether `tag` is the full 32-byte HMAC of the parts, compared in constant time.
  virtual bool verifyHMACSHA256(ByteSpan key, std::span<const ByteSpan> parts, ByteSpan tag) = 0;
  // Constant-time equality; false for different lengths.
  virtual bool constantTimeEqual(ByteSpan a, ByteSpan b) = 0;
  // An empty salt stands for the hash length of zeros. Throws `invalidInput` for a length
  // above 255 * 32.
  virtual SecretBytes hkdfSHA256(ByteSpan inputKey, ByteSpan salt, ByteSpan info, size_t length) = 0;

  // Throws `invalidInput` unless `key` is 32 bytes.
  virtual std::unique_ptr<AESGCMKey> aes256GCM(ByteSpan key) = 0;

  // Fills `out` from the system's cryptographically secure generator.
  virtual void randomBytes(std::span<uint8_t> out) = 0;

  Digest sha256(std::initializer_list<ByteSpan> parts) { return sha256(std::span(parts.begin(), parts.size())); }
  Digest hmacSHA256(ByteSpan key, std::initializer_list<ByteSpan> parts) {
    return hmacSHA256(key, std::span(parts.begin(), parts.size()));
  }
  bool verifyHMACSHA256(ByteSpan key, std::initializer_list<ByteSpan> parts, ByteSpan tag) {
    return verifyHMACSHA256(key, std::span(parts.begin(), parts.size()), tag);
  }
  Bytes randomBytes(size_t count) {
    Bytes out(count);
    randomBytes(out);
    return out;
  }

};

}  // namespace vx
