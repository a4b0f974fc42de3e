/*
 * Checks the session's connection settings, its handshake and its record encryption, down to
 * single bytes. The viewer's initiate makes an offer, the host's respond (or answer followed by
 * agree) checks it against a key list and makes a reply, and the viewer's finish checks that
 * reply. Each end then holds a RecordCipher whose sending key is the other's receiving key. A
 * handshake keeps one ephemeral secret that key agreement uses up, and a cipher counts records per
 * direction, so records must be opened in the order they were sealed.
 */
#include "VXShared/SessionSecurity.hpp"

#include "support/CryptoTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

using namespace vx;

namespace {

TEST(TLSParameters, DescribeTheSessionTransport) {
  // Two keys with different contents, so the comparison shows that the list is carried over whole
  // and in order.
  const KeyList keys = {{"a", Bytes(32, 1)}, {"b", Bytes(32, 2)}};
  ConnectionParameters p = vxTLSParameters(keys);
  EXPECT_EQ(p.preSharedKeys, keys);
  EXPECT_EQ(p.cipherSuites, std::vector<uint16_t>{0x00A8});
  // Equal minimum and maximum leave the connection exactly one TLS version to negotiate.
  EXPECT_EQ(p.minimumTLSVersion, 0x0303);
  EXPECT_EQ(p.maximumTLSVersion, 0x0303);
  EXPECT_TRUE(p.noDelay);
  EXPECT_TRUE(p.keepAlive);
  EXPECT_EQ(p.keepAliveIdleSeconds, 5);
  EXPECT_EQ(p.serviceClass, ServiceClass::interactiveVideo);
  EXPECT_FALSE(p.prohibitWireless);

  // With no keys the host gets no parameters at all, not a set with an empty key list. With at
  // least one key both ends use the same settings.
  EXPECT_EQ(vxHostTLSParameters({}), std::nullopt);
  const KeyList one = {{"a", Bytes(32, 1)}};
  EXPECT_EQ(vxHostTLSParameters(one), vxTLSParameters(one));
  EXPECT_EQ(vxPairingPort, 47802);
  EXPECT_EQ(vxServiceType, "_tidewater._tcp");
}

}  // namespace

namespace {

using namespace vx::test;

// The identities are 36 characters long, which fixes the offsets used below: the 4-byte tag and
// the identity fill the first 40 bytes of an offer.
const std::string viewerId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string otherId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const Bytes viewerKey(32, 0x5A);
const Bytes otherKey(32, 0x6B);

using Failure = std::variant<TransportFailure, CryptoFailure>;

// Returns the failure that f throws, or nullopt when f returns normally. The variant keeps
// TransportFailure::authentication and CryptoFailure::authentication apart, so a test can tell
// which layer refused. An exception of another type passes through and fails the test.
std::optional<Failure> failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (TransportFailure failure) {
    return failure;
  } catch (CryptoFailure failure) {
    return failure;
  }
  return std::nullopt;
}

