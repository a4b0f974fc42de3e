/*
 * Converts between bytes and Base64 text with OpenSSL's block coder, checking the text's form
 * before decoding because that coder tolerates surrounding whitespace.
 */
#include "VXShared/Base64.hpp"

#include <openssl/evp.h>

namespace vx {

std::string base64Encode(ByteSpan bytes) {
  // One extra byte for the terminating NUL the coder writes: 4 input bytes need 9, cut to 8 below.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return Bytes{};
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      // "=" fits only the last two places; the next branch refuses "AB=C".
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
    } else if (!alphabet || padding > 0) {
      return std::nullopt;
    }
  }
  // The library's decoder counts padding as zero bytes; they are taken off again here.
  Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < padding) return std::nullopt;
  // "QQ==" decodes to 3 bytes; less 2 for padding, 1 remains.
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace vx
