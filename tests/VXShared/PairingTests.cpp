/*
 * Tests the proof that authorises forgetting a peer: a MAC, under the pairing key, of a labelled
 * message holding the identity and a challenge. The first test takes the message apart byte by
 * byte, the next changes one input at a time, and the third counts MACs to show that inputs of the
 * wrong length are turned down before any is computed. The last covers the nonces from which
 * challenges are built.
 */
#include "VXShared/Pairing.hpp"

#include "support/CryptoTestSupport.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace vx;
using namespace vx::test;

namespace {

const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
const Bytes key(32, 0x42);

// Two 16-byte nonces joined give the 32 bytes that the checker demands of a challenge.
Bytes challenge() {
  Bytes c = VXPairing::nonce();
  Bytes second = VXPairing::nonce();
  c.insert(c.end(), second.begin(), second.end());
  return c;
}

// The real service, counting the MACs it computes.
class CountingCrypto final : public Crypto {
 public:
  explicit CountingCrypto(std::shared_ptr<Crypto> real) : real_(std::move(real)) {}
  int macs = 0;

  std::unique_ptr<X25519PrivateKey> newX25519Key() override { return real_->newX25519Key(); }
  std::unique_ptr<X25519PrivateKey> x25519Key(ByteSpan raw) override { return real_->x25519Key(raw); }
  Digest sha256(std::span<const ByteSpan> parts) override { return real_->sha256(parts); }
  // Computing and verifying both add to the same counter, so the count holds whichever of the two
  // a caller uses. Everything else is passed straight to the real service.
  Digest hmacSHA256(ByteSpan k, std::span<const ByteSpan> parts) override {
    ++macs;
    return real_->hmacSHA256(k, parts);
  }
  bool verifyHMACSHA256(ByteSpan k, std::span<const ByteSpan> parts, ByteSpan tag) override {
    ++macs;
    return real_->verifyHMACSHA256(k, parts, tag);
  }
  bool constantTimeEqual(ByteSpan a, ByteSpan b) override { return real_->constantTimeEqual(a, b); }
  SecretBytes hkdfSHA256(ByteSpan ikm, ByteSpan salt, ByteSpan info, size_t length) override {
    return real_->hkdfSHA256(ikm, salt, info, length);
  }
  std::unique_ptr<AESGCMKey> aes256GCM(ByteSpan k) override { return real_->aes256GCM(k); }
  void randomBytes(std::span<uint8_t> out) override { real_->randomBytes(out); }

 private:
  std::shared_ptr<Crypto> real_;
};

TEST(ForgetProof, MessageIsTheLabelledTranscript) {
  const Bytes c(32, 0xC0);
  Bytes m = VXPairing::forgetMessage(id, c);
  // Each part follows its length as four big-endian bytes: 4 + 11 for the label, 4 + 36 for the
  // identity and 4 + 32 for the challenge make 91.
  ASSERT_EQ(m.size(), 91u);
  EXPECT_EQ(toHex(ByteSpan(m).first(4)), "0000000b");
  EXPECT_EQ(textOf(ByteSpan(m).subspan(4, 11)), "forget peer");
  EXPECT_EQ(toHex(ByteSpan(m).subspan(15, 4)), "00000024");
  EXPECT_EQ(textOf(ByteSpan(m).subspan(19, 36)), id);
  EXPECT_EQ(toHex(ByteSpan(m).subspan(55, 4)), "00000020");
  EXPECT_EQ(Bytes(m.begin() + 59, m.end()), c);
  Digest mac = crypto().hmacSHA256(key, {m});
  EXPECT_EQ(VXPairing::forgetProof(key, id, c), Bytes(mac.begin(), mac.end()));
}

TEST(ForgetProof, VerifiesOnlyWithEverythingTheSame) {
  const Bytes c = challenge();
  const Bytes proof = VXPairing::forgetProof(key, id, c);
  ASSERT_EQ(proof.size(), 32u);
  EXPECT_TRUE(VXPairing::verifiesForget(key, id, c, proof));

  Bytes otherChallenge = c;
  // Byte 31 is the last one of the second nonce, so this fails only if the whole challenge is
  // covered by the proof.
  otherChallenge[31] ^= 1;
  Bytes otherProof = proof;
  otherProof[0] ^= 0x80;
  struct Case {
    const char* name;
    Bytes key;
    std::string id;
    Bytes challenge;
    Bytes proof;
  } cases[] = {
      {"other key", Bytes(32, 0x43), id, c, proof},
      {"other identity", key, "7c9e6679-7425-40de-944b-e07fc1f90ae7", c, proof},
      {"other challenge", key, id, otherChallenge, proof},
      {"flipped proof bit", key, id, c, otherProof},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_FALSE(VXPairing::verifiesForget(k.key, k.id, k.challenge, k.proof));
  }
}

TEST(ForgetProof, WrongLengthsFailBeforeAnyMAC) {
  auto counting = std::make_shared<CountingCrypto>(PlatformService<Crypto>::get());
  // Puts the counting service in place of the platform's for this scope, so the MACs of
  // VXPairing's calls are counted.
  ScopedService<Crypto> scope(counting);
  const Bytes single = VXPairing::nonce();
  const Bytes c = challenge();
  const Bytes proof = VXPairing::forgetProof(key, id, c);
  // A correct proof for a 16-byte challenge: the checker wants 32.
  const Bytes shortProof = VXPairing::forgetProof(key, id, single);
  // Making the two proofs above may have counted too; the checks below need to start from zero.
  counting->macs = 0;

  Bytes longProof = proof;
  longProof.push_back(0);
  EXPECT_FALSE(VXPairing::verifiesForget(key, id, single, shortProof));
  EXPECT_FALSE(VXPairing::verifiesForget(key, id, c, ByteSpan(proof).first(31)));
  EXPECT_FALSE(VXPairing::verifiesForget(key, id, c, longProof));
  EXPECT_FALSE(VXPairing::verifiesForget(key, id, Bytes(33, 0), proof));
  EXPECT_EQ(counting->macs, 0);
  EXPECT_TRUE(VXPairing::verifiesForget(key, id, c, proof));
  // The accepted proof costs exactly one MAC, which also shows that the counter is really in use
  // and the zero above means something.
  EXPECT_EQ(counting->macs, 1);
}

TEST(ForgetProof, NoncesAreFreshSixteenBytes) {
  Bytes a = VXPairing::nonce(), b = VXPairing::nonce();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(b.size(), 16u);
  EXPECT_NE(a, b);
}

}  // namespace
