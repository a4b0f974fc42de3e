// The askpass program that ssh starts for the recovery tunnel: asks the menu process named
// in the environment for the password over the local channel and prints it for ssh. Every
// failure exits with status 1 and prints nothing, which ssh takes as a refusal.
#include "Platform/Linux/LinuxServices.hpp"
#include "VXShared/LocalIPC.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Decimal, signed 32-bit, an optional leading sign and nothing else.
std::optional<int32_t> processID(const char* text) {
  if (!text || !*text) return std::nullopt;
  std::string_view s(text);
  if (s.front() == '+') s.remove_prefix(1);
  std::string_view digits = !s.empty() && s.front() == '-' ? s.substr(1) : s;
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) return std::nullopt;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n, size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Never taken down: nothing may find an empty slot while the process exits.
  static const auto* slots = new vx::ServiceSlots(vx::installSlots(vx::linuxServices()));
  (void)slots;
  if (argc != 2) return 1;
  std::string prompt(argv[1]);
  std::transform(prompt.begin(), prompt.end(), prompt.begin(), [](unsigned char c) { return std::tolower(c); });
  if (prompt.find("password") == std::string::npos) return 1;
  auto menu = processID(std::getenv("TW_RECOVERY_MENU_PID"));
  if (!menu || *menu <= 1) return 1;

  auto password = vx::LocalIPC::shared()->requestPassword(*menu);
  if (!password || password->empty()) return 1;
  password->push_back('\n');
  const bool written = writeAll(STDOUT_FILENO, password->data(), password->size());
  OPENSSL_cleanse(password->data(), password->size());
  return written ? 0 : 1;
}
