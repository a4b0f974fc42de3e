// Session security: the handshake that proves the pairing key inside TLS and agrees fresh
// keys per connection, the record cipher of a connection, the TLS parameters of every
// connection between two Macs, and the network constants of the shared library.
#pragma once

#include "Platform/Crypto.hpp"
#include "Platform/Net.hpp"
#include "Foundation/Bytes.hpp"
#include "Foundation/ConnectionSide.hpp"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vx {

// Thrown as the value: `throw TransportFailure::version;`. No text: the framed connection
// decides what to report.
enum class TransportFailure {
  version,         // not this transport version, or the handshake is in the wrong state
  authentication,  // identity or proof rejected, record too short, initiator out of order
  exhausted,       // a record counter reached its last value
};

// Each part as its length (unsigned 32-bit big-endian) and its bytes, in order. Parts of
// 2^32 bytes or more are a programming error (std::length_error).
Bytes transcript(std::span<const ByteSpan> parts);
inline Bytes transcript(std::initializer_list<ByteSpan> parts) { return transcript(std::span(parts.begin(), parts.size())); }

// The protection of one connection's records after its handshake: AES-256-GCM, one key per
// direction, the nonce implicit in each direction's record counter, no associated data.
// Records open only in exactly the order they were sealed. No lock: `seal` and `open` may
// run on two threads at once (they share nothing), but each on one thread at a time.
class RecordCipher final {
 public:
  static constexpr size_t overhead = aesGCMTagSize;

  // Both keys are 32 bytes; counters start at 0.
  static std::shared_ptr<RecordCipher> make(ByteSpan outbound, ByteSpan inbound);

  // Throws `exhausted` (counter unchanged) or a CryptoFailure.
  Bytes seal(ByteSpan plaintext);
  // The same for the concatenated parts, into `out` of exactly their size + overhead bytes;
  // `out` may begin where a single part does.
  void sealInto(std::span<const ByteSpan> parts, std::span<uint8_t> out);
  // Throws `authentication` for a record of `overhead` bytes or fewer, `exhausted`, or
  // CryptoFailure::authentication when the tag does not verify; the counter moves only on
  // success.
  Bytes open(ByteSpan record);
  // The same into `out` of exactly record.size() - overhead bytes (may begin where
  // `record` does).
  void openInto(ByteSpan record, std::span<uint8_t> out);

  uint64_t sent() const { return sent_; }
  uint64_t received() const { return received_; }
  void setCountersForTest(uint64_t sent, uint64_t received) {
    sent_ = sent;
    received_ = received;
  }

  // Four zero bytes and the counter big-endian; throws `exhausted` for 2^64 - 1.
  static GCMNonce nonce(uint64_t counter);

  RecordCipher(std::unique_ptr<AESGCMKey> outbound, std::unique_ptr<AESGCMKey> inbound)
      : outbound_(std::move(outbound)), inbound_(std::move(inbound)) {}
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

 private:
  std::unique_ptr<AESGCMKey> outbound_;
  std::unique_ptr<AESGCMKey> inbound_;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
};

struct HandshakeResponse {
  Bytes reply;                           // 68 bytes, to send as it is
  std::shared_ptr<RecordCipher> cipher;  // for this connection
  std::string identity;                  // the identity the initiator proved
};

// The responder's half-way point: the reply's MAC binds the transcript, not the agreed
// keys, so the reply may leave before the key agreement runs.
struct HandshakeAnswer {
  Bytes reply;           // 68 bytes, to send as it is
  std::string identity;  // the identity the initiator proved
};

// The application-level handshake of one connection, run once. The initiator (the viewer)
// calls `initiate` and then `finish` with the reply; the responder (the host) calls
// `respond` with the offer. No lock: one connection's queue, one step at a time.
//
// States: fresh (secret, no offer) -> offered (initiate) -> spent (finish reaches key
// derivation); fresh -> spent (respond reaches key derivation), or fresh -> answered
// (answer) -> spent (agree). A failure before key derivation leaves the state as it was; in
// spent every call fails.
class SessionHandshake final {
 public:
  static constexpr std::string_view magic = "TW02";
  static constexpr size_t offerSize = 104;
  static constexpr size_t replySize = 68;
  // The direction labels of the key schedule: info = magic, a space and the label.
  static constexpr std::string_view initiatorToResponderLabel = "viewer to host";
  static constexpr std::string_view responderToInitiatorLabel = "host to viewer";

  // A fresh ephemeral X25519 key.
  static std::shared_ptr<SessionHandshake> make();

  // The 104-byte offer. `id` must be a canonical lower-case UUID text. Throws
  // `authentication` for another identity text or out of order.
  Bytes initiate(const std::string& id, ByteSpan key);
  // Throws `version` for an offer of the wrong length or tag or when spent,
  // `authentication` for an identity that is not UTF-8, unknown, or whose first key does
  // not verify the offer, or a CryptoFailure of the key agreement.
  HandshakeResponse respond(ByteSpan offer, const KeyList& keys);
  // respond in two steps: the same checks and the same reply, then the cipher. agree throws
  // `version` unless answered, or a CryptoFailure of the key agreement.
  HandshakeAnswer answer(ByteSpan offer, const KeyList& keys);
  std::shared_ptr<RecordCipher> agree();
  // Throws `version` for a reply of the wrong length or tag or without an offer,
  // `authentication` when the reply does not verify (state kept), or a CryptoFailure.
  std::shared_ptr<RecordCipher> finish(ByteSpan reply, ByteSpan key);

  bool hasSecret() const { return secret_ != nullptr; }
  const std::optional<Bytes>& offer() const { return offer_; }

  SessionHandshake(std::shared_ptr<Crypto> crypto, std::unique_ptr<X25519PrivateKey> secret)
      : crypto_(std::move(crypto)), secret_(std::move(secret)) {}
  SessionHandshake(const SessionHandshake&) = delete;
  SessionHandshake& operator=(const SessionHandshake&) = delete;

 private:
  // The viewer initiates: its outbound key is the initiator-to-responder one.
  std::shared_ptr<RecordCipher> derive(ByteSpan peerKey, ByteSpan binding, ConnectionSide side);

  std::shared_ptr<Crypto> crypto_;
  std::unique_ptr<X25519PrivateKey> secret_;
  std::optional<Bytes> offer_;
  // Answered: the initiator's ephemeral key and the transcript of offer and reply body.
  struct Answered {
    Bytes peerKey;
    Bytes binding;
  };
  std::optional<Answered> answered_;
};

inline constexpr uint16_t vxPairingPort = 47802;
inline constexpr std::string_view vxServiceType = "_tidewater._tcp";

// TLS 1.2 with exactly TLS_PSK_WITH_AES_128_GCM_SHA256, one pre-shared key per pair in
// list order, no certificate; TCP no-delay and keep-alive (5 s idle); interactive video.
// An empty list gives parameters with which no handshake can succeed.
ConnectionParameters vxTLSParameters(const KeyList& keys);
// The listener's parameters; absent for an empty list, so that no listener opens.
std::optional<ConnectionParameters> vxHostTLSParameters(const KeyList& keys);

}  // namespace vx
