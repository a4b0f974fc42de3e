// What pairing leaves behind on a Mac, as kept in the pairing store: this Mac's identity, the
// remote Macs it can connect to, and the peers allowed to connect to it. Plain values; any
// thread.
//
// JSON form of all three: required fields are always written and must be present; optional
// fields are left out when absent and read as absent when missing or null; a present value
// of the wrong type fails the whole record; unknown keys are ignored.
#pragma once

#include "VXShared/Recovery.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vx {

struct VXIdentity {
  std::string id;  // canonical lower-case UUID text

  VXIdentity() = default;
  explicit VXIdentity(std::string id) : id(std::move(id)) {}

  bool operator==(const VXIdentity&) const = default;

  static std::optional<VXIdentity> fromJSON(const nlohmann::json& json);
  nlohmann::json toJSON() const;
};

// A remote Mac that this Mac, as a viewer, can connect to.
struct VXRemote {
  std::string name;
  std::optional<std::string> direct;
  std::optional<RecoveryInfo> recovery;
  std::optional<bool> keepDisconnectedDesktop;
  std::optional<bool> shareClipboard;
  std::optional<std::string> pairedSSHHostKey;
  std::optional<std::string> sshHostKey;
  std::optional<std::string> ssh;
  std::optional<std::string> id;
  std::optional<int64_t> pairingVersion;
  std::optional<std::string> credential;
  std::optional<std::string> key;
  std::optional<std::string> tailnet;  // the remote's address on its tailnet
  std::optional<std::string> origin;
  std::optional<bool> lockWhenAway;
  std::optional<bool> lockIfLost;
  std::optional<bool> lockOnDisconnect;
  std::optional<std::string> reconnectOnReturn;
  std::optional<bool> autoUnlock;

  VXRemote() = default;
  // Those five set, every other field absent.
  explicit VXRemote(std::string name, std::optional<std::string> direct = std::nullopt,
                    std::optional<std::string> ssh = std::nullopt, std::optional<std::string> id = std::nullopt,
                    std::optional<std::string> key = std::nullopt)
      : name(std::move(name)), direct(std::move(direct)), ssh(std::move(ssh)), id(std::move(id)), key(std::move(key)) {}

  bool operator==(const VXRemote&) const = default;

  // The lock and desktop settings with their defaults filled in.
  bool keepsDisconnectedDesktop() const { return keepDisconnectedDesktop.value_or(false); }
  bool locksWhenAway() const { return lockWhenAway.value_or(true); }
  bool locksIfLost() const { return lockIfLost.value_or(true); }
  bool locksOnDisconnect() const { return lockOnDisconnect.value_or(false); }

  static std::optional<VXRemote> fromJSON(const nlohmann::json& json);
  nlohmann::json toJSON() const;
};

// A Mac that is allowed to connect to this one.
struct VXPeer {
  std::string id;
  std::string name;
  std::optional<int64_t> pairingVersion;
  std::optional<std::string> credential;  // account name of the peer's session credential
  std::optional<std::string> key;
  std::string added;

  VXPeer() = default;
  // `pairingVersion` and `credential` absent.
  VXPeer(std::string id, std::string name, std::optional<std::string> key, std::string added)
      : id(std::move(id)), name(std::move(name)), key(std::move(key)), added(std::move(added)) {}

  bool operator==(const VXPeer&) const = default;

  static std::optional<VXPeer> fromJSON(const nlohmann::json& json);
  nlohmann::json toJSON() const;
};

}  // namespace vx
