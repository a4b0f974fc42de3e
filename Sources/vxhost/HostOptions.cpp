/*
 * Reads the command line into `HostOptions` in one pass from the left, starting from the defaults,
 * so a later valid switch overrides an earlier one. Numbers go through `decimal`, which refuses
 * anything but a whole signed 64-bit value, and each switch then applies its own range. The two
 * access switches are looked up separately and do not affect the parsed options.
 */
#include "vxhost/HostOptions.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>
#include <string_view>

namespace vx {
namespace {

// Strict decimal: one optional sign, then digits, nothing else; within signed 64 bits.
std::optional<int64_t> decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (!negative && magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  if (negative && magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  // Negation is done unsigned, where it wraps, because the smallest value has no positive signed
  // twin: a magnitude of 2^63 passes the check above only with a minus sign.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

bool contains(const std::vector<std::string>& arguments, std::string_view word) {
  return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

}  // namespace

HostOptions parseOptions(const std::vector<std::string>& arguments) {
  HostOptions options;
  std::deque<std::string> queue;
  if (arguments.size() > 1) queue.assign(arguments.begin() + 1, arguments.end());
  while (!queue.empty()) {
    const std::string option = std::move(queue.front());
    queue.pop_front();
    if (option == "--no-takeover") {
      options.takeover = false;
      continue;
    }
    // A last switch without its value is ignored.
    if (queue.empty()) break;
    const std::string value = std::move(queue.front());
    queue.pop_front();
    if (option == "--port") {
      // Out of range is refused, not clamped: 70000 leaves the earlier port, while 0 is accepted.
      if (auto n = decimal(value); n && *n >= 0 && *n <= 65535) options.port = static_cast<uint16_t>(*n);
    } else if (option == "--mbps") {
      // Here a number out of range is pulled in: 1 becomes 2 and 900 becomes 500. Text that is no
      // number keeps the current rate.
      options.mbps = std::clamp<int64_t>(decimal(value).value_or(options.mbps), 2, 500);
    }
  }
  return options;
}

bool wantsAccessCheck(const std::vector<std::string>& arguments) { return contains(arguments, "--check-access"); }
bool wantsPrompt(const std::vector<std::string>& arguments) { return contains(arguments, "--prompt"); }

}  // namespace vx
