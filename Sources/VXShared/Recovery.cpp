#include "VXShared/Recovery.hpp"

#include "Platform/Process.hpp"
#include "Platform/SystemInfo.hpp"
#include "VXShared/JSONFields.hpp"
#include "VXShared/RecoveryNetwork.hpp"
#include "VXShared/Validation.hpp"

#include <arpa/inet.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <set>

namespace vx {
namespace {

// An absent value passes; a present one must lie in low to high.
bool inRange(const std::optional<int64_t>& v, int64_t low, int64_t high) {
  return !v || (*v >= low && *v <= high);
}

// Each maximal ill-formed subsequence becomes one U+FFFD, the usual practice of decoders.
std::string decodeUTF8Replacing(const Bytes& bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    int continuations = 0;
    uint8_t low = 0x80, high = 0xBF;  // the range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuations = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuations = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuations = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool complete = true;
    for (int k = 0; k < continuations; ++k, ++j) {
      uint8_t lo = k == 0 ? low : 0x80, hi = k == 0 ? high : 0xBF;
      if (j >= bytes.size() || bytes[j] < lo || bytes[j] > hi) {
        complete = false;
        break;
      }
    }
    if (complete)
      out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
    else
      out += replacement;
    i = j;
  }
  return out;
}

// Lines split at every newline character: U+000A to U+000D, U+0085, U+2028, U+2029.
std::vector<std::string_view> newlineSeparated(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    size_t width = 0;
    auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x0A && c <= 0x0D) {
      width = 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) == 0x85) {
      width = 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<uint8_t>(text[i + 1]) == 0x80 &&
               (static_cast<uint8_t>(text[i + 2]) == 0xA8 || static_cast<uint8_t>(text[i + 2]) == 0xA9)) {
      width = 3;
    }
    if (width == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += width;
    start = i;
  }
  lines.push_back(text.substr(start));
  return lines;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Case folding of the whole text where it is valid UTF-8 (so that, say, the Kelvin sign
// matches "k"); of ASCII letters only where it is not.
std::string folded(std::string_view text) {
  utf8proc_uint8_t* mapped = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                        &mapped, static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n >= 0 && mapped) {
    std::string out(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
    std::free(mapped);
    return out;
  }
  std::free(mapped);
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool containsIgnoringCase(std::string_view text, std::string_view part) { return contains(folded(text), folded(part)); }

bool isDisconnectLine(std::string_view line) {
  return (line.starts_with("Connection to ") && containsIgnoringCase(line, "closed")) ||
         containsIgnoringCase(line, "connection closed by") || containsIgnoringCase(line, "connection reset by") ||
         contains(line, "Broken pipe") || contains(line, "disconnected by remote host") ||
         line.starts_with("Received disconnect from ");
}

bool parsesAs(int family, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  std::string terminated(text);
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(family, terminated.c_str(), buffer) == 1;
}

// The byte width of the white-space character at `i` (a tab or any space separator, such as
// the no-break space), or 0 when there is none.
size_t blankWidth(std::string_view line, size_t i) {
  auto c = static_cast<uint8_t>(line[i]);
  if (c == ' ' || c == '\t' || c == '\v' || c == '\f') return 1;
  if (c < 0x80) return 0;
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(line.data() + i),
                            static_cast<utf8proc_ssize_t>(line.size() - i), &cp);
  return n > 0 && utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS ? static_cast<size_t>(n) : 0;
}

}  // namespace

RecoveryInfo::RecoveryInfo(int64_t major, std::optional<bool> fileVault, std::string account)
    : major(major), fileVault(fileVault), account(std::move(account)) {
  appleSilicon = PlatformService<SystemInfo>::get()->systemControlInt32("hw.optional.arm64") == 1;
}

std::optional<RecoveryInfo> RecoveryInfo::fromJSON(const nlohmann::json& json) {
  RecoveryInfo r;
  JSONFields f(json);
  f.required("major", r.major);
  f.required("account", r.account);
  if (!f.ok()) return std::nullopt;
  // Only "major" and "account" can fail the record: any other key of the wrong type reads as
  // absent, as missing and null do.
  auto lenient = [&json](const char* key, auto& out) {
    auto it = json.find(key);
    if (it == json.end()) return;
    typename std::remove_reference_t<decltype(out)>::value_type value{};
    if (readJSON(*it, value)) out = std::move(value);
  };
  lenient("lanIPv4", r.lanIPv4);
  lenient("minor", r.minor);
  lenient("patch", r.patch);
  lenient("fileVault", r.fileVault);
  lenient("appleSilicon", r.appleSilicon);
  return r;
}

