// The askpass program that ssh starts for the recovery tunnel: asks the menu process named
// in the environment for the password over the local channel and prints it for ssh. Every
// failure exits with status 1 and prints nothing, which ssh takes as a refusal.
#include "Foundation/FileIO.hpp"
#include "Foundation/SecretBytes.hpp"
#include "Platform/Linux/LinuxServices.hpp"
#include "VXShared/LocalIPC.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Decimal, signed 32-bit: one optional leading sign, then digits and nothing else.
std::optional<int32_t> processID(const char* text) {
  if (!text) return std::nullopt;
  std::string_view s(text);
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  const int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that has gone fails the write instead of ending the program: status 1, as for
  // every other failure.
  signal(SIGPIPE, SIG_IGN);
  if (argc != 2) return 1;
  std::string prompt(argv[1]);
  std::transform(prompt.begin(), prompt.end(), prompt.begin(), [](unsigned char c) { return std::tolower(c); });
  if (prompt.find("password") == std::string::npos) return 1;
  auto menu = processID(std::getenv("TW_RECOVERY_MENU_PID"));
  if (!menu || *menu <= 1) return 1;

  const vx::PlatformServices services = vx::linuxServices();
  // Never taken down: nothing may find an empty slot while the process exits.
  static const auto* slots = new vx::ServiceSlots(vx::installSlots(services));
  (void)slots;
  auto password = vx::LocalIPC::make(services)->requestPassword(*menu);
  if (!password || password->empty()) return 1;
  vx::SecretBytes line(password->size() + 1);
  std::copy(password->span().begin(), password->span().end(), line.data());
  line.data()[password->size()] = '\n';
  return vx::writeAll(STDOUT_FILENO, line.span()) ? 0 : 1;
}
