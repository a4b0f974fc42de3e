#include "VXShared/Recovery.hpp"

#include "Platform/SystemInfo.hpp"

#include <arpa/inet.h>
#include <utf8proc.h>

#include <limits>

namespace vx {
namespace {

// Not empty, within the byte limit, no "|" and no Cc or Cf character; invalid UTF-8 fails.
bool validText(std::string_view text, size_t limit) {
  if (text.empty() || text.size() > limit) return false;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    if (cp == '|') return false;
    auto category = utf8proc_category(cp);
    if (category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF) return false;
    p += n;
    left -= n;
  }
  return true;
}

// An integer field refuses fractions (including 1.0 and 1e2, which parse as floats) and
// values beyond signed 64 bits.
bool readInt64(const nlohmann::json& value, int64_t& out) {
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!value.is_number_integer()) return false;
  out = value.get<int64_t>();
  return true;
}

// A known key that may be absent: true when missing, null or well typed.
template <class T, class Read>
bool readOptional(const nlohmann::json& object, const char* key, std::optional<T>& out, Read read) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  T value{};
  if (!read(*it, value)) return false;
  out = std::move(value);
  return true;
}

bool readBool(const nlohmann::json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

bool readTextList(const nlohmann::json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool inRange(const std::optional<int64_t>& v, int64_t low, int64_t high) {
  return !v || (*v >= low && *v <= high);
}

}  // namespace

RecoveryInfo::RecoveryInfo(int64_t major, std::optional<bool> fileVault, std::string account)
    : major(major), fileVault(fileVault), account(std::move(account)) {
  appleSilicon = PlatformService<SystemInfo>::get()->systemControlInt32("hw.optional.arm64") == 1;
}

std::optional<RecoveryInfo> RecoveryInfo::fromJSON(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  RecoveryInfo r;
  auto major = json.find("major");
  if (major == json.end() || !readInt64(*major, r.major)) return std::nullopt;
  auto account = json.find("account");
  if (account == json.end() || !account->is_string()) return std::nullopt;
  r.account = account->get<std::string>();
  if (!readOptional(json, "lanIPv4", r.lanIPv4, readTextList) || !readOptional(json, "minor", r.minor, readInt64) ||
      !readOptional(json, "patch", r.patch, readInt64) || !readOptional(json, "fileVault", r.fileVault, readBool) ||
      !readOptional(json, "appleSilicon", r.appleSilicon, readBool))
    return std::nullopt;
  return r;
}

nlohmann::json RecoveryInfo::toJSON() const {
  nlohmann::json j = nlohmann::json::object();
  j["major"] = major;
  if (lanIPv4) j["lanIPv4"] = *lanIPv4;
  if (minor) j["minor"] = *minor;
  if (patch) j["patch"] = *patch;
  if (fileVault) j["fileVault"] = *fileVault;
  if (appleSilicon) j["appleSilicon"] = *appleSilicon;
  j["account"] = account;
  return j;
}

bool RecoveryInfo::valid() const {
  if (major < 1 || major > 999) return false;
  if (!inRange(minor, 0, 999) || !inRange(patch, 0, 999)) return false;
  if (!validText(account, 256)) return false;
  if (lanIPv4) {
    if (lanIPv4->size() > 16) return false;
    for (const auto& address : *lanIPv4)
      if (!validLANAddress(address)) return false;
  }
  return true;
}

std::string RecoveryInfo::versionText() const {
  std::string text = std::to_string(major);
  if (minor) text += "." + std::to_string(*minor);
  if (patch) text += "." + std::to_string(*patch);
  return text;
}

bool RecoveryInfo::validLANAddress(std::string_view text) {
  if (text.size() > 15 || text.find('\0') != std::string_view::npos) return false;
  std::string terminated(text);
  in_addr address{};
  if (inet_pton(AF_INET, terminated.c_str(), &address) != 1) return false;
  auto first = reinterpret_cast<const uint8_t*>(&address.s_addr)[0];
  return first >= 1 && first <= 223 && first != 127;
}

RecoveryConfirmation observed(bool agent, bool sharing, bool expired) {
  if (agent) return RecoveryConfirmation::agent;
  if (sharing) return RecoveryConfirmation::screenSharing;
  if (expired) return RecoveryConfirmation::timedOut;
  return RecoveryConfirmation::waiting;
}

}  // namespace vx