bool readJSON(const nlohmann::json& value, RecoveryInfo& out) {
  auto info = RecoveryInfo::fromJSON(value);
  if (!info) return false;
  out = std::move(*info);
  return true;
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
  if (!vxValidText(account, 256)) return false;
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

RecoveryInfo RecoveryInfo::local(const std::vector<RecoveryInterface>& interfaces) {
  auto system = PlatformService<SystemInfo>::get();
  OSVersion version = system->osVersion();
  std::optional<bool> fileVault = fileVaultStatus(readStatus("/usr/bin/fdesetup", {"status"}));
  RecoveryInfo r(version.major, fileVault, system->loginName());
  r.minor = version.minor;
  r.patch = version.patch;
  std::set<std::string> addresses;  // ordered by plain byte comparison
  for (const auto& interface : interfaces) addresses.insert(interface.addresses.begin(), interface.addresses.end());
  std::vector<std::string> lan(addresses.begin(), addresses.end());
  if (lan.size() > 16) lan.resize(16);
  r.lanIPv4 = std::move(lan);
  return r;
}

std::optional<bool> RecoveryInfo::fileVaultStatus(std::string_view output) {
  auto lines = newlineSeparated(output);
  if (std::find(lines.begin(), lines.end(), "FileVault is On.") != lines.end()) return true;
  if (std::find(lines.begin(), lines.end(), "FileVault is Off.") != lines.end()) return false;
  return std::nullopt;
}

std::string RecoveryInfo::readStatus(const std::string& path, const std::vector<std::string>& arguments) {
  auto result = PlatformService<ProcessLauncher>::get()->run(path, arguments,
                                                            {"LC_ALL=C", "PATH=/usr/bin:/usr/sbin:/bin:/sbin"});
  if (!result || result->status != 0) return {};
  return decodeUTF8Replacing(result->standardOutput);
}

bool RecoveryInfo::awaitingUnlock(const std::vector<std::string>& lines, int32_t exitStatus, bool suppliedPassword) {
  if (!suppliedPassword || lines.empty()) return false;
  for (const auto& line : lines)
    if (contains(line, "Permission denied") || contains(line, "Host key verification failed") ||
        contains(line, "REMOTE HOST IDENTIFICATION HAS CHANGED") || contains(line, "Authentication failed"))
      return false;
  auto anchor = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("Authenticated to ") && contains(line, "using \"password\"");
  });
  if (anchor != lines.end()) {
    if (exitStatus == 0) return true;
  } else {
    anchor = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return contains(line, "read_passphrase: requested to askpass") || contains(line, "Next authentication method: password");
    });
    if (anchor == lines.end()) return false;
  }
  return std::any_of(anchor + 1, lines.end(), [](const std::string& line) { return isDisconnectLine(line); });
}

std::optional<std::string> RecoveryInfo::sshPeerAddress(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (!line.starts_with("debug1: Connecting to ") || !contains(line, " port 22.")) continue;
    auto open = line.rfind('['), close = line.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || open > close) continue;
    auto address = line.substr(open + 1, close - open - 1);
    if (parsesAs(AF_INET, address) || parsesAs(AF_INET6, address)) return std::string(address);
  }
  return std::nullopt;
}

std::optional<bool> RecoveryInfo::autorestart(std::string_view output) {
  for (auto line : newlineSeparated(output)) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size() && words.size() < 3) {
      for (size_t w; i < line.size() && (w = blankWidth(line, i)) > 0;) i += w;
      size_t start = i;
      while (i < line.size() && blankWidth(line, i) == 0) ++i;
      if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.size() != 2 || words[0] != "autorestart") continue;
    if (words[1] == "1") return true;
    if (words[1] == "0") return false;
    return std::nullopt;
  }
  return std::nullopt;
}

RecoveryConfirmation observed(bool agent, bool sharing, bool expired) {
  if (agent) return RecoveryConfirmation::agent;
  if (sharing) return RecoveryConfirmation::screenSharing;
  if (expired) return RecoveryConfirmation::timedOut;
  return RecoveryConfirmation::waiting;
}

}  // namespace vx
