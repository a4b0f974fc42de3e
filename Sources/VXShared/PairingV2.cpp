/*
 * Runs a four-message handshake that gives two Macs the same 32-byte key and six-digit code. The
 * client's begin sends a hello with a commitment, the host answers with its public key and nonce,
 * the client reveals its own with a proof, and the host's approve sends the closing ok with the
 * host's proof. receive drives both sides through phase_, which decides the message accepted next.
 * derive turns both devices, keys and nonces into digest_, key_ and code_, and the proofs rest on
 * the first two.
 */
#include "VXShared/PairingV2.hpp"

#include "Platform/Service.hpp"
#include "VXShared/Base64.hpp"
#include "VXShared/Pairing.hpp"
#include "VXShared/SSHDestination.hpp"
#include "VXShared/SessionSecurity.hpp"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

namespace vx {

// The labels are hashed or fed to the key derivation, so both Macs need identical text. An edit
// that changes a length stops the build.
static_assert(PairingExchange::commitmentLabel.size() == 40);
static_assert(PairingExchange::pairingLabel.size() == 22);
static_assert(PairingExchange::derivationLabel.size() == 23);
static_assert(PairingExchange::clientRoleLabel.size() == 6);
static_assert(PairingExchange::hostRoleLabel.size() == 4);

namespace {

constexpr size_t kNonceSize = 16;
constexpr size_t kProofSize = 32;
// The first 32 bytes become the key and the last 8 the code.
constexpr size_t kDerivedSize = 40;
constexpr size_t kKeySize = 32;

ByteSpan spanOf(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

const char* const kDeviceKeys[] = {"id", "name", "address", "tailnet", "sshKey"};

// Equal size plus every key present means that there are no extra keys, provided the list has no
// duplicates.
bool hasExactly(const PairingMessage& message, std::initializer_list<std::string_view> keys) {
  if (message.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return message.count(std::string(key)) == 1; });
}

bool hasDeviceKeysAnd(const PairingMessage& message, std::initializer_list<std::string_view> extra) {
  if (message.size() != std::size(kDeviceKeys) + extra.size()) return false;
  for (const char* key : kDeviceKeys)
    if (!message.count(key)) return false;
  return std::all_of(extra.begin(), extra.end(), [&](std::string_view key) { return message.count(std::string(key)) == 1; });
}

// The value of `key` decoded to exactly `size` bytes, else the message is invalid.
Bytes decodedField(const PairingMessage& message, const char* key, size_t size) {
  auto it = message.find(key);
  if (it == message.end()) throw PairingFailure::invalid;
  auto bytes = base64Decode(it->second);
  if (!bytes || bytes->size() != size) throw PairingFailure::invalid;
  return std::move(*bytes);
}

}  // namespace

// pairingFailureFromText finds a failure by exact match with these texts, so rewording one breaks
// recognition of the old wording.
std::string_view pairingFailureText(PairingFailure failure) {
  switch (failure) {
    case PairingFailure::update:
      return "Update Tidewater on the other Mac, then open its pairing window again.";
    case PairingFailure::invalid:
      return "The other Mac sent an invalid pairing message.";
    case PairingFailure::collision:
      return "That identity is already paired or belongs to this Mac. Check Authorized Macs on the host.";
    case PairingFailure::denied:
      return "Pairing was declined or the pairing window closed.";
  }
  return {};
}

std::optional<PairingFailure> pairingFailureFromText(std::string_view text) {
  for (auto failure : {PairingFailure::update, PairingFailure::invalid, PairingFailure::collision, PairingFailure::denied})
    if (pairingFailureText(failure) == text) return failure;
  return std::nullopt;
}

bool PairingDevice::valid() const {
  // The address is mandatory. The tailnet address and SSH key may be empty, but read still wants
  // their keys in the message.
  return isCanonicalUUID(id) && vxValidText(name, 256) && SSHDestination::validHost(address) &&
         (tailnet.empty() || isTailnetAddress(tailnet)) && (sshKey.empty() || SSHDestination::validKey(sshKey));
}

PairingMessage PairingDevice::message() const {
  return {{"id", id}, {"name", name}, {"address", address}, {"tailnet", tailnet}, {"sshKey", sshKey}};
}

std::optional<PairingDevice> PairingDevice::read(const PairingMessage& message) {
  std::string values[std::size(kDeviceKeys)];
  for (size_t i = 0; i < std::size(kDeviceKeys); ++i) {
    auto it = message.find(kDeviceKeys[i]);
    if (it == message.end()) return std::nullopt;
    values[i] = it->second;
  }
  // Filled by position, so kDeviceKeys must stay in the order of the struct's members.
  PairingDevice device{values[0], values[1], values[2], values[3], values[4]};
  if (!device.valid()) return std::nullopt;
  return device;
}

// The spans point into this device's strings, so it must outlive them unchanged. Their order
// enters the commitment and the digest and must be the same on both Macs.
std::array<ByteSpan, 5> PairingDevice::transcriptItems() const {
  return {spanOf(id), spanOf(name), spanOf(address), spanOf(tailnet), spanOf(sshKey)};
}

std::shared_ptr<PairingExchange> PairingExchange::make(PairingDevice local, ConnectionSide side, Accept accept) {
  return std::shared_ptr<PairingExchange>(new PairingExchange(std::move(local), side, std::move(accept)));
}

// Each exchange gets its own key pair and nonce. Members initialise in declaration order, so
// secret_ must be declared before publicKey_, which is computed from it.
PairingExchange::PairingExchange(PairingDevice local, ConnectionSide side, Accept accept)
    : local_(std::move(local)),
      side_(side),
      secret_(PlatformService<Crypto>::get()->newX25519Key()),
      publicKey_(secret_->publicKey()),
      nonce_(VXPairing::nonce()),
      accept_(std::move(accept)) {}

PairingExchange::~PairingExchange() = default;

PairingMessage PairingExchange::begin() {
  if (!isClient() || phase_ != Phase::initial || !local_.valid()) throw PairingFailure::invalid;
  // The commitment binds the client to its key and nonce before it sees the host's. Otherwise it
  // could try nonces until the six-digit code came out as wanted.
  Digest commit = commitment(local_, publicKey_, nonce_.span());
  auto message = local_.message();
  message["v"] = "2";
  message["t"] = "hello";
  message["commit"] = base64Encode(commit);
  phase_ = Phase::awaitingKey;
  return message;
}

std::optional<PairingMessage> PairingExchange::receive(const PairingMessage& message) {
  try {
    auto version = message.find("v");
    auto typeEntry = message.find("t");
    std::string type = typeEntry == message.end() ? std::string() : typeEntry->second;
    bool hasType = typeEntry != message.end();
    // The version is judged before anything else, so a peer with another version gets the update
    // failure and not a vague invalid one.
    if (message.empty() || version == message.end() || version->second != "2" || (hasType && type == "update"))
      throw PairingFailure::update;
    if (!local_.valid()) throw PairingFailure::invalid;
    if (!hasType) throw PairingFailure::invalid;
    return isClient() ? receiveOnClient(message, type) : receiveOnHost(message, type);
  } catch (...) {
    // Every failure is final: no branch accepts a message in the failed phase, and the derived key
    // and code are dropped before the exception goes on.
    phase_ = Phase::failed;
    forgetDerived();
    throw;
  }
}

std::optional<PairingMessage> PairingExchange::receiveOnClient(const PairingMessage& message, const std::string& type) {
  // Checked before the phase, so the host can decline without waiting for its turn.
  if (type == "denied") throw PairingFailure::denied;
  if (phase_ == Phase::awaitingKey && type == "key" && hasDeviceKeysAnd(message, {"v", "t", "pk", "nonce"})) {
    // Must come before derive, which dereferences peer_.
    readPeer(message);
    Bytes hostKey = decodedField(message, "pk", x25519KeySize);
    Bytes hostNonce = decodedField(message, "nonce", kNonceSize);
    derive(hostKey, hostNonce);
    phase_ = Phase::awaitingHost;
    return PairingMessage{{"v", "2"},
                          {"t", "reveal"},
                          {"pk", base64Encode(publicKey_)},
                          {"nonce", base64Encode(nonce_.span())},
                          {"proof", base64Encode(proof(clientRoleLabel))}};
  }
  if (phase_ == Phase::awaitingHost && type == "ok" && hasExactly(message, {"v", "t", "proof"})) {
    Bytes hostProof = decodedField(message, "proof", kProofSize);
    auto crypto = PlatformService<Crypto>::get();
    // The host's proof covers the host label, so the client's own proof sent back to it does not
    // pass.
    if (!crypto->verifyHMACSHA256(key_->span(), {transcript({digest_.span(), spanOf(hostRoleLabel)})}, hostProof))
      throw PairingFailure::invalid;
    phase_ = Phase::complete;
    return std::nullopt;
  }
  throw PairingFailure::invalid;
}

std::optional<PairingMessage> PairingExchange::receiveOnHost(const PairingMessage& message, const std::string& type) {
  if (phase_ == Phase::initial && type == "hello" && hasDeviceKeysAnd(message, {"v", "t", "commit"})) {
    readPeer(message);
    // Kept until the reveal. The host now discloses its key and nonce while it knows only this
    // hash of the client's.
    commitment_ = decodedField(message, "commit", sha256Size);
    phase_ = Phase::awaitingReveal;
    auto reply = local_.message();
    reply["v"] = "2";
    reply["t"] = "key";
    reply["pk"] = base64Encode(publicKey_);
    reply["nonce"] = base64Encode(nonce_.span());
    return reply;
  }
  if (phase_ == Phase::awaitingReveal && type == "reveal" && hasExactly(message, {"v", "t", "pk", "nonce", "proof"})) {
    Bytes clientKey = decodedField(message, "pk", x25519KeySize);
    Bytes clientNonce = decodedField(message, "nonce", kNonceSize);
    if (!peer_) throw PairingFailure::invalid;
    // Recomputed with the device from the hello, so a reveal whose key or nonce differs from the
    // committed one fails here.
    Digest expected = commitment(*peer_, clientKey, clientNonce);
    if (!PlatformService<Crypto>::get()->constantTimeEqual(expected, commitment_)) throw PairingFailure::invalid;
    // The proof can be checked only after this, because derive sets the key and digest it is made
    // with.
    derive(clientKey, clientNonce);
    Bytes clientProof = decodedField(message, "proof", kProofSize);
    auto crypto = PlatformService<Crypto>::get();
    if (!crypto->verifyHMACSHA256(key_->span(), {transcript({digest_.span(), spanOf(clientRoleLabel)})}, clientProof))
      throw PairingFailure::invalid;
    // The host's proof is not sent yet; the client stays in awaitingHost until approve produces
    // it.
    phase_ = Phase::awaitingApproval;
    return std::nullopt;
  }
  throw PairingFailure::invalid;
}

PairingMessage PairingExchange::approve() {
  // accept_ is asked a second time because its answer may have changed since the hello. A refusal
  // leaves the phase as it was.
  if (isClient() || phase_ != Phase::awaitingApproval || !peer_ || !accept_(*peer_)) throw PairingFailure::collision;
  phase_ = Phase::complete;
  return {{"v", "2"}, {"t", "ok"}, {"proof", base64Encode(proof(hostRoleLabel))}};
}

void PairingExchange::readPeer(const PairingMessage& message) {
  auto device = PairingDevice::read(message);
  if (!device) throw PairingFailure::invalid;
  // An identity equal to this Mac's own is refused before accept_ is asked.
  if (device->id == local_.id || !accept_(*device)) throw PairingFailure::collision;
  peer_ = std::move(*device);
}

Digest PairingExchange::commitment(const PairingDevice& device, ByteSpan publicKey, ByteSpan nonce) const {
  auto items = device.transcriptItems();
  Bytes encoded = transcript({spanOf(commitmentLabel), items[0], items[1], items[2], items[3], items[4], publicKey, nonce});
  return PlatformService<Crypto>::get()->sha256({encoded});
}

void PairingExchange::derive(ByteSpan otherPublicKey, ByteSpan otherNonce) {
  auto crypto = PlatformService<Crypto>::get();
  auto mine = local_.transcriptItems();
  auto theirs = peer_->transcriptItems();
  ByteSpan ownKey = publicKey_;
  // Ordered by role and not by local and remote, so both Macs hash the same bytes and reach the
  // same digest.
  const auto& clientItems = isClient() ? mine : theirs;
  const auto& hostItems = isClient() ? theirs : mine;
  ByteSpan clientKey = isClient() ? ownKey : otherPublicKey;
  ByteSpan clientNonce = isClient() ? nonce_.span() : otherNonce;
  ByteSpan hostKey = isClient() ? otherPublicKey : ownKey;
  ByteSpan hostNonce = isClient() ? otherNonce : nonce_.span();
  Bytes encoded = transcript({spanOf(pairingLabel), spanOf(clientRoleLabel), clientItems[0], clientItems[1],
                              clientItems[2], clientItems[3], clientItems[4], clientKey, clientNonce,
                              spanOf(hostRoleLabel), hostItems[0], hostItems[1], hostItems[2], hostItems[3],
                              hostItems[4], hostKey, hostNonce});
  Digest digest = crypto->sha256({encoded});
  digest_ = SecretBytes(digest);
  secureWipe(digest);

  SecretBytes shared = secret_->sharedSecret(otherPublicKey);
  // The digest goes into the derivation, so Macs that saw different devices, keys or nonces end up
  // with different keys.
  SecretBytes derived = crypto->hkdfSHA256(shared.span(), digest_.span(), spanOf(derivationLabel), kDerivedSize);
  key_ = SecretBytes(derived.span().first(kKeySize));
  uint64_t tail = 0;
  // Reads the last 8 bytes as a big-endian number and keeps its last six decimal digits,
  // zero-padded: 5000042 leaves 42 and gives the code 000042.
  for (size_t i = kKeySize; i < kDerivedSize; ++i) tail = (tail << 8) | derived.data()[i];
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(tail % 1000000));
  code_ = SecretText(std::string(digits, 6));
  secureWipe({reinterpret_cast<uint8_t*>(digits), sizeof digits});
  tail = 0;
}

// Needs key_ and digest_, so derive must have run. The role label keeps the two sides' proofs
// different under the same key.
Digest PairingExchange::proof(std::string_view roleLabel) const {
  return PlatformService<Crypto>::get()->hmacSHA256(key_->span(), {transcript({digest_.span(), spanOf(roleLabel)})});
}

void PairingExchange::forgetDerived() {
  code_.reset();
  key_.reset();
}

}  // namespace vx
