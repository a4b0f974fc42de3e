/*
 * Runs real OpenSSL handshakes in memory between contexts that TLSContext builds from lists of
 * identities and pre-shared keys. The handshake helper makes both contexts, steps client and
 * server in turn and reports what was agreed, and most tests differ just in the parameters they
 * pass to it. The last two tests look at the contexts themselves: when making one is refused, and
 * how long a shared one lives.
 */
#include "Platform/Linux/TLSContext.hpp"
#include "VXShared/SessionSecurity.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <utility>

using namespace vx;

namespace {

const std::string idA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string idB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// otherKey is in no server's list, so a client holding it must fail even under a known identity.
const Bytes keyA(32, 0xA1), keyB(32, 0xB2), otherKey(32, 0xC3);

// The fields after completed are filled in only when both ends finish; otherwise they keep these
// defaults.
struct Outcome {
  bool completed = false;
  std::string serverSawIdentity;
  int version = 0;
  uint16_t suite = 0;
};

// Both ends in one process over a BIO pair, stepped until neither makes progress. The
// contexts are released as soon as the SSLs exist: each SSL must keep its own.
Outcome handshake(const ConnectionParameters& client, const ConnectionParameters& server,
                  const char* clientCiphers = nullptr) {
  SSL* c = nullptr;
  SSL* s = nullptr;
  {
    auto cc = TLSContext::make(client, TLSSide::client);
    auto sc = TLSContext::make(server, TLSSide::server);
    EXPECT_TRUE(cc && sc);
    if (!cc || !sc) return {};
    if (clientCiphers) {
      EXPECT_EQ(SSL_CTX_set_cipher_list(cc->get(), clientCiphers), 1);
    }
    c = SSL_new(cc->get());
    s = SSL_new(sc->get());
  }
  BIO *cb = nullptr, *sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  // With one BIO given for both reading and writing, the SSL takes over its single reference, so
  // SSL_free below releases the BIO too.
  SSL_set_bio(c, cb, cb);
  SSL_set_bio(s, sb, sb);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  bool cDone = false, sDone = false, failed = false;
  for (int round = 0; round < 50 && !failed && !(cDone && sDone); ++round) {
    for (auto [ssl, done] : {std::pair{c, &cDone}, std::pair{s, &sDone}}) {
      // The end that finishes first is skipped while the other still has its last messages to
      // read.
      if (*done) continue;
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
      } else {
        int e = SSL_get_error(ssl, r);
        // Wanting to read or write just means the other end must move first; any other error ends
        // the loop after this round.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
      }
    }
  }
  Outcome out;
  out.completed = cDone && sDone;
  if (out.completed) {
    // The identity belongs to the SSL, so it is copied into the string before SSL_free.
    if (const char* who = SSL_get_psk_identity(s)) out.serverSawIdentity = who;
    out.version = SSL_version(s);
    out.suite = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(s));
  }
  SSL_free(c);
  SSL_free(s);
  // A failed handshake leaves entries in the thread's error queue, which SSL_get_error also
  // consults; left there, they could spoil the next handshake's result.
  ERR_clear_error();
  return out;
}

TEST(TLSContext, ClientsOfEitherIdentityCompleteOnlyWithTheirKey) {
  const KeyList host = {{idA, keyA}, {idB, keyB}};
  struct Case {
    const char* name;
    std::string id;
    Bytes key;
    bool completes;
  } cases[] = {
      {"first identity", idA, keyA, true},
      {"second identity", idB, keyB, true},
      {"known identity, another key", idA, otherKey, false},
      {"known identity, the other pair's key", idB, keyA, false},
      {"unknown identity", "e3b0c442-98fc-4c14-9afb-f4c8996fb924", keyA, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Outcome out = handshake(vxTLSParameters({{k.id, k.key}}), *vxHostTLSParameters(host));
    EXPECT_EQ(out.completed, k.completes);
    if (k.completes) {
      EXPECT_EQ(out.serverSawIdentity, k.id);
      EXPECT_EQ(out.version, TLS1_2_VERSION);
      EXPECT_EQ(out.suite, 0x00A8);
    }
  }
}

TEST(TLSContext, FirstPairOfAnIdentityDecides) {
  // With idA listed twice, keyA is the one that counts and keyB is not tried as a second chance.
  const KeyList host = {{idA, keyA}, {idA, keyB}};
  EXPECT_TRUE(handshake(vxTLSParameters({{idA, keyA}}), vxTLSParameters(host)).completed);
  EXPECT_FALSE(handshake(vxTLSParameters({{idA, keyB}}), vxTLSParameters(host)).completed);
}

TEST(TLSContext, NoOtherVersionOrSuiteIsNegotiated) {
  const KeyList host = {{idA, keyA}};
  ConnectionParameters tls13 = vxTLSParameters(host);
  tls13.minimumTLSVersion = tls13.maximumTLSVersion = TLS1_3_VERSION;
  EXPECT_FALSE(handshake(tls13, vxTLSParameters(host)).completed);

  // A client that only offers a certificate suite finds no common suite.
  EXPECT_FALSE(handshake(vxTLSParameters(host), vxTLSParameters(host), "ECDHE-RSA-AES128-GCM-SHA256").completed);
}

TEST(TLSContext, EmptyKeyListCompletesNothing) {
  // An empty list must still yield a context, as handshake expects both to be made; it is the
  // handshake that fails, whichever side has no keys.
  EXPECT_FALSE(handshake(vxTLSParameters({{idA, keyA}}), vxTLSParameters({})).completed);
  EXPECT_FALSE(handshake(vxTLSParameters({}), vxTLSParameters({{idA, keyA}})).completed);
}

TEST(TLSContext, RefusesASuiteItCannotDo) {
  ConnectionParameters p = vxTLSParameters({{idA, keyA}});
  p.cipherSuites = {0x1301};
  EXPECT_EQ(TLSContext::make(p, TLSSide::server), nullptr);
}

TEST(TLSContext, ConnectionsOfTheSameKeysShareOneContextWhileItLives) {
  const ConnectionParameters a = vxTLSParameters({{idA, keyA}});
  // Same identity, different key: sharing by identity alone would hand this connection the wrong
  // key.
  const ConnectionParameters b = vxTLSParameters({{idA, otherKey}});
  auto first = TLSContext::shared(a, TLSSide::client);
  ASSERT_TRUE(first);
  EXPECT_EQ(TLSContext::shared(a, TLSSide::client), first);
  EXPECT_NE(TLSContext::shared(b, TLSSide::client), first);  // another key
  EXPECT_NE(TLSContext::shared(a, TLSSide::server), first);  // the other side
  // A weak reference shows whether anything else, such as the lookup behind shared(), keeps the
  // context alive after first lets go.
  std::weak_ptr<TLSContext> gone = first;
  first.reset();
  // Gone with its last user, keys and all: the next one is made afresh.
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(TLSContext::shared(a, TLSSide::client));
}

}  // namespace
