// Pairing: the forget proof, with which a Mac shows that it holds the pairing key of the
// identity it asks another Mac to forget, bound to a fresh challenge. Pure functions over
// the cryptography service; any thread.
#pragma once

#include "Foundation/Bytes.hpp"

#include <string>
#include <string_view>

namespace vx::VXPairing {

// Separates this use of a pairing key from every other.
inline constexpr std::string_view forgetLabel = "forget peer";
// The challenge a host sends: two nonces.
inline constexpr size_t forgetChallengeSize = 32;

// 16 fresh bytes from the secure random source.
Bytes nonce();
// transcript([label, UTF-8 of id, challenge]).
Bytes forgetMessage(const std::string& id, ByteSpan nonce);
// HMAC-SHA256 of the forget message under the pairing key: 32 bytes. No length checks.
Bytes forgetProof(ByteSpan key, const std::string& id, ByteSpan nonce);
// False unless the challenge and the proof are 32 bytes each and the proof is the one the
// key gives, compared in constant time. Never throws.
bool verifiesForget(ByteSpan key, const std::string& id, ByteSpan nonce, ByteSpan proof);

}  // namespace vx::VXPairing
