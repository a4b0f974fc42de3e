/*
 * Builds the two ciphers that protect a connection's records, starting from a shared pairing key,
 * and fills in the TLS settings beneath them. The viewer's initiate sends an offer MACed with that
 * key; the host's answer checks it and MACs its reply over a transcript of both messages, which
 * finish checks in turn. Both sides end in derive, which uses up the ephemeral secret and salts
 * the keys with the transcript's hash, so a side that saw other bytes gets other keys. From then
 * on each RecordCipher numbers its records per direction.
 */
#include "VXShared/SessionSecurity.hpp"

#include "VXShared/UTF8.hpp"
#include "VXShared/Validation.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vx {
namespace {

constexpr size_t identitySize = 36;
constexpr size_t tagSize = SessionHandshake::magic.size();
constexpr size_t macSize = sha256Size;
// An offer has its tag at 0, identity at 4, ephemeral key at 40 and MAC at 72: 4 + 36 + 32 = 72,
// and 104 with the MAC.
constexpr size_t offerBodySize = tagSize + identitySize + x25519KeySize;  // 72
constexpr size_t replyBodySize = tagSize + x25519KeySize;                 // 36
static_assert(offerBodySize + macSize == SessionHandshake::offerSize);
static_assert(replyBodySize + macSize == SessionHandshake::replySize);
static_assert(SessionHandshake::initiatorToResponderLabel.size() == 14);
static_assert(SessionHandshake::responderToInitiatorLabel.size() == 14);

ByteSpan magicBytes() {
  return {reinterpret_cast<const uint8_t*>(SessionHandshake::magic.data()), SessionHandshake::magic.size()};
}

bool startsWithMagic(ByteSpan message) {
  return message.size() >= tagSize && std::equal(message.begin(), message.begin() + tagSize, magicBytes().begin());
}

Bytes infoFor(std::string_view label) {
  Bytes info = bytesOf(SessionHandshake::magic);
  info.push_back(' ');
  info.insert(info.end(), label.begin(), label.end());
  return info;
}

}  // namespace

