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
};

enum class RecoveryConfirmation { waiting, screenSharing, agent, timedOut };

RecoveryConfirmation observed(bool agent, bool sharing, bool expired);

}  // namespace vx
