// The pairing exchange of two Macs, version 2: device descriptions and fresh X25519 keys
// are exchanged (the client commits to its key first and reveals it last), both derive the
// same pre-shared key and a six-digit code for the users to compare, and each proves the
// derivation to the other; the host sends its proof only after its user approves.
// Neither program of this system runs an exchange; the applications that do carry the
// message maps over their own connection.
#pragma once

#include "Platform/Crypto.hpp"
#include "Foundation/Bytes.hpp"
#include "Foundation/ConnectionSide.hpp"
#include "Foundation/SecretBytes.hpp"
#include "VXShared/Validation.hpp"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// One pairing message: a flat map of text keys to text values.
using PairingMessage = std::map<std::string, std::string>;

// Thrown as the value. Each case's text is what the applications show.
enum class PairingFailure { update, invalid, collision, denied };

std::string_view pairingFailureText(PairingFailure failure);
// Only an exact match of one of the four texts gives a failure.
std::optional<PairingFailure> pairingFailureFromText(std::string_view text);

struct PairingDevice {
  std::string id;       // canonical lower-case UUID
  std::string name;     // display name
  std::string address;  // where the Mac is reached
  std::string tailnet;  // tailnet address, or empty
  std::string sshKey;   // SSH public key, or empty

  bool valid() const;
  // The five keys with their values, empty texts included.
  PairingMessage message() const;
  // The five keys must all be present and the device valid; other keys are ignored.
  static std::optional<PairingDevice> read(const PairingMessage& message);
  // id, name, address, tailnet, sshKey as bytes, in that order.
  std::array<ByteSpan, 5> transcriptItems() const;

  bool operator==(const PairingDevice&) const = default;
};

// One pairing attempt on one side. Not for concurrent use: its owner calls it from one
// queue. `accept` runs synchronously inside `receive` and `approve`.
class PairingExchange final {
 public:
  // Allowed moves, by side:
  //   client: initial -begin-> awaitingKey -key-> awaitingHost -ok-> complete
  //   host:   initial -hello-> awaitingReveal -reveal-> awaitingApproval -approve-> complete
  //   either: any -receive fails-> failed
  enum class Phase { initial, awaitingKey, awaitingReveal, awaitingApproval, awaitingHost, complete, failed };
  using Accept = std::function<bool(const PairingDevice&)>;

  static constexpr std::string_view commitmentLabel = "Tidewater pairing v2 commitment to a key";
  static constexpr std::string_view pairingLabel = "Tidewater pairing hash";
  static constexpr std::string_view derivationLabel = "Tidewater v2 key + code";
  static constexpr std::string_view clientRoleLabel = "client";
  static constexpr std::string_view hostRoleLabel = "host";

  // The viewer side is the pairing client, the host side answers.
  static std::shared_ptr<PairingExchange> make(PairingDevice local, ConnectionSide side, Accept accept);
  ~PairingExchange();
  PairingExchange(const PairingExchange&) = delete;
  PairingExchange& operator=(const PairingExchange&) = delete;

  // Client only: the hello message. Throws `invalid` (phase unchanged) out of turn or when
  // this Mac's device is invalid.
  PairingMessage begin();
  // The reply to send, if any. On failure the phase becomes `failed`, `key` and `code` go,
  // and the failure is thrown: a `PairingFailure`, or `CryptoFailure::keyAgreement` when
  // the other Mac's public key gives no shared secret.
  std::optional<PairingMessage> receive(const PairingMessage& message);
  // Host only, once its user has approved: the ok message. Throws `collision` (phase
  // unchanged) out of turn, without a peer, or when `accept` now refuses the peer.
  PairingMessage approve();

  Phase phase() const { return phase_; }
  const std::optional<PairingDevice>& peer() const { return peer_; }
  const std::optional<SecretText>& code() const { return code_; }
  // 32 bytes once derived.
  const std::optional<SecretBytes>& key() const { return key_; }

 private:
  PairingExchange(PairingDevice local, ConnectionSide side, Accept accept);

  std::optional<PairingMessage> receiveOnClient(const PairingMessage& message, const std::string& type);
  std::optional<PairingMessage> receiveOnHost(const PairingMessage& message, const std::string& type);
  void readPeer(const PairingMessage& message);
  Digest commitment(const PairingDevice& device, ByteSpan publicKey, ByteSpan nonce) const;
  void derive(ByteSpan otherPublicKey, ByteSpan otherNonce);
  Digest proof(std::string_view roleLabel) const;
  void forgetDerived();
  bool isClient() const { return side_ == ConnectionSide::viewer; }

  Phase phase_ = Phase::initial;
  std::optional<PairingDevice> peer_;
  std::optional<SecretText> code_;
  std::optional<SecretBytes> key_;
  PairingDevice local_;
  ConnectionSide side_;
  std::unique_ptr<X25519PrivateKey> secret_;
  X25519PublicKey publicKey_{};
  SecretBytes nonce_;
  SecretBytes commitment_;
  SecretBytes digest_;
  Accept accept_;
};

}  // namespace vx
