// The one pairing the menu-app and viewer stand-ins share: a JSON file with the viewer's
// identity and the pairing key (Base64), mode 0600, made on first use. The key is never
// printed.
#pragma once

#include "Foundation/FileIO.hpp"
#include "Platform/Crypto.hpp"
#include "VXShared/Base64.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vx::standin {

struct Pairing {
  std::string identity;
  Bytes key;
};

inline std::optional<Pairing> readPairing(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || !json["identity"].is_string() || !json["key"].is_string()) return std::nullopt;
  auto key = base64Decode(json["key"].get<std::string>());
  if (!key || key->size() != 32) return std::nullopt;
  return Pairing{json["identity"].get<std::string>(), std::move(*key)};
}

// The pairing in the file, or a new one written there.
inline std::optional<Pairing> pairingAt(const std::string& path, Crypto& crypto) {
  if (auto p = readPairing(path)) return p;
  Bytes id = crypto.randomBytes(16);
  id[6] = (id[6] & 0x0f) | 0x40;
  id[8] = (id[8] & 0x3f) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string identity;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) identity += '-';
    identity += hex[id[i] >> 4];
    identity += hex[id[i] & 15];
  }
  Pairing pairing{identity, crypto.randomBytes(32)};
  const std::string text = nlohmann::json{{"identity", pairing.identity}, {"key", base64Encode(pairing.key)}}.dump();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return readPairing(path);
  const bool written = writeAll(fd, ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ::close(fd);
  return written ? std::optional(pairing) : std::nullopt;
}

}  // namespace vx::standin
