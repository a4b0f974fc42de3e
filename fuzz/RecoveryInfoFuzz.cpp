// Recovery facts from another process, and the recovery steps' text output: the decoder
// must refuse or round-trip, the readers must never fault.
#include "VXShared/Recovery.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_discarded()) {
    if (auto r = vx::RecoveryInfo::fromJSON(json)) {
      (void)r->valid();
      (void)r->versionText();
      if (vx::RecoveryInfo::fromJSON(r->toJSON()) != r) __builtin_trap();
    }
  }
  (void)vx::RecoveryInfo::validLANAddress(text);
  (void)vx::RecoveryInfo::fileVaultStatus(text);
  (void)vx::RecoveryInfo::autorestart(text);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i)
    if (i == size || text[i] == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  int32_t status = size > 0 ? static_cast<int8_t>(data[0]) : 0;
  (void)vx::RecoveryInfo::awaitingUnlock(lines, status, true);
  (void)vx::RecoveryInfo::sshPeerAddress(lines);
  return 0;
}
