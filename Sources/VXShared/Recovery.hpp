// The facts a Mac reports about itself for recovery access, and the readers of the text that
// recovery steps print. All pure values and functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

struct RecoveryInterface;

struct RecoveryInfo {
  int64_t major = 0;
  std::optional<std::vector<std::string>> lanIPv4;
  std::optional<int64_t> minor;
  std::optional<int64_t> patch;
  std::optional<bool> fileVault;  // absent: the state was not read
  std::optional<bool> appleSilicon;
  std::string account;

  // For decoding and for building a record field by field; `appleSilicon` stays absent.
  RecoveryInfo() = default;
  // Sets `appleSilicon` from this machine's probe, so that it is always present.
  RecoveryInfo(int64_t major, std::optional<bool> fileVault, std::string account);

  bool operator==(const RecoveryInfo&) const = default;

  // Absent when "major" or "account" is missing or mistyped, or another known key holds a
  // value of the wrong type; null reads as absent; unknown keys are ignored.
  static std::optional<RecoveryInfo> fromJSON(const nlohmann::json& json);
  // Absent fields are left out.
  nlohmann::json toJSON() const;

  // The acceptance rule for a record from another process.
  bool valid() const;
  // "14.4.1", "14.4", "15".
  std::string versionText() const;

  static bool validLANAddress(std::string_view text);

  // This machine's record: version, FileVault state (absent when it cannot be read), login
  // name, Apple-silicon probe and the interfaces' addresses, deduplicated, sorted as text and
  // cut to 16. Blocks while the FileVault tool runs: call it off the main queue.
  static RecoveryInfo local(const std::vector<RecoveryInterface>& interfaces);
  // The FileVault tool's output: true for "FileVault is On.", false for "FileVault is Off.",
  // else absent.
  static std::optional<bool> fileVaultStatus(std::string_view output);
  // Runs the program with only LC_ALL and PATH set and returns its standard output as UTF-8
  // (invalid sequences replaced); empty when it cannot start or exits with a non-zero status.
  static std::string readStatus(const std::string& path, const std::vector<std::string>& arguments);
  // Whether an ssh attempt's verbose log shows the password accepted and the remote Mac
  // beginning to unlock.
  static bool awaitingUnlock(const std::vector<std::string>& lines, int32_t exitStatus, bool suppliedPassword);
  // The numeric address of the last connection to port 22 that the log names.
  static std::optional<std::string> sshPeerAddress(const std::vector<std::string>& lines);
  // The "autorestart" setting of a power-management listing.
  static std::optional<bool> autorestart(std::string_view output);
};

enum class RecoveryConfirmation { waiting, screenSharing, agent, timedOut };

RecoveryConfirmation observed(bool agent, bool sharing, bool expired);

}  // namespace vx
