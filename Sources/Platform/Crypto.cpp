/*
 * Allocates exactly sized output, then leaves the cipher work to the virtual overloads.
 */
#include "Platform/Crypto.hpp"

namespace vx {

Bytes AESGCMKey::seal(const GCMNonce& nonce, ByteSpan plaintext) {
  Bytes out(plaintext.size() + aesGCMTagSize);
  const ByteSpan parts[] = {plaintext};
  seal(nonce, parts, out);
  return out;
}

Bytes AESGCMKey::open(const GCMNonce& nonce, ByteSpan sealed) {
  // Shorter input would wrap the unsigned subtraction below; exactly 16 bytes gives empty output.
  if (sealed.size() < aesGCMTagSize) throw CryptoFailure::invalidInput;
  Bytes out(sealed.size() - aesGCMTagSize);
  open(nonce, sealed, out);
  return out;
}

}  // namespace vx
