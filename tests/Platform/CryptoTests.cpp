/*
 * Holds the primitives reached through crypto() to known answers, first from short tables in the
 * tests themselves and then from JSON vector files under VX_TESTDATA_DIR. Inputs go in as bytes,
 * largely decoded from hex, and results are mostly compared as hex so that a mismatch prints
 * readably. Refusals arrive as a thrown CryptoFailure, which failureOf turns into a value to
 * compare. Each loop over a vector file counts the cases it ran and checks the total, so a filter
 * or a changed file cannot quietly skip some.
 */
#include "Platform/Crypto.hpp"

#include "support/CryptoTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace vx;
using namespace vx::test;
using nlohmann::json;

namespace {

// Runs `f` and returns the CryptoFailure it threw, or nothing.
std::optional<CryptoFailure> failureOf(const std::function<void()>& f) {
  // Only a CryptoFailure is caught; another exception type goes on up and fails the test. An empty
  // optional equals no CryptoFailure, so a call that wrongly succeeds fails the same EXPECT_EQ as
  // one that throws the wrong value.
  try {
    f();
  } catch (CryptoFailure failure) {
    return failure;
  }
  return std::nullopt;
}

// Works on its own copy, so the caller's bytes stay whole for the next check. The mask picks the
// bits to turn over: 0x01 makes 0x10 into 0x11, and 0x80 touches the top bit alone. An index past
// the end, and so index 0 of empty bytes, throws std::out_of_range from at().
Bytes flipped(Bytes b, size_t index, uint8_t mask = 0x01) {
  b.at(index) ^= mask;
  return b;
}

// The result owns its bytes, so it may outlive both spans; either of them may be empty.
Bytes concat(ByteSpan a, ByteSpan b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

GCMNonce nonceOf(ByteSpan bytes) {
  GCMNonce n{};
  EXPECT_EQ(bytes.size(), n.size());
  // The size check above records a failure but does not return, so the copy is bounded here: a
  // longer input is cut to the nonce's size, and a shorter one leaves zeros at the end.
  std::copy_n(bytes.begin(), std::min(bytes.size(), n.size()), n.begin());
  return n;
}

// A vector file, with every group and test checked for fields this reader does not know:
// a field it ignored could be one that changes what the case means.
json loadVectors(const std::string& name, const std::set<std::string>& groupFields,
                 const std::set<std::string>& testFields) {
  std::ifstream in(std::string(VX_TESTDATA_DIR) + "/wycheproof/" + name);
  // A file that cannot be opened is named here, and the test goes on; json::parse then throws on
  // the empty input, which ends the test.
  EXPECT_TRUE(in) << name;
  json file = json::parse(in);
  for (const auto& group : file.at("testGroups")) {
    for (const auto& [key, value] : group.items()) {
      // The list of cases is no field to be interpreted, so callers need not name it in
      // groupFields; its entries are checked on their own below.
      if (key != "tests") {
        EXPECT_TRUE(groupFields.count(key)) << name << ": group field " << key;
      }
    }
    for (const auto& t : group.at("tests")) {
      for (const auto& [key, value] : t.items()) EXPECT_TRUE(testFields.count(key)) << name << ": test field " << key;
    }
  }
  return file;
}

// Throws when the field is absent or not a string, so a malformed case ends the test instead of
// running with empty bytes.
Bytes hexField(const json& t, const char* field) { return fromHex(t.at(field).get<std::string>()); }

bool hasFlag(const json& t, const char* flag) {
  for (const auto& f : t.at("flags")) {
    if (f == flag) return true;
  }
  return false;
}

// ---- X25519

TEST(Crypto, X25519MatchesTheRFCVectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scalar);
    // The key and the secret are temporaries that live until the whole expression is done, so the
    // bytes behind the span are still there while toHex reads them.
    EXPECT_EQ(toHex(crypto().x25519Key(fromHex(c.scalar))->sharedSecret(fromHex(c.u)).span()), c.out);
  }

