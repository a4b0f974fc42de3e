#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/SystemInfo.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <vector>

namespace vx {
namespace {

class SystemInfoLinux final : public SystemInfo {
 public:
  // The kernel release ("6.1.0-18-amd64") stands in for the product version: its leading
  // dotted numbers, with missing ones as 0.
  OSVersion osVersion() override {
    utsname u{};
    if (uname(&u) != 0) return {};
    int64_t parts[3] = {0, 0, 0};
    const char* p = u.release;
    const char* end = p + std::char_traits<char>::length(p);
    for (int i = 0; i < 3; ++i) {
      auto [next, ec] = std::from_chars(p, end, parts[i]);
      if (ec != std::errc()) break;
      p = next;
      if (p == end || *p != '.') break;
      ++p;
    }
    return {parts[0], parts[1], parts[2]};
  }

  std::string loginName() override {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    return found->pw_name;
  }

  // Linux has no named system control values of the kind asked for (the CPU-feature flags
  // of another kernel), so every name reads as missing.
  std::optional<int32_t> systemControlInt32(const std::string&) override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<SystemInfo> makeLinuxSystemInfo() { return std::make_shared<SystemInfoLinux>(); }

}  // namespace vx