// Joins the parts with nothing between them, unlike transcript, which puts a length before each
// one.
Bytes cat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (ByteSpan p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// There is no bounds check: offset + count must not exceed b.size(). The tests assert a message's
// size before cutting it up.
Bytes slice(ByteSpan b, size_t offset, size_t count) { return Bytes(b.begin() + offset, b.begin() + offset + count); }

Bytes hmac(ByteSpan key, ByteSpan message) {
  Digest d = crypto().hmacSHA256(key, {message});
  return Bytes(d.begin(), d.end());
}

// Each length is four bytes, high byte first. "ab", an empty part and "xyz" give 00000002 6162,
// 00000000 and 00000003 78797a. An empty part still adds its four zero bytes, so it differs from
// no part at all. The 300-byte part shows the byte order: 300 is 0x012c.
TEST(Transcript, PrefixesEachPartWithItsLength) {
  EXPECT_EQ(transcript({}), Bytes{});
  EXPECT_EQ(transcript({Bytes{}}), Bytes(4, 0));
  EXPECT_EQ(toHex(transcript({bytesOf("ab"), Bytes{}, bytesOf("xyz")})), "00000002616200000000000000037" "8797a");
  Bytes big = transcript({Bytes(300, 0xEE)});
  EXPECT_EQ(toHex(slice(big, 0, 5)), "0000012cee");
  EXPECT_EQ(big.size(), 304u);
}

// The two handshakes stay here after the exchange so that a test can check that their secrets are
// gone.
struct Ends {
  std::shared_ptr<SessionHandshake> viewer = SessionHandshake::make();
  std::shared_ptr<SessionHandshake> host = SessionHandshake::make();
  Bytes offer;
  HandshakeResponse response;
  std::shared_ptr<RecordCipher> viewerCipher;
};

// Runs one whole handshake in the order the steps need. hostKeys must pair viewerId with
// viewerKey, or respond throws and no Ends is returned.
Ends connect(const KeyList& hostKeys) {
  Ends e;
  e.offer = e.viewer->initiate(viewerId, viewerKey);
  e.response = e.host->respond(e.offer, hostKeys);
  e.viewerCipher = e.viewer->finish(e.response.reply, viewerKey);
  return e;
}

TEST(SessionHandshake, BothEndsAgreeOnIdentityTranscriptAndKeys) {
  // The viewer's pair comes second, so the host has to find it by identity and not just take the
  // first key.
  Ends e = connect({{otherId, otherKey}, {viewerId, viewerKey}});
  EXPECT_EQ(e.response.identity, viewerId);

  // The offer: tag, identity, ephemeral key, MAC of the first 72 bytes.
  ASSERT_EQ(e.offer.size(), 104u);
  EXPECT_EQ(textOf(slice(e.offer, 0, 40)), "TW02" + viewerId);
  // The tag, identity and ephemeral key take 4 + 36 + 32 = 72 bytes, and the 32-byte MAC after
  // them makes 104.
  EXPECT_EQ(slice(e.offer, 72, 32), hmac(viewerKey, slice(e.offer, 0, 72)));
  // The reply: tag, ephemeral key, MAC of the 148-byte transcript both sides saw.
  ASSERT_EQ(e.response.reply.size(), 68u);
  EXPECT_EQ(textOf(slice(e.response.reply, 0, 4)), "TW02");
  // The transcript holds the whole offer and the reply without its MAC: 4 + 104 + 4 + 36 = 148
  // bytes. The second length therefore stands at offset 108; 0x68 is 104 and 0x24 is 36.
  Bytes binding = transcript({e.offer, slice(e.response.reply, 0, 36)});
  ASSERT_EQ(binding.size(), 148u);
  EXPECT_EQ(toHex(slice(binding, 0, 4)), "00000068");
  EXPECT_EQ(toHex(slice(binding, 108, 4)), "00000024");
  EXPECT_EQ(slice(e.response.reply, 36, 32), hmac(viewerKey, binding));

  // Each direction's key is the other end's opposite key.
  for (int i = 0; i < 3; ++i) {
    // Several rounds are needed to show that both counters move on together; a single record would
    // only exercise counter 0.
    Bytes up = bytesOf("up " + std::to_string(i)), down = bytesOf("down " + std::to_string(i));
    EXPECT_EQ(e.response.cipher->open(e.viewerCipher->seal(up)), up);
    EXPECT_EQ(e.viewerCipher->open(e.response.cipher->seal(down)), down);
  }
  EXPECT_EQ(e.viewerCipher->sent(), 3u);
  EXPECT_EQ(e.response.cipher->received(), 3u);
  // Both handshakes are spent: the ephemeral keys are gone.
  for (const auto& h : {e.viewer, e.host}) {
    EXPECT_FALSE(h->hasSecret());
    EXPECT_FALSE(h->offer());
  }
}

// In two steps the responder sends the same reply and agrees on the same keys, in order only.
TEST(SessionHandshake, AnswerThenAgreeIsRespondInTwoSteps) {
  auto viewer = SessionHandshake::make();
  auto host = SessionHandshake::make();
  const KeyList keys = {{viewerId, viewerKey}};
  // Until an offer has been answered there is no peer key to agree with, so agree fails even
  // though the handshake is new.
  EXPECT_EQ(failureOf([&] { host->agree(); }), Failure(TransportFailure::version)) << "nothing answered";
  Bytes offer = viewer->initiate(viewerId, viewerKey);
  HandshakeAnswer answer = host->answer(offer, keys);
  EXPECT_EQ(answer.identity, viewerId);
  ASSERT_EQ(answer.reply.size(), 68u);
  EXPECT_EQ(slice(answer.reply, 36, 32), hmac(viewerKey, transcript({offer, slice(answer.reply, 0, 36)})));
  EXPECT_TRUE(host->hasSecret()) << "no agreement yet";
  // The refused second answer and respond must leave the first answer's state intact, because
  // agree has to succeed with it below.
  EXPECT_EQ(failureOf([&] { host->answer(offer, keys); }), Failure(TransportFailure::version)) << "answered once";
  EXPECT_EQ(failureOf([&] { host->respond(offer, keys); }), Failure(TransportFailure::version));

  // The viewer can finish before the host agrees, since the reply already holds all that finish
  // needs.
  auto viewerCipher = viewer->finish(answer.reply, viewerKey);
  auto hostCipher = host->agree();
  EXPECT_FALSE(host->hasSecret());
  EXPECT_EQ(hostCipher->open(viewerCipher->seal(bytesOf("hello"))), bytesOf("hello"));
  EXPECT_EQ(viewerCipher->open(hostCipher->seal(bytesOf("ack"))), bytesOf("ack"));
  EXPECT_EQ(failureOf([&] { host->agree(); }), Failure(TransportFailure::version)) << "spent";
}

// The key schedule as another implementation would compute it: the test plays the viewer
// with its own ephemeral key and derives the record keys itself.
TEST(SessionHandshake, KeyScheduleIsHKDFOfTheSharedSecretSaltedWithTheTranscript) {
  // The private key stays in the test's hands, which lets it compute the shared secret without
  // calling initiate or finish.
  auto ephemeral = crypto().newX25519Key();
  X25519PublicKey pub = ephemeral->publicKey();
  Bytes body = cat({bytesOf("TW02"), bytesOf(viewerId), pub});
  Bytes offer = cat({body, hmac(viewerKey, body)});
  auto host = SessionHandshake::make();
  HandshakeResponse r = host->respond(offer, {{viewerId, viewerKey}});

  Bytes binding = transcript({offer, slice(r.reply, 0, 36)});
  // Bytes 4 to 35 of the reply are the host's ephemeral public key, right after the tag.
  SecretBytes shared = ephemeral->sharedSecret(slice(r.reply, 4, 32));
  Digest salt = crypto().sha256({binding});
  // Secret and salt are the same for both keys; only the label differs, and it gives each
  // direction its own key. If both used one key, the two ciphers would repeat nonces, as each
  // counts from zero.
  SecretBytes up = crypto().hkdfSHA256(shared.span(), salt, bytesOf("TW02 viewer to host"), 32);
  SecretBytes down = crypto().hkdfSHA256(shared.span(), salt, bytesOf("TW02 host to viewer"), 32);
  // make takes the sending key first and the receiving key second, so the viewer passes up, then
  // down. The host's cipher has them the other way round.
  auto mine = RecordCipher::make(up.span(), down.span());
  EXPECT_EQ(r.cipher->open(mine->seal(bytesOf("hello"))), bytesOf("hello"));
  EXPECT_EQ(mine->open(r.cipher->seal(bytesOf("ack"))), bytesOf("ack"));
}

// A responder facing offers that a misbehaving or foreign initiator sends.
TEST(SessionHandshake, RespondRefusesBadOffersWithTheNamedFailure) {
  // viewerId is listed twice with different keys, which the check after the loop uses.
  const KeyList keys = {{viewerId, viewerKey}, {otherId, otherKey}, {viewerId, otherKey}};
  // Computes a correct MAC over whatever fields it is given, so a row with one bad field is
  // refused for that field and not for its MAC.
  auto offerWith = [](ByteSpan tag, ByteSpan identity, ByteSpan pub, ByteSpan key) {
    Bytes body = cat({tag, identity, pub});
    return cat({body, hmac(key, body)});
  };
  const Bytes tw02 = bytesOf("TW02");
  const X25519PublicKey ephemeral = crypto().newX25519Key()->publicKey();
  const Bytes pub(ephemeral.begin(), ephemeral.end());
  Bytes nonUTF8 = bytesOf(viewerId);
  // The byte 0xFF cannot occur in UTF-8. Replacing a byte keeps the identity at 36, so the offer
  // still has the right length.
  nonUTF8[0] = 0xFF;
  const Bytes good = offerWith(tw02, bytesOf(viewerId), pub, viewerKey);
  struct Case {
    const char* name;
    Bytes offer;
    Failure failure;
    // Whether the failure uses up the host's ephemeral secret. Only the low-order key does: its
    // offer has a correct MAC, passes authentication and fails in the key agreement itself.
    bool spends;
  } cases[] = {
      {"103 bytes", slice(good, 0, 103), TransportFailure::version, false},
      {"105 bytes", cat({good, Bytes{0}}), TransportFailure::version, false},
      {"other tag", offerWith(bytesOf("TW01"), bytesOf(viewerId), pub, viewerKey), TransportFailure::version, false},
      {"identity not UTF-8", offerWith(tw02, nonUTF8, pub, viewerKey), TransportFailure::authentication, false},
      {"unknown identity", offerWith(tw02, bytesOf("e3b0c442-98fc-4c14-9afb-f4c8996fb924"), pub, viewerKey),
       TransportFailure::authentication, false},
      {"wrong MAC", cat({slice(good, 0, 103), Bytes{static_cast<uint8_t>(good[103] ^ 1)}}),
       TransportFailure::authentication, false},
      {"another identity's key", offerWith(tw02, bytesOf(viewerId), pub, otherKey), TransportFailure::authentication,
       false},
      {"upper-case identity", offerWith(tw02, bytesOf("0F8FAD5B-D9CB-469F-A165-70867728950E"), pub, viewerKey),
       TransportFailure::authentication, false},
      {"low-order ephemeral key", offerWith(tw02, bytesOf(viewerId), Bytes(32, 0), viewerKey),
       CryptoFailure::keyAgreement, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row, so that a spent secret cannot affect the next one.
    auto host = SessionHandshake::make();
    EXPECT_EQ(failureOf([&] { host->respond(c.offer, keys); }), c.failure);
    EXPECT_EQ(host->hasSecret(), !c.spends);
    // A failure before key derivation leaves the host able to answer a good offer.
    if (!c.spends) {
      EXPECT_EQ(host->respond(good, keys).identity, viewerId);
    } else {
      // Once the secret is spent, even a good offer is refused, and with version, the failure for
      // a step out of order.
      EXPECT_EQ(failureOf([&] { host->respond(good, keys); }), Failure(TransportFailure::version));
    }
  }
  // The first pair of an identity decides: an offer made with its second key is refused
  // even though that key is listed.
  EXPECT_EQ(failureOf([&] { SessionHandshake::make()->respond(offerWith(tw02, bytesOf(viewerId), pub, otherKey), keys); }),
            Failure(TransportFailure::authentication));
  // An empty key list is treated like an unknown identity.
  EXPECT_EQ(failureOf([&] { SessionHandshake::make()->respond(good, {}); }), Failure(TransportFailure::authentication));
}

// An initiator facing replies that a misbehaving or foreign responder sends.
TEST(SessionHandshake, FinishRefusesBadRepliesWithTheNamedFailure) {
  // The MAC covers the offer as well as the reply's own fields, so a reply fits only the offer it
  // was made for.
  auto replyTo = [](ByteSpan offer, ByteSpan tag, ByteSpan pub, ByteSpan key) {
    Bytes body = cat({tag, pub});
    return cat({body, hmac(key, transcript({offer, body}))});
  };
  const Bytes tw02 = bytesOf("TW02");
  auto hostKey = crypto().newX25519Key();
  const X25519PublicKey pub = hostKey->publicKey();
  // Same identity and same key as the offers in the loop, but another handshake's ephemeral key.
  // That difference alone must make a reply to it fail.
  const Bytes strangerOffer = SessionHandshake::make()->initiate(viewerId, viewerKey);
  struct Case {
    const char* name;
    // A function and not ready bytes, because each row gets a new viewer and its offer exists only
    // inside the loop.
    std::function<Bytes(ByteSpan offer)> reply;
    Failure failure;
    bool spends;
  } cases[] = {
      {"67 bytes", [&](ByteSpan o) { return slice(replyTo(o, tw02, pub, viewerKey), 0, 67); }, TransportFailure::version,
       false},
      {"69 bytes", [&](ByteSpan o) { return cat({replyTo(o, tw02, pub, viewerKey), Bytes{0}}); },
       TransportFailure::version, false},
      {"other tag", [&](ByteSpan o) { return replyTo(o, bytesOf("TW03"), pub, viewerKey); }, TransportFailure::version,
       false},
      {"MAC under another key", [&](ByteSpan o) { return replyTo(o, tw02, pub, otherKey); },
       TransportFailure::authentication, false},
      {"reply to another offer", [&](ByteSpan) { return replyTo(strangerOffer, tw02, pub, viewerKey); },
       TransportFailure::authentication, false},
      {"low-order ephemeral key", [&](ByteSpan o) { return replyTo(o, tw02, Bytes(32, 0), viewerKey); },
       CryptoFailure::keyAgreement, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto viewer = SessionHandshake::make();
    Bytes offer = viewer->initiate(viewerId, viewerKey);
    EXPECT_EQ(failureOf([&] { viewer->finish(c.reply(offer), viewerKey); }), c.failure);
    EXPECT_EQ(viewer->hasSecret(), !c.spends);
    // The offer is kept and dropped together with the secret. A viewer that can still finish needs
    // both: the offer to check the reply's MAC, the secret to derive the keys.
    EXPECT_EQ(viewer->offer().has_value(), !c.spends);
    if (!c.spends) {
      // The state was kept: the genuine reply still completes the handshake.
      auto cipher = viewer->finish(replyTo(offer, tw02, pub, viewerKey), viewerKey);
      EXPECT_TRUE(cipher);
    }
  }
}

// The failure depends on the step called: initiate on a used handshake reports authentication,
// while respond and finish out of turn report version.
TEST(SessionHandshake, StepsOutOfOrderFail) {
  const KeyList keys = {{viewerId, viewerKey}};
  struct Case {
    const char* name;
    std::function<void()> step;
    Failure failure;
  } cases[] = {
      {"initiate twice",
       [&] {
         auto h = SessionHandshake::make();
         h->initiate(viewerId, viewerKey);
         h->initiate(viewerId, viewerKey);
       },
       TransportFailure::authentication},
      {"finish without an offer",
       [&] {
         auto viewer = SessionHandshake::make();
         Bytes reply = SessionHandshake::make()->respond(viewer->initiate(viewerId, viewerKey), keys).reply;
         // The reply is genuine, but this third handshake never made an offer, so it has nothing
         // to check the reply against.
         SessionHandshake::make()->finish(reply, viewerKey);
       },
       TransportFailure::version},
      {"respond twice",
       [&] {
         auto host = SessionHandshake::make();
         host->respond(SessionHandshake::make()->initiate(viewerId, viewerKey), keys);
         host->respond(SessionHandshake::make()->initiate(viewerId, viewerKey), keys);
       },
       TransportFailure::version},
      {"finish twice",
       [&] {
         auto viewer = SessionHandshake::make();
         Bytes reply = SessionHandshake::make()->respond(viewer->initiate(viewerId, viewerKey), keys).reply;
         viewer->finish(reply, viewerKey);
         // The same valid reply again: the first finish used up the secret, so it cannot yield a
         // second cipher with the same keys and counters starting from zero.
         viewer->finish(reply, viewerKey);
       },
       TransportFailure::version},
      {"initiate when spent",
       [&] {
         auto host = SessionHandshake::make();
         host->respond(SessionHandshake::make()->initiate(viewerId, viewerKey), keys);
         // Having responded, this handshake has no secret left and cannot change roles to become
         // an initiator.
         host->initiate(viewerId, viewerKey);
       },
       TransportFailure::authentication},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf(c.step), c.failure);
  }
}

TEST(SessionHandshake, InitiateTakesOnlyCanonicalLowerCaseIdentities) {
  const char* refused[] = {
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "0f8fad5bd9cb469fa16570867728950e",
      "0f8fad5b-d9cb-469f-a165-70867728950",
      "0f8fad5b-d9cb-469f-a165-70867728950e ",
      "0f8fad5b-d9cb-469f-a165_70867728950e",
      "0f8fad5b-d9cb-469f-a165-70867728950g",
      "",
  };
  // One handshake serves all rows. A refused identity must leave it unused, or the valid initiate
  // at the end would fail as a second one.
  auto h = SessionHandshake::make();
  for (const char* id : refused) {
    SCOPED_TRACE(id);
    EXPECT_EQ(failureOf([&] { h->initiate(id, viewerKey); }), Failure(TransportFailure::authentication));
    EXPECT_FALSE(h->offer());
  }
  EXPECT_EQ(h->initiate(viewerId, viewerKey).size(), 104u);
}

// ---- RecordCipher

const Bytes upKey(32, 0x11), downKey(32, 0x22);

// A nonce is four zero bytes followed by the 64-bit counter, high byte first. UINT64_MAX is never
// used as a nonce; it marks a counter that has run out.
TEST(RecordCipher, NoncesComeFromTheCounters) {
  EXPECT_EQ(toHex(RecordCipher::nonce(0)), "000000000000000000000000");
  EXPECT_EQ(toHex(RecordCipher::nonce(1)), "000000000000000000000001");
  EXPECT_EQ(toHex(RecordCipher::nonce(0x0102030405060708)), "000000000102030405060708");
  EXPECT_EQ(toHex(RecordCipher::nonce(UINT64_MAX - 1)), "00000000fffffffffffffffe");
  EXPECT_EQ(failureOf([] { RecordCipher::nonce(UINT64_MAX); }), Failure(TransportFailure::exhausted));

  // The first record of each direction under twelve zero bytes, the second ending in 01:
  // the record is the bare AES-GCM output, nothing else.
  auto cipher = RecordCipher::make(upKey, downKey);
  // Plain AES-GCM under the same keys gives the expected bytes. Its output is fixed by key, nonce
  // and text, so records can be compared for equality.
  auto up = crypto().aes256GCM(upKey), down = crypto().aes256GCM(downKey);
  const Bytes text = bytesOf("payload");
  GCMNonce second{};
  second[11] = 1;
  EXPECT_EQ(cipher->seal(text), up->seal(GCMNonce{}, text));
  EXPECT_EQ(cipher->seal(text), up->seal(second, text));
  EXPECT_EQ(cipher->open(down->seal(GCMNonce{}, text)), text);
  EXPECT_EQ(cipher->open(down->seal(second, text)), text);
}

TEST(RecordCipher, OpenChecksLengthOrderAndTag) {
  auto sender = RecordCipher::make(upKey, downKey);
  // The keys are swapped, which makes this the other end of sender's connection.
  auto receiver = RecordCipher::make(downKey, upKey);
  Bytes one = sender->seal(Bytes{0x2A});
  // One byte of text and a 16-byte tag.
  ASSERT_EQ(one.size(), 17u);
  Bytes two = sender->seal(bytesOf("second"));
  Bytes three = sender->seal(bytesOf("third"));

  // Records of 16 bytes or fewer have no room for text beside the tag and get the transport
  // failure. Longer ones reach decryption and get the crypto failure. The "skipped ahead" record
  // is intact, but it was sealed under counter 1 while the receiver still expects 0.
  struct Case {
    const char* name;
    Bytes record;
    Failure failure;
  } cases[] = {
      {"16 bytes", slice(one, 0, 16), TransportFailure::authentication},
      {"empty", Bytes{}, TransportFailure::authentication},
      {"skipped ahead", two, CryptoFailure::authentication},
      {"flipped tag bit", cat({slice(one, 0, 16), Bytes{static_cast<uint8_t>(one[16] ^ 0x80)}}),
       CryptoFailure::authentication},
      {"trailing byte", cat({one, Bytes{0}}), CryptoFailure::authentication},
      {"sealed the other way", receiver->seal(Bytes{0x2A}), CryptoFailure::authentication},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf([&] { receiver->open(c.record); }), c.failure);
    // A refused record must not move the counter. If it did, the genuine first record would no
    // longer open below.
    EXPECT_EQ(receiver->received(), 0u);
  }
  EXPECT_EQ(receiver->open(one), Bytes{0x2A});
  EXPECT_EQ(failureOf([&] { receiver->open(one); }), Failure(CryptoFailure::authentication));  // replayed
  // The replay was tried under counter 1 and failed without using it up, so the second record
  // still opens.
  EXPECT_EQ(receiver->open(two), bytesOf("second"));

  // Into caller buffers, in place.
  Bytes buffer = three;
  // The output is the front part of the input buffer, shorter by the 16-byte tag: 21 bytes of
  // record leave the 5 bytes of "third".
  receiver->openInto(buffer, std::span(buffer).first(buffer.size() - 16));
  EXPECT_EQ(textOf(ByteSpan(buffer).first(5)), "third");
  EXPECT_EQ(receiver->received(), 3u);
}

TEST(RecordCipher, SealIntoConcatenatesParts) {
  // Equal keys and equal counters make the two ciphers produce identical records, so one can serve
  // as the expected value for the other.
  auto a = RecordCipher::make(upKey, downKey), b = RecordCipher::make(upKey, downKey);
  const Bytes kind{5}, payload(100, 0x33);
  // The output is sized to the text of all parts plus the overhead, here 1 + 100 bytes and the
  // tag.
  Bytes out(1 + payload.size() + RecordCipher::overhead);
  const ByteSpan parts[] = {kind, payload};
  a->sealInto(parts, out);
  EXPECT_EQ(out, b->seal(cat({kind, payload})));
  // The parts form one record and use one counter value, however many there are.
  EXPECT_EQ(a->sent(), 1u);
}

TEST(RecordCipher, ExhaustedCountersRefuseAndStay) {
  auto cipher = RecordCipher::make(upKey, downKey);
  // The first value is the sending counter, the second the receiving one.
  cipher->setCountersForTest(UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(failureOf([&] { cipher->seal(bytesOf("x")); }), Failure(TransportFailure::exhausted));
  // Seventeen bytes is the shortest record that passes the length rule, so the refusal comes from
  // the counter.
  EXPECT_EQ(failureOf([&] { cipher->open(Bytes(17, 0)); }), Failure(TransportFailure::exhausted));
  // The length rule comes first.
  EXPECT_EQ(failureOf([&] { cipher->open(Bytes(16, 0)); }), Failure(TransportFailure::authentication));
  // The counters stay at the top and do not wrap to 0, where a nonce already used under the same
  // key would come round again.
  EXPECT_EQ(cipher->sent(), UINT64_MAX);
  EXPECT_EQ(cipher->received(), UINT64_MAX);

  // The last usable counter still works.
  auto peer = RecordCipher::make(downKey, upKey);
  // Sender and receiver must stand at the same counter for the record to open, so peer's receiving
  // side is set to match.
  cipher->setCountersForTest(UINT64_MAX - 1, 0);
  peer->setCountersForTest(0, UINT64_MAX - 1);
  EXPECT_EQ(peer->open(cipher->seal(bytesOf("last"))), bytesOf("last"));
  EXPECT_EQ(failureOf([&] { cipher->seal(bytesOf("x")); }), Failure(TransportFailure::exhausted));
}

}  // namespace

namespace {

// The service is shared by every connection's queue, and a cipher seals under the send
// lock while its receive path opens: none of that may share state.
TEST(SessionSecurityThreads, HandshakesAndBothCipherPathsRunAtOnce) {
  const KeyList keys = {{viewerId, viewerKey}};
  std::vector<std::thread> threads;
  // Atomic because all four threads add to it. 4 threads with 20 handshakes each give 80, checked
  // only after the joins.
  std::atomic<int> completed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto viewer = SessionHandshake::make();
        HandshakeResponse r = SessionHandshake::make()->respond(viewer->initiate(viewerId, viewerKey), keys);
        auto cipher = viewer->finish(r.reply, viewerKey);
        if (r.cipher->open(cipher->seal(bytesOf("x"))) == bytesOf("x")) ++completed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(completed, 80);

  // One end seals a stream of records on one thread while it opens the peer's on another.
  auto a = RecordCipher::make(upKey, downKey), b = RecordCipher::make(downKey, upKey);
  // Sealed before the threads start, so b is left alone while both of them use a.
  std::vector<Bytes> fromB;
  for (int i = 0; i < 200; ++i) fromB.push_back(b->seal(Bytes(100, static_cast<uint8_t>(i))));
  // Sized in advance, so the sender writes to separate elements and the vector never reallocates.
  // The main thread reads them only after the join.
  std::vector<Bytes> fromA(200);
  // A plain bool is enough: only the receiver thread writes it, and it is read after that thread
  // is joined.
  bool opened = true;
  std::thread sender([&] {
    for (int i = 0; i < 200; ++i) fromA[i] = a->seal(Bytes(100, static_cast<uint8_t>(i)));
  });
  std::thread receiver([&] {
    // After the first mismatch the && skips the remaining opens, so opened stays false.
    for (int i = 0; i < 200; ++i) opened = opened && a->open(fromB[i]) == Bytes(100, static_cast<uint8_t>(i));
  });
  sender.join();
  receiver.join();
  EXPECT_TRUE(opened);
  // Opened in the order of sealing, as b's receiving counter requires. A counter disturbed by the
  // opens on the other thread would show up here as a refused record.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(b->open(fromA[i]), Bytes(100, static_cast<uint8_t>(i)));
}

}  // namespace