  // The iterated form: k, u = X25519(k, u), k, from k = u = 9.
  Bytes k(32, 0), u(32, 0);
  // X25519 numbers are little-endian, so the value 9 is a first byte of 9 followed by 31 zeros.
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    SecretBytes result = crypto().x25519Key(k)->sharedSecret(u);
    Bytes next(result.span().begin(), result.span().end());
    // The old k must move into u before k is overwritten; the other way round, both would hold the
    // new result. After round one u is the starting 9 and k is the value checked just below.
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(toHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(toHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(Crypto, X25519AgreesBetweenTwoParties) {
  auto alice = crypto().x25519Key(fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = crypto().x25519Key(fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(toHex(alice->publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(toHex(bob->publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(toHex(alice->sharedSecret(bob->publicKey()).span()), shared);
  EXPECT_EQ(toHex(bob->sharedSecret(alice->publicKey()).span()), shared);

  // A fresh pair has no known answer, so what can be checked is that the two keys differ and that
  // both sides reach the same secret.
  auto fresh1 = crypto().newX25519Key();
  auto fresh2 = crypto().newX25519Key();
  EXPECT_NE(fresh1->publicKey(), fresh2->publicKey());
  EXPECT_EQ(fresh1->sharedSecret(fresh2->publicKey()), fresh2->sharedSecret(fresh1->publicKey()));
}

// More threads than the library has contexts to share among them, all starting at once; each
// key is used on a thread other than the one that made it.
TEST(CryptoThreads, ManyAtOnceGetWhatOneThreadGets) {
  constexpr int kThreads = 40;
  // Worked out on this thread before another is started, so these values owe nothing to the
  // contention being tested.
  const SecretBytes expectedKey = crypto().hkdfSHA256(Bytes(22, 0x0b), {}, {}, 42);
  const Digest expectedMAC = crypto().hmacSHA256(Bytes(20, 0x0b), {bytesOf("Hi There")});
  // Sized before the threads start and not resized while they run: each thread writes the slot of
  // its own index alone, so the vectors need no lock.
  std::vector<std::unique_ptr<X25519PrivateKey>> keys(kThreads);
  std::vector<SecretBytes> derived(kThreads);
  std::vector<Digest> macs(kThreads);
  // Joining every thread before returning makes what one pass wrote visible to the next pass and
  // to the checks at the end. An exception leaving f on one of these threads would end the whole
  // process.
  auto onThreads = [&](const std::function<void(int)>& f) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(f, t);
    for (auto& thread : threads) thread.join();
  };
  onThreads([&](int t) {
    keys[size_t(t)] = crypto().newX25519Key();
    derived[size_t(t)] = crypto().hkdfSHA256(Bytes(22, 0x0b), {}, {}, 42);
    macs[size_t(t)] = crypto().hmacSHA256(Bytes(20, 0x0b), {bytesOf("Hi There")});
  });
  std::vector<SecretBytes> shared(kThreads);
  // The keys form a ring: thread 0 pairs key 0 with public key 1, and thread 39 pairs key 39 with
  // public key 40 % 40 = 0. A key may thus be asked for its public half by one thread while
  // another derives a secret with it.
  onThreads([&](int t) { shared[size_t(t)] = keys[size_t(t)]->sharedSecret(keys[size_t((t + 1) % kThreads)]->publicKey()); });
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(derived[size_t(t)], expectedKey);
    EXPECT_EQ(macs[size_t(t)], expectedMAC);
    // The same secret is derived from the other end of the pair, now on a single thread, so a
    // result spoilt by contention would not match.
    EXPECT_EQ(shared[size_t(t)], keys[size_t((t + 1) % kThreads)]->sharedSecret(keys[size_t(t)]->publicKey()));
  }
}

TEST(Crypto, X25519RefusesWrongSizesAndLowOrderKeys) {
  auto key = crypto().newX25519Key();
  // One byte short and one byte long of 32 are refused for their size. The peer key after them has
  // the right size and is refused for what the agreement yields, hence the different failure.
  EXPECT_EQ(failureOf([&] { key->sharedSecret(Bytes(31, 1)); }), CryptoFailure::invalidInput);
  EXPECT_EQ(failureOf([&] { key->sharedSecret(Bytes(33, 1)); }), CryptoFailure::invalidInput);
  EXPECT_EQ(failureOf([&] { key->sharedSecret(Bytes(32, 0)); }), CryptoFailure::keyAgreement);
  EXPECT_EQ(failureOf([&] { crypto().x25519Key(Bytes(31, 1)); }), CryptoFailure::invalidInput);
}

// Policy for the cases the collection leaves open: a zero shared secret (low-order public
// keys) is refused; twist points and non-canonical encodings compute as the curve defines.
TEST(Crypto, X25519PassesTheWycheproofCases) {
  json file = loadVectors("x25519_test.json", {"type", "source", "curve"},
                          {"tcId", "comment", "flags", "public", "private", "shared", "result"});
  int run = 0;
  for (const auto& group : file["testGroups"]) {
    ASSERT_EQ(group["curve"], "curve25519");
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      auto key = crypto().x25519Key(hexField(t, "private"));
      Bytes peer = hexField(t, "public");
      // The flag picks the branch, not the result field: a case without it must yield the listed
      // secret, whatever its result says.
      if (hasFlag(t, "ZeroSharedSecret")) {
        EXPECT_EQ(t["result"], "acceptable");
        EXPECT_EQ(failureOf([&] { key->sharedSecret(peer); }), CryptoFailure::keyAgreement);
      } else {
        EXPECT_EQ(toHex(key->sharedSecret(peer).span()), t["shared"].get<std::string>());
      }
      ++run;
    }
  }
  EXPECT_EQ(run, 518);
}

// ---- SHA-256 and HMAC-SHA256

TEST(Crypto, SHA256OfPartsIsTheDigestOfTheirConcatenation) {
  // No parts at all is legal input and gives the digest of the empty message.
  EXPECT_EQ(toHex(crypto().sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const Bytes abc = bytesOf("abc");
  EXPECT_EQ(toHex(crypto().sha256({abc})), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Neither where the message is split nor an empty part among the others may change the digest.
  EXPECT_EQ(crypto().sha256({bytesOf("a"), Bytes{}, bytesOf("bc")}), crypto().sha256({abc}));
}

TEST(Crypto, HMACMatchesTheRFCVectors) {
  struct Case {
    const char* name;
    Bytes key;
    Bytes message;
    const char* tag;  // truncated in one case
  } cases[] = {
      {"1", Bytes(20, 0x0b), bytesOf("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", Bytes(20, 0x0c), bytesOf("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {"6", Bytes(131, 0xaa), bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", Bytes(131, 0xaa),
       bytesOf("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
               "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and message", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes expected = fromHex(c.tag);
    Digest tag = crypto().hmacSHA256(c.key, {c.message});
    // Compares as many bytes as the listed tag has: 16 of the 32 in case 5, and all 32 in the
    // others.
    EXPECT_EQ(toHex(ByteSpan(tag).first(expected.size())), c.tag);
    // Only a full tag verifies; the truncated one of case 5 does not.
    EXPECT_EQ(crypto().verifyHMACSHA256(c.key, {c.message}, expected), expected.size() == 32);
    EXPECT_TRUE(crypto().verifyHMACSHA256(c.key, {c.message}, tag));
  }
}

TEST(Crypto, HMACPassesTheWycheproofCasesAndBreaksOnPurpose) {
  json file =
      loadVectors("hmac_sha256_test.json", {"type", "source", "keySize", "tagSize"}, {"tcId", "comment", "flags", "key", "msg", "tag", "result"});
  int run = 0;
  for (const auto& group : file["testGroups"]) {
    if (group["tagSize"] != 256) continue;  // truncated tags: we only ever compare full ones
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      Bytes key = hexField(t, "key"), message = hexField(t, "msg"), tag = hexField(t, "tag");
      bool valid = t["result"] == "valid";
      EXPECT_EQ(crypto().verifyHMACSHA256(key, {message}, tag), valid);
      if (valid) {
        EXPECT_EQ(toHex(crypto().hmacSHA256(key, {message})), toHex(tag));
        // The change sits in the top bit of the last byte, so a comparison that stopped early or
        // looked at the low bits alone would be caught.
        EXPECT_FALSE(crypto().verifyHMACSHA256(key, {message}, flipped(tag, 31, 0x80)));
        EXPECT_FALSE(crypto().verifyHMACSHA256(key, {message}, concat(tag, Bytes{0})));
        EXPECT_FALSE(crypto().verifyHMACSHA256(key, {message}, ByteSpan(tag).first(31)));
        // The parts are hashed as one message, so an added zero byte must count as content even
        // though it comes as a part of its own.
        EXPECT_FALSE(crypto().verifyHMACSHA256(key, {message, Bytes{0}}, tag));
        // An empty key has no first byte, and flipped would throw on it.
        if (!key.empty()) {
          EXPECT_FALSE(crypto().verifyHMACSHA256(flipped(key, 0), {message}, tag));
        }
      }
      ++run;
    }
  }
  EXPECT_EQ(run, 87);
}

// ---- HKDF-SHA256

TEST(Crypto, HKDFMatchesTheRFCVectors) {
  // Half-open, and counted in int so that the upper end may be 0x100: range(0, 13) gives the 13
  // bytes 00 to 0c, and range(0xb0, 0x100) ends with ff.
  auto range = [](int from, int to) {
    Bytes b;
    for (int i = from; i < to; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
  };
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    size_t length;
    const char* okm;
  } cases[] = {
      {"1", Bytes(22, 0x0b), range(0, 13), range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2", range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8367"
       "793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3", Bytes(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toHex(crypto().hkdfSHA256(c.ikm, c.salt, c.info, c.length).span()), c.okm);
  }
  // An explicit salt of zeros is the same as none.
  EXPECT_EQ(crypto().hkdfSHA256(Bytes(22, 0x0b), Bytes(32, 0), {}, 42), crypto().hkdfSHA256(Bytes(22, 0x0b), {}, {}, 42));
  // A length of zero is a valid request and gives an empty result, not a refusal.
  EXPECT_TRUE(crypto().hkdfSHA256(Bytes(22, 0x0b), {}, {}, 0).empty());
  // HKDF yields at most 255 blocks of the hash's size: with 32-byte blocks that is 8160 bytes, and
  // this asks for 8161.
  EXPECT_EQ(failureOf([] { crypto().hkdfSHA256(Bytes(22, 0x0b), {}, {}, 255 * 32 + 1); }), CryptoFailure::invalidInput);
}

TEST(Crypto, HKDFPassesTheWycheproofCases) {
  json file = loadVectors("hkdf_sha256_test.json", {"type", "source", "keySize"},
                          {"tcId", "comment", "flags", "ikm", "salt", "info", "size", "okm", "result"});
  int run = 0;
  for (const auto& group : file["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      Bytes ikm = hexField(t, "ikm"), salt = hexField(t, "salt"), info = hexField(t, "info");
      size_t size = t["size"].get<size_t>();
      // A case not marked valid must be refused as input; returning some other key would not do.
      if (t["result"] == "valid") {
        EXPECT_EQ(toHex(crypto().hkdfSHA256(ikm, salt, info, size).span()), t["okm"].get<std::string>());
      } else {
        EXPECT_EQ(failureOf([&] { crypto().hkdfSHA256(ikm, salt, info, size); }), CryptoFailure::invalidInput);
      }
      ++run;
    }
  }
  EXPECT_EQ(run, 86);
}

// ---- AES-256-GCM

// Every way a sealed message can be damaged must fail its tag check.
void expectDamageRefused(AESGCMKey& key, const GCMNonce& nonce, const Bytes& sealed) {
  // Differs from the right nonce in one bit of its last byte, so the whole nonce has to take part
  // in the tag.
  GCMNonce otherNonce = nonce;
  otherNonce[11] ^= 1;
  // These closures refer to the arguments and to otherNonce, which holds because they run in the
  // loop below, before this function returns. A sealed message ends with its tag, so adding or
  // cutting a byte shifts which 16 bytes are read as the tag.
  std::vector<std::pair<std::string, std::function<void()>>> damage = {
      {"flipped tag bit", [&] { key.open(nonce, flipped(sealed, sealed.size() - 1, 0x80)); }},
      {"trailing byte", [&] { key.open(nonce, concat(sealed, Bytes{0})); }},
      {"last byte cut", [&] { key.open(nonce, ByteSpan(sealed).first(sealed.size() - 1)); }},
      {"wrong nonce", [&] { key.open(otherNonce, sealed); }},
  };
  // An empty message seals to the tag alone; byte 0 would then belong to the tag, and there is no
  // ciphertext to damage.
  if (sealed.size() > aesGCMTagSize) {
    damage.push_back({"flipped ciphertext bit", [&] { key.open(nonce, flipped(sealed, 0)); }});
  }
  for (const auto& [name, attempt] : damage) {
    SCOPED_TRACE(name);
    auto failure = failureOf(attempt);
    // Ends the function when nothing was thrown, as the optional is dereferenced below.
    ASSERT_TRUE(failure);
    // A cut below the tag size is refused as input rather than by the tag.
    if (name == "last byte cut" && sealed.size() == aesGCMTagSize) {
      EXPECT_EQ(*failure, CryptoFailure::invalidInput);
    } else {
      EXPECT_EQ(*failure, CryptoFailure::authentication);
    }
  }
}

TEST(Crypto, AESGCMPassesTheWycheproofCasesAndBreaksOnPurpose) {
  json file = loadVectors("aes_gcm_test.json", {"type", "source", "keySize", "ivSize", "tagSize"},
                          {"tcId", "comment", "flags", "key", "iv", "aad", "msg", "ct", "tag", "result"});
  int run = 0;
  for (const auto& group : file["testGroups"]) {
    // Our use: 256-bit keys, 96-bit nonces, full tags, no associated data.
    if (group["keySize"] != 256 || group["ivSize"] != 96 || group["tagSize"] != 128) continue;
    for (const auto& t : group["tests"]) {
      if (!t["aad"].get<std::string>().empty()) continue;
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      auto key = crypto().aes256GCM(hexField(t, "key"));
      GCMNonce nonce = nonceOf(hexField(t, "iv"));
      Bytes message = hexField(t, "msg");
      // The vectors list ciphertext and tag apart, while seal and open deal in one buffer with the
      // tag at the end.
      Bytes sealed = concat(hexField(t, "ct"), hexField(t, "tag"));
      if (t["result"] == "valid") {
        // With key and nonce given, sealing is deterministic, so the output can be compared byte
        // for byte.
        EXPECT_EQ(toHex(key->seal(nonce, message)), toHex(sealed));
        EXPECT_EQ(toHex(key->open(nonce, sealed)), toHex(message));
        expectDamageRefused(*key, nonce, sealed);
      } else {
        EXPECT_EQ(failureOf([&] { key->open(nonce, sealed); }), CryptoFailure::authentication);
      }
      ++run;
    }
  }
  EXPECT_EQ(run, 48);
}

TEST(Crypto, AESGCMSealsPartsAndInPlace) {
  auto key = crypto().aes256GCM(Bytes(32, 7));
  // One nonce serves the whole test so that the different ways of sealing can be compared. Outside
  // such a comparison GCM must not use a nonce twice under one key.
  GCMNonce nonce{};
  nonce[11] = 1;
  const Bytes message = bytesOf("one message in several parts");
  const Bytes whole = key->seal(nonce, message);
  ASSERT_EQ(whole.size(), message.size() + aesGCMTagSize);

  // The cut after the first byte falls inside a cipher block, and the empty part between must add
  // nothing: 28 bytes go in and 28 + 16 = 44 come out.
  const ByteSpan parts[] = {ByteSpan(message).first(1), {}, ByteSpan(message).subspan(1)};
  Bytes out(whole.size());
  key->seal(nonce, parts, out);
  EXPECT_EQ(out, whole);

  Bytes buffer = message;
  // Room for the tag is made before the span below is taken, since growing the vector may move its
  // bytes and leave the span pointing at the old ones.
  buffer.resize(message.size() + aesGCMTagSize);
  // The input is the front of the very buffer that seal writes to, so reading and writing overlap
  // from the first byte.
  const ByteSpan inPlace[] = {ByteSpan(buffer).first(message.size())};
  key->seal(nonce, inPlace, buffer);
  EXPECT_EQ(buffer, whole);
  key->open(nonce, buffer, std::span(buffer).first(message.size()));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + message.size()), message);

  // The context is reused: a failed open leaves it good for the next message, and the
  // caller's output holds nothing of the unauthenticated plaintext.
  Bytes garbage(message.size(), 0xEE);
  EXPECT_EQ(failureOf([&] { key->open(nonce, flipped(whole, 0), garbage); }), CryptoFailure::authentication);
  // Zeros, not the 0xEE it was filled with, show that a failed open overwrites the whole output
  // instead of leaving it as it was.
  EXPECT_EQ(garbage, Bytes(message.size(), 0));
  EXPECT_EQ(key->open(nonce, whole), message);
  EXPECT_EQ(key->open(nonce, key->seal(nonce, {})), Bytes{});
}

TEST(Crypto, AESGCMRefusesWrongSizes) {
  // Sixteen bytes would be a proper AES-128 key, but this call takes 32-byte keys alone.
  EXPECT_EQ(failureOf([] { crypto().aes256GCM(Bytes(16, 1)); }), CryptoFailure::invalidInput);
  auto key = crypto().aes256GCM(Bytes(32, 1));
  GCMNonce nonce{};
  Bytes small(3);
  const ByteSpan parts[] = {Bytes(4)};
  EXPECT_EQ(failureOf([&] { key->seal(nonce, parts, small); }), CryptoFailure::invalidInput);
  // Fifteen bytes cannot hold even the 16-byte tag. The 20 bytes after them hold 4 of plaintext
  // besides the tag, one more than the 3-byte output has room for.
  EXPECT_EQ(failureOf([&] { key->open(nonce, Bytes(15)); }), CryptoFailure::invalidInput);
  EXPECT_EQ(failureOf([&] { key->open(nonce, Bytes(20), small); }), CryptoFailure::invalidInput);
}

// ---- Random bytes and key holders

TEST(Crypto, RandomBytesAreFresh) {
  Bytes a = crypto().randomBytes(32), b = crypto().randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two draws of 32 random bytes agree by chance once in 2^256, so a failure here means that the
  // source repeats itself.
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(32, 0));
  EXPECT_TRUE(crypto().randomBytes(0).empty());
}

TEST(Crypto, SecretBytesLeaveNothingBehindWhenMoved) {
  SecretBytes a(Bytes{1, 2, 3});
  SecretBytes b = std::move(a);
  // The language promises little about a moved-from object in general; this one must be empty, so
  // that the key stays in a single holder.
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(b.span().size(), 3u);
  SecretBytes c(Bytes{9});
  // Assignment goes onto a holder that already has bytes, unlike the move construction above, so
  // the old content must be replaced and not added to.
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c, SecretBytes(Bytes{1, 2, 3}));
  Bytes buffer{5, 6, 7};
  secureWipe(buffer);
  // Wiping zeroes the bytes and keeps the size.
  EXPECT_EQ(buffer, Bytes(3, 0));
}

}  // namespace
