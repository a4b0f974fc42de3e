#include "VXShared/Validation.hpp"

#include <arpa/inet.h>
#include <utf8proc.h>

#include <string>

namespace vx {

bool vxValidText(std::string_view text, size_t limit) {
  if (text.empty() || text.size() > limit) return false;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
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

bool isCanonicalUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool inTailnetRange(ByteSpan ipv4) { return ipv4.size() == 4 && ipv4[0] == 100 && ipv4[1] >= 64 && ipv4[1] <= 127; }

bool isTailnetAddress(std::string_view text) {
  if (text.size() > 15 || text.find('\0') != std::string_view::npos) return false;
  in_addr address{};
  if (inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return false;
  return inTailnetRange({reinterpret_cast<const uint8_t*>(&address.s_addr), 4});
}

}  // namespace vx