// The length before each part keeps the boundaries visible: "ab", "c" and "a", "bc" join to the
// same text but give different transcripts.
Bytes transcript(std::span<const ByteSpan> parts) {
  size_t total = 0;
  for (ByteSpan part : parts) {
    // Refused before any output is made; this also keeps the narrowing cast below lossless.
    if (part.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("transcript part of 2^32 bytes or more");
    total += 4 + part.size();
  }
  Bytes out;
  out.reserve(total);
  for (ByteSpan part : parts) {
    auto n = static_cast<uint32_t>(part.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// ---- RecordCipher

std::shared_ptr<RecordCipher> RecordCipher::make(ByteSpan outbound, ByteSpan inbound) {
  auto crypto = PlatformService<Crypto>::get();
  return std::make_shared<RecordCipher>(crypto->aes256GCM(outbound), crypto->aes256GCM(inbound));
}

// The counter fills bytes 4 to 11, so 258 ends in 1, 2. Refusing the last value keeps the
// increment after a record from wrapping to 0 and repeating nonces under the same key.
GCMNonce RecordCipher::nonce(uint64_t counter) {
  if (counter == std::numeric_limits<uint64_t>::max()) throw TransportFailure::exhausted;
  GCMNonce n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  return n;
}

void RecordCipher::sealInto(std::span<const ByteSpan> parts, std::span<uint8_t> out) {
  outbound_->seal(nonce(sent_), parts, out);
  // Reached only when seal has returned; after a throw the next call takes the same counter value.
  ++sent_;
}

Bytes RecordCipher::seal(ByteSpan plaintext) {
  GCMNonce n = nonce(sent_);  // before allocating: an exhausted counter costs nothing
  Bytes out(plaintext.size() + overhead);
  const ByteSpan parts[] = {plaintext};
  outbound_->seal(n, parts, out);
  ++sent_;
  return out;
}

void RecordCipher::openInto(ByteSpan record, std::span<uint8_t> out) {
  // Sealing an empty plaintext gives exactly overhead bytes, which is refused here: a record must
  // carry at least one byte to be opened.
  if (record.size() <= overhead) throw TransportFailure::authentication;
  inbound_->open(nonce(received_), record, out);
  ++received_;
}

Bytes RecordCipher::open(ByteSpan record) {
  // Must come before the subtraction below, which would wrap for a record shorter than the tag.
  if (record.size() <= overhead) throw TransportFailure::authentication;
  GCMNonce n = nonce(received_);
  Bytes out(record.size() - overhead);
  inbound_->open(n, record, out);
  ++received_;
  return out;
}

// ---- SessionHandshake

std::shared_ptr<SessionHandshake> SessionHandshake::make() {
  auto crypto = PlatformService<Crypto>::get();
  auto secret = crypto->newX25519Key();
  return std::make_shared<SessionHandshake>(std::move(crypto), std::move(secret));
}

Bytes SessionHandshake::initiate(const std::string& id, ByteSpan key) {
  if (!secret_ || offer_) throw TransportFailure::authentication;
  if (!isCanonicalUUID(id)) throw TransportFailure::authentication;
  Bytes offer;
  offer.reserve(offerSize);
  ByteSpan tag = magicBytes();  // one pointer and one size: never two copies of the literal
  offer.insert(offer.end(), tag.begin(), tag.end());
  offer.insert(offer.end(), id.begin(), id.end());
  X25519PublicKey ephemeral = secret_->publicKey();
  offer.insert(offer.end(), ephemeral.begin(), ephemeral.end());
  Digest mac = crypto_->hmacSHA256(key, {offer});
  offer.insert(offer.end(), mac.begin(), mac.end());
  // Kept whole, MAC included, because finish rebuilds the transcript from all 104 bytes.
  offer_ = offer;
  return offer;
}

HandshakeResponse SessionHandshake::respond(ByteSpan offer, const KeyList& keys) {
  HandshakeAnswer a = answer(offer, keys);
  auto cipher = agree();
  return {std::move(a.reply), std::move(cipher), std::move(a.identity)};
}

HandshakeAnswer SessionHandshake::answer(ByteSpan offer, const KeyList& keys) {
  if (offer.size() != offerSize || !startsWithMagic(offer) || !secret_ || answered_) throw TransportFailure::version;
  ByteSpan identityBytes = offer.subspan(tagSize, identitySize);
  if (!isValidUTF8(identityBytes)) throw TransportFailure::authentication;
  const std::string identity = textOf(identityBytes);
  // The first pair of an identity decides; a later one with the same identity is never tried.
  auto pair = std::find_if(keys.begin(), keys.end(), [&](const auto& p) { return p.first == identity; });
  if (pair == keys.end()) throw TransportFailure::authentication;
  const ByteSpan key = pair->second;
  // The MAC covers the first 72 bytes, so the peer's ephemeral key is proved before it is kept or
  // used.
  if (!crypto_->verifyHMACSHA256(key, {offer.first(offerBodySize)}, offer.subspan(offerBodySize))) {
    throw TransportFailure::authentication;
  }

  Bytes reply;
  reply.reserve(replySize);
  ByteSpan tag = magicBytes();
  reply.insert(reply.end(), tag.begin(), tag.end());
  X25519PublicKey ephemeral = secret_->publicKey();
  reply.insert(reply.end(), ephemeral.begin(), ephemeral.end());
  // Here reply holds just the 36 bytes before its MAC, so the transcript is 4 + 104 + 4 + 36 = 148
  // bytes, the same that finish rebuilds.
  Bytes binding = transcript({offer, reply});
  Digest mac = crypto_->hmacSHA256(key, {binding});
  reply.insert(reply.end(), mac.begin(), mac.end());
  const ByteSpan peerKey = offer.subspan(tagSize + identitySize, x25519KeySize);
  // The peer's key is copied, since offer is only a view of the caller's bytes and agree may run
  // later.
  answered_ = Answered{Bytes(peerKey.begin(), peerKey.end()), std::move(binding)};
  return {std::move(reply), identity};
}

std::shared_ptr<RecordCipher> SessionHandshake::agree() {
  if (!answered_ || !secret_) throw TransportFailure::version;
  // Taken out first, so that a failed agreement leaves nothing for a second agree to use.
  Answered a = std::move(*answered_);
  answered_.reset();
  return derive(a.peerKey, a.binding, ConnectionSide::host);
}

std::shared_ptr<RecordCipher> SessionHandshake::finish(ByteSpan reply, ByteSpan key) {
  if (reply.size() != replySize || !startsWithMagic(reply) || !offer_) throw TransportFailure::version;
  const Bytes binding = transcript({*offer_, reply.first(replyBodySize)});
  // A reply that fails here costs neither the offer nor the secret, so a later one that verifies
  // can still finish.
  if (!crypto_->verifyHMACSHA256(key, {binding}, reply.subspan(replyBodySize))) throw TransportFailure::authentication;
  return derive(reply.subspan(tagSize, x25519KeySize), binding, ConnectionSide::viewer);
}

std::shared_ptr<RecordCipher> SessionHandshake::derive(ByteSpan peerKey, ByteSpan binding, ConnectionSide side) {
  if (!secret_) throw TransportFailure::authentication;
  // Spent from here on, whatever the outcome: the ephemeral key is wiped when `secret` goes.
  std::unique_ptr<X25519PrivateKey> secret = std::move(secret_);
  // The binding passed in is the caller's own copy, not a view of offer_, so it outlives this
  // reset.
  offer_.reset();

  SecretBytes shared = secret->sharedSecret(peerKey);
  const Digest salt = crypto_->sha256({binding});
  // Never destroyed: a connection's thread may derive while the process exits.
  static const Bytes& toResponder = *new Bytes(infoFor(initiatorToResponderLabel));
  static const Bytes& toInitiator = *new Bytes(infoFor(responderToInitiatorLabel));
  SecretBytes initiatorToResponder = crypto_->hkdfSHA256(shared.span(), salt, toResponder, aesGCMKeySize);
  SecretBytes responderToInitiator = crypto_->hkdfSHA256(shared.span(), salt, toInitiator, aesGCMKeySize);
  // Crossed over, so that one side's outbound key is the other's inbound: the host seals with
  // responderToInitiator, and the viewer opens with it.
  return side == ConnectionSide::viewer ? RecordCipher::make(initiatorToResponder.span(), responderToInitiator.span())
                : RecordCipher::make(responderToInitiator.span(), initiatorToResponder.span());
}

// ---- TLS parameters

ConnectionParameters vxTLSParameters(const KeyList& keys) {
  ConnectionParameters p;
  p.preSharedKeys = keys;
  p.cipherSuites = {0x00A8};
  p.minimumTLSVersion = 0x0303;
  // Equal bounds pin the version to TLS 1.2, whose wire number is 0x0303.
  p.maximumTLSVersion = 0x0303;
  p.noDelay = true;
  p.keepAlive = true;
  p.keepAliveIdleSeconds = 5;
  p.serviceClass = ServiceClass::interactiveVideo;
  return p;
}

std::optional<ConnectionParameters> vxHostTLSParameters(const KeyList& keys) {
  if (keys.empty()) return std::nullopt;
  return vxTLSParameters(keys);
}

}  // namespace vx
