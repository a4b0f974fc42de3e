// What travels on the local channel between the processes of one user: the roles, the
// channels with their receiving role, and the messages with their JSON form, their one
// allowed sender and the rules each must pass before it is sent and after it is received.
// Pure values and functions; any thread.
#pragma once

#include "Foundation/Bytes.hpp"
#include "Foundation/SecretBytes.hpp"
#include "VXShared/Recovery.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vx {

// In lookup order: a process's role and a peer's are the first that match.
enum class LocalRole { menu, viewer, host, askpass };
inline constexpr std::array<LocalRole, 4> kLocalRoles{LocalRole::menu, LocalRole::viewer, LocalRole::host,
                                                     LocalRole::askpass};
std::string_view toString(LocalRole role);
// "tidewater." and the role's text: the program identifier that peers check.
std::string localRoleIdentifier(LocalRole role);
// The first role whose identifier is the given one.
std::optional<LocalRole> localRoleWithIdentifier(std::string_view identifier);

enum class LocalChannel {
  hostCommand,
  viewerCommand,
  menuCommand,
  hostStatus,
  viewerStatus,
  hostAccess,
  viewerAccess,
  shortcutChanged,
  recoveryInfo,
  forgetPeer,
  hostKeys,
  viewerKey,
  requestViewerKey,
  requestHostKeys,
  confirmRevocation,
  reopenForLayout,
  unlockPassword,
};
std::string_view toString(LocalChannel channel);
// The one role that receives a channel.
LocalRole receiver(LocalChannel channel);

enum class HostAction { report, askScreen, askAccessibility, desktops };
enum class ViewerAction { connect, connectInBackground, disconnect, quit, closeIfIdle, lockpolicy, report, motion, show };
enum class MenuAction { connect, disconnect, open, close };
enum class ViewerPhase { connected, connecting, disconnected, locked };
ViewerPhase viewerPhase(bool idle, bool locked, bool negotiated);

// The session key of one paired Mac as the menu app hands it out. The key wipes itself.
struct SessionCredential {
  std::string identity;  // lower-case canonical UUID
  SecretBytes key;       // 32 bytes

  SessionCredential() = default;
  SessionCredential(std::string identity, SecretBytes key);
  bool operator==(const SessionCredential&) const = default;

  bool valid() const;
  // "peer.v2." + identity + "." + SHA-256 of the key in lower-case hex.
  std::string peerAccount() const;
  static std::optional<SessionCredential> fromJSON(const nlohmann::json& json);
  nlohmann::json toJSON() const;
};

// The decoding failure of an outer object with no message name or more than one.
inline constexpr std::string_view kLocalMessageKeyCountFailure = "Invalid number of keys found, expected one.";

struct LocalMessage {
  struct ConfirmRevocation {
    std::string id;
    std::string account;
    bool operator==(const ConfirmRevocation&) const = default;
  };
  struct RecoveryInfoReport {
    std::string name;
    RecoveryInfo info;
    bool operator==(const RecoveryInfoReport&) const = default;
  };
  struct HostKeys {
    std::vector<SessionCredential> credentials;
    bool operator==(const HostKeys&) const = default;
  };
  struct RequestHostKeys {
    bool operator==(const RequestHostKeys&) const = default;
  };
  struct ReopenForLayout {
    std::string name;
    int32_t pid = 0;
    std::optional<bool> background;
    bool operator==(const ReopenForLayout&) const = default;
  };
  struct RequestViewerKey {
    std::string name;
    int32_t pid = 0;
    bool operator==(const RequestViewerKey&) const = default;
  };
  struct ViewerKey {
    std::string name;
    SessionCredential credential;
    bool operator==(const ViewerKey&) const = default;
  };
  // The password wipes itself.
  struct UnlockPassword {
    std::string name;
    SecretText password;
    bool operator==(const UnlockPassword&) const = default;
  };
  struct HostCommand {
    HostAction action = HostAction::report;
    bool operator==(const HostCommand&) const = default;
  };
  struct ViewerCommand {
    std::string name;
    ViewerAction action = ViewerAction::report;
    bool operator==(const ViewerCommand&) const = default;
  };
  struct MenuCommand {
    std::string name;
    MenuAction action = MenuAction::open;
    bool operator==(const MenuCommand&) const = default;
  };
  struct HostStatus {
    int64_t count = 0;
    std::string client;
    bool screen = false;
    bool accessibility = false;
    std::optional<bool> pasteDenied;
    bool operator==(const HostStatus&) const = default;
  };
  struct ViewerStatus {
    std::string name;
    ViewerPhase state = ViewerPhase::disconnected;
    int32_t pid = 0;
    std::optional<uint16_t> tunnelPort;
    std::string route;
    bool accessibility = false;
    std::optional<bool> motion;
    std::optional<bool> pasteDenied;
    std::optional<double> latencyMS;
    bool operator==(const ViewerStatus&) const = default;
  };
  struct HostAccess {
    bool screen = false;
    bool accessibility = false;
    bool operator==(const HostAccess&) const = default;
  };
  struct ViewerAccess {
    bool granted = false;
    bool operator==(const ViewerAccess&) const = default;
  };
  struct ShortcutChanged {
    bool operator==(const ShortcutChanged&) const = default;
  };
  struct ForgetPeer {
    std::string id;
    std::string account;
    bool operator==(const ForgetPeer&) const = default;
  };

  // In declaration order of the message set.
  using Payload = std::variant<ConfirmRevocation, RecoveryInfoReport, HostKeys, RequestHostKeys, ReopenForLayout,
                               RequestViewerKey, ViewerKey, UnlockPassword, HostCommand, ViewerCommand, MenuCommand,
                               HostStatus, ViewerStatus, HostAccess, ViewerAccess, ShortcutChanged, ForgetPeer>;
  Payload payload;

  bool operator==(const LocalMessage&) const = default;

  // The message's name in JSON, which is also its channel's.
  std::string_view name() const;
  LocalChannel channel() const;
  // The only role allowed to send it.
  LocalRole sender() const;
  // Messages that carry keys or passwords go only to one named process.
  bool needsTarget() const;
  // The payload rules; `pid` is the sending process's id.
  bool valid(int32_t pid) const;
  bool accepted(LocalRole from, LocalRole by, int32_t pid) const;

  // Absent on a malformed message (`fromBytes` also on a raw NUL anywhere in the text);
  // `failure` then says why when the outer object does not hold exactly one message name.
  static std::optional<LocalMessage> fromJSON(const nlohmann::json& json, std::string* failure = nullptr);
  static std::optional<LocalMessage> fromBytes(ByteSpan bytes, std::string* failure = nullptr);
  nlohmann::json toJSON() const;
  // Compact JSON text; absent when a text is not valid UTF-8.
  std::optional<std::string> encoded() const;
};

}  // namespace vx
