#include "VXShared/SSHDestination.hpp"

#include "VXShared/Base64.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <vector>

namespace vx {
namespace {

// std::regex_match anchors at both ends, so each expression covers the whole text.
const std::regex& userExpression() {
  static const std::regex e("[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}");
  return e;
}

const std::regex& labelExpression() {
  static const std::regex e("[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?");
  return e;
}

std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool matches(std::string_view text, const std::regex& expression) {
  return std::regex_match(text.begin(), text.end(), expression);
}

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<SSHDestination> SSHDestination::parse(std::string_view text) {
  auto pieces = splitKeepingEmpty(text, '@');
  if (pieces.size() > 2) return std::nullopt;
  std::string_view host = pieces.back();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']' && host.find(':') != std::string_view::npos)
    host = host.substr(1, host.size() - 2);
  if (!validHost(host)) return std::nullopt;
  SSHDestination d;
  d.host = lowerASCII(host);  // a valid host is ASCII
  if (pieces.size() == 2) {
    // At most 64 characters, all ASCII: the length test only spares the matcher long input.
    if (pieces[0].size() > 64 || !matches(pieces[0], userExpression())) return std::nullopt;
    d.user = std::string(pieces[0]);
  }
  return d;
}

std::string SSHDestination::target() const { return user ? *user + "@" + host : host; }

bool SSHDestination::validHost(std::string_view h) {
  if (h.find(':') != std::string_view::npos) {
    if (h.size() > 45 || h.find('\0') != std::string_view::npos) return false;
    std::string terminated(h);
    in6_addr address{};
    return inet_pton(AF_INET6, terminated.c_str(), &address) == 1;
  }
  if (h.ends_with('.')) h.remove_suffix(1);
  if (h.empty() || h.size() > 253) return false;
  auto labels = splitKeepingEmpty(h, '.');
  return std::all_of(labels.begin(), labels.end(),
                     [](std::string_view label) { return label.size() <= 63 && matches(label, labelExpression()); });
}

bool SSHDestination::validKey(std::string_view k) {
  auto pieces = splitKeepingEmpty(k, ' ');
  if (pieces.size() != 2 || pieces[0] != "ssh-ed25519") return false;
  std::string_view encoded = pieces[1];
  // 51 bytes are exactly 68 Base64 characters, without padding; the length test only spares
  // the decoder long input.
  if (encoded.size() != 68) return false;
  auto decoded = base64Decode(encoded);
  if (!decoded || decoded->size() != 51) return false;
  static constexpr uint8_t prefix[19] = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 32};
  if (!std::equal(std::begin(prefix), std::end(prefix), decoded->begin())) return false;
  // Other spellings of the same bytes (other bits in the last character) are refused.
  return base64Encode(*decoded) == encoded;
}

}  // namespace vx
