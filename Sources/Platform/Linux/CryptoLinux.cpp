#include "Platform/Linux/LinuxServices.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

namespace vx {

void keepCryptoLibraryUntilExit() {
  // Only the first initialisation decides whether the library registers its clean-up.
  static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)initialised;
}

namespace {
const bool keptBeforeMain = (keepCryptoLibraryUntilExit(), true);
}  // namespace


namespace {

// The library's error queue is per thread and grows with every failure; a failure we turn
// into our own value must not leave entries behind for an unrelated later call to find.
[[noreturn]] void fail(CryptoFailure failure) {
  ERR_clear_error();
  throw failure;
}

void check(int result, CryptoFailure failure = CryptoFailure::library) {
  if (result <= 0) fail(failure);
}

// OpenSSL's lengths are int; anything larger goes through in slices.
constexpr size_t sliceSize = size_t{1} << 30;

// A non-null pointer for empty keys and messages: some calls treat nullptr as "no key".
const unsigned char* pointerOf(ByteSpan bytes) {
  static const unsigned char none = 0;
  return bytes.empty() ? &none : bytes.data();
}

template <class T, void (*Free)(T*)>
struct Owned {
  T* p;
  explicit Owned(T* pointer) : p(pointer) {
    if (!p) fail(CryptoFailure::library);
  }
  ~Owned() { Free(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};
using PKeyContext = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using DigestContext = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using MACContext = Owned<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using KDFContext = Owned<EVP_KDF_CTX, EVP_KDF_CTX_free>;

// Every thread that fetches an algorithm from one library context shares its object, and
// each use counts references on it; a key derivation also looks its MAC and digest up again
// by name, under the context's locks. With every pool thread deriving session keys at once
// they waited on one another, at about 8 times the cost of one thread alone. So everything
// but the record ciphers (whose contexts live as long as their connection) runs in lanes:
// each a library context of its own, made on first use and kept until exit, with its own
// algorithms. A thread keeps to one lane.
struct Lane {
  OSSL_LIB_CTX* library = nullptr;
  EVP_MD* sha256 = nullptr;
  EVP_MAC* hmac = nullptr;
  EVP_KDF* hkdf = nullptr;
};

constexpr unsigned kLanes = 16;

// Fills `lane`; on failure it is left empty and false returned.
bool makeLane(Lane& lane) {
  lane.library = OSSL_LIB_CTX_new();
  if (lane.library) {
    lane.sha256 = EVP_MD_fetch(lane.library, "SHA256", nullptr);
    lane.hmac = EVP_MAC_fetch(lane.library, "HMAC", nullptr);
    lane.hkdf = EVP_KDF_fetch(lane.library, "HKDF", nullptr);
  }
  if (lane.sha256 && lane.hmac && lane.hkdf) return true;
  EVP_MD_free(lane.sha256);
  EVP_MAC_free(lane.hmac);
  EVP_KDF_free(lane.hkdf);
  OSSL_LIB_CTX_free(lane.library);
  lane = Lane{};
  return false;
}

// The calling thread's lane; threads are dealt to lanes in turn. A lane that could not be
// made is tried again by the next thread dealt to it.
const Lane& currentLane() {
  static std::array<Lane, kLanes> lanes;  // never freed: nothing to undo at exit
  static std::array<std::once_flag, kLanes> made;
  static std::atomic<unsigned> dealt{0};
  thread_local const Lane* mine = nullptr;
  if (mine) return *mine;
  const unsigned i = dealt.fetch_add(1, std::memory_order_relaxed) % kLanes;
  std::call_once(made[i], [&] {
    if (!makeLane(lanes[i])) fail(CryptoFailure::library);
  });
  mine = &lanes[i];
  return *mine;
}

// EVP_PKEY_free clears the private key before releasing it.
class X25519Linux final : public X25519PrivateKey {
 public:
  X25519Linux(EVP_PKEY* key, OSSL_LIB_CTX* library) : key_(key), library_(library) {}
  ~X25519Linux() override { EVP_PKEY_free(key_); }
  X25519Linux(const X25519Linux&) = delete;
  X25519Linux& operator=(const X25519Linux&) = delete;

  X25519PublicKey publicKey() const override {
    X25519PublicKey out{};
    size_t length = out.size();
    check(EVP_PKEY_get_raw_public_key(key_, out.data(), &length));
    if (length != out.size()) fail(CryptoFailure::library);
    return out;
  }

  SecretBytes sharedSecret(ByteSpan peerPublicKey) const override {
    if (peerPublicKey.size() != x25519KeySize) fail(CryptoFailure::invalidInput);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key_ex(library_, "X25519", nullptr, peerPublicKey.data(), x25519KeySize);
    if (!peer) fail(CryptoFailure::invalidInput);
    struct PeerHolder {
      EVP_PKEY* p;
      ~PeerHolder() { EVP_PKEY_free(p); }
    } peerHolder{peer};
    PKeyContext ctx(EVP_PKEY_CTX_new_from_pkey(library_, key_, nullptr));
    check(EVP_PKEY_derive_init(ctx.p));
    check(EVP_PKEY_derive_set_peer(ctx.p, peer), CryptoFailure::invalidInput);
    SecretBytes secret(x25519KeySize);
    size_t length = secret.size();
    // The provider refuses an all-zero result, which is what a low-order peer key gives.
    check(EVP_PKEY_derive(ctx.p, secret.data(), &length), CryptoFailure::keyAgreement);
    if (length != x25519KeySize) fail(CryptoFailure::library);
    return secret;
  }

 private:
  EVP_PKEY* key_;
  OSSL_LIB_CTX* library_;  // the lane it was made in, whichever thread uses it
};

// One context per direction with the key schedule done once; each message only sets the
// nonce. Freeing a context clears its key schedule.
class AESGCMLinux final : public AESGCMKey {
 public:
  AESGCMLinux(const EVP_CIPHER* cipher, ByteSpan key) : encrypt_(EVP_CIPHER_CTX_new()), decrypt_(EVP_CIPHER_CTX_new()) {
    if (!encrypt_ || !decrypt_) {
      release();
      fail(CryptoFailure::library);
    }
    if (EVP_EncryptInit_ex2(encrypt_, cipher, key.data(), nullptr, nullptr) <= 0 ||
        EVP_DecryptInit_ex2(decrypt_, cipher, key.data(), nullptr, nullptr) <= 0) {
      release();
      fail(CryptoFailure::library);
    }
  }
  ~AESGCMLinux() override { release(); }
  AESGCMLinux(const AESGCMLinux&) = delete;
  AESGCMLinux& operator=(const AESGCMLinux&) = delete;

  void seal(const GCMNonce& nonce, std::span<const ByteSpan> parts, std::span<uint8_t> out) override {
    size_t total = 0;
    for (ByteSpan part : parts) total += part.size();
    if (out.size() != total + aesGCMTagSize) fail(CryptoFailure::invalidInput);
    check(EVP_EncryptInit_ex2(encrypt_, nullptr, nullptr, nonce.data(), nullptr));
    uint8_t* at = out.data();
    for (ByteSpan part : parts) {
      for (size_t done = 0; done < part.size();) {
        size_t n = std::min(sliceSize, part.size() - done);
        int written = 0;
        check(EVP_EncryptUpdate(encrypt_, at, &written, part.data() + done, static_cast<int>(n)));
        at += written;
        done += n;
      }
    }
    int written = 0;
    check(EVP_EncryptFinal_ex(encrypt_, at, &written));
    at += written;
    check(EVP_CIPHER_CTX_ctrl(encrypt_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(aesGCMTagSize), at));
  }

  void open(const GCMNonce& nonce, ByteSpan sealed, std::span<uint8_t> out) override {
    if (sealed.size() < aesGCMTagSize || out.size() != sealed.size() - aesGCMTagSize) fail(CryptoFailure::invalidInput);
    const size_t length = out.size();
    check(EVP_DecryptInit_ex2(decrypt_, nullptr, nullptr, nonce.data(), nullptr));
    // The tag is read before any output is written, so opening in place is safe.
    check(EVP_CIPHER_CTX_ctrl(decrypt_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(aesGCMTagSize),
                              const_cast<uint8_t*>(sealed.data() + length)));
    uint8_t* at = out.data();
    for (size_t done = 0; done < length;) {
      size_t n = std::min(sliceSize, length - done);
      int written = 0;
      check(EVP_DecryptUpdate(decrypt_, at, &written, sealed.data() + done, static_cast<int>(n)));
      at += written;
      done += n;
    }
    int written = 0;
    if (EVP_DecryptFinal_ex(decrypt_, at, &written) <= 0) {
      // Never leave unauthenticated plaintext where the caller might use it.
      secureWipe(out);
      fail(CryptoFailure::authentication);
    }
  }

 private:
  void release() {
    EVP_CIPHER_CTX_free(encrypt_);
    EVP_CIPHER_CTX_free(decrypt_);
    encrypt_ = decrypt_ = nullptr;
  }
  EVP_CIPHER_CTX* encrypt_;
  EVP_CIPHER_CTX* decrypt_;
};

// Every call makes its own short-lived context or uses its thread's own, so the service is
// safe on any thread.
class CryptoLinux final : public Crypto {
 public:
  CryptoLinux() : aesGCM_(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)) {
    if (!aesGCM_) fail(CryptoFailure::library);
    currentLane();  // a library that cannot make one fails here, not at first use
  }
  ~CryptoLinux() override { EVP_CIPHER_free(aesGCM_); }
  CryptoLinux(const CryptoLinux&) = delete;
  CryptoLinux& operator=(const CryptoLinux&) = delete;

  std::unique_ptr<X25519PrivateKey> newX25519Key() override {
    // A context set up once per thread: making one looks the algorithm up by name among all
    // the library's names.
    struct Generator {
      EVP_PKEY_CTX* ctx = nullptr;
      ~Generator() { EVP_PKEY_CTX_free(ctx); }
    };
    thread_local Generator generator;
    OSSL_LIB_CTX* library = currentLane().library;
    if (!generator.ctx) {
      EVP_PKEY_CTX* made = EVP_PKEY_CTX_new_from_name(library, "X25519", nullptr);
      if (!made || EVP_PKEY_keygen_init(made) <= 0) {
        EVP_PKEY_CTX_free(made);
        fail(CryptoFailure::library);
      }
      generator.ctx = made;
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(generator.ctx, &key) <= 0) fail(CryptoFailure::library);
    return std::make_unique<X25519Linux>(key, library);
  }

  std::unique_ptr<X25519PrivateKey> x25519Key(ByteSpan raw) override {
    if (raw.size() != x25519KeySize) fail(CryptoFailure::invalidInput);
    OSSL_LIB_CTX* library = currentLane().library;
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key_ex(library, "X25519", nullptr, raw.data(), raw.size());
    if (!key) fail(CryptoFailure::invalidInput);
    return std::make_unique<X25519Linux>(key, library);
  }

  Digest sha256(std::span<const ByteSpan> parts) override {
    DigestContext ctx(EVP_MD_CTX_new());
    check(EVP_DigestInit_ex2(ctx.p, currentLane().sha256, nullptr));
    for (ByteSpan part : parts) check(EVP_DigestUpdate(ctx.p, pointerOf(part), part.size()));
    Digest out{};
    unsigned length = 0;
    check(EVP_DigestFinal_ex(ctx.p, out.data(), &length));
    return out;
  }

  Digest hmacSHA256(ByteSpan key, std::span<const ByteSpan> parts) override {
    MACContext ctx(EVP_MAC_CTX_new(currentLane().hmac));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    check(EVP_MAC_init(ctx.p, pointerOf(key), key.size(), params));
    for (ByteSpan part : parts) check(EVP_MAC_update(ctx.p, pointerOf(part), part.size()));
    Digest out{};
    size_t length = 0;
    check(EVP_MAC_final(ctx.p, out.data(), &length, out.size()));
    if (length != out.size()) fail(CryptoFailure::library);
    return out;
  }

  bool verifyHMACSHA256(ByteSpan key, std::span<const ByteSpan> parts, ByteSpan tag) override {
    if (tag.size() != sha256Size) return false;
    Digest expected = hmacSHA256(key, parts);
    return constantTimeEqual(expected, tag);
  }

  bool constantTimeEqual(ByteSpan a, ByteSpan b) override {
    return a.size() == b.size() && CRYPTO_memcmp(pointerOf(a), pointerOf(b), a.size()) == 0;
  }

  SecretBytes hkdfSHA256(ByteSpan inputKey, ByteSpan salt, ByteSpan info, size_t length) override {
    if (length > 255 * sha256Size) fail(CryptoFailure::invalidInput);
    if (length == 0) return {};
    KDFContext ctx(EVP_KDF_CTX_new(currentLane().hkdf));
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    OSSL_PARAM* p = params;
    *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(pointerOf(inputKey)),
                                             inputKey.size());
    // Without a salt the library uses the hash length of zeros, as the construction defines.
    if (!salt.empty()) {
      *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
    }
    if (!info.empty()) {
      *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
    }
    *p = OSSL_PARAM_construct_end();
    SecretBytes out(length);
    check(EVP_KDF_derive(ctx.p, out.data(), out.size(), params));
    return out;
  }

  std::unique_ptr<AESGCMKey> aes256GCM(ByteSpan key) override {
    if (key.size() != aesGCMKeySize) fail(CryptoFailure::invalidInput);
    return std::make_unique<AESGCMLinux>(aesGCM_, key);
  }

  void randomBytes(std::span<uint8_t> out) override {
    for (size_t done = 0; done < out.size();) {
      size_t n = std::min(sliceSize, out.size() - done);
      check(RAND_bytes(out.data() + done, static_cast<int>(n)));
      done += n;
    }
  }

 private:
  EVP_CIPHER* aesGCM_;
};

}  // namespace

std::shared_ptr<Crypto> makeLinuxCrypto() {
  keepCryptoLibraryUntilExit();  // before the service's first call into the library
  return std::make_shared<CryptoLinux>();
}

}  // namespace vx
