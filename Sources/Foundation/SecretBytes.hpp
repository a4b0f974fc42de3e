// Bytes that must not outlive their use: keys, shared secrets, passwords.
#pragma once

#include "Foundation/Bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vx {

// Overwrites memory in a way the compiler cannot drop.
void secureWipe(std::span<uint8_t> bytes);
inline void secureWipe(std::string& text) {
  secureWipe({reinterpret_cast<uint8_t*>(text.data()), text.size()});
}

// Bytes that are wiped when their holder goes or is assigned over.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size) {}
  explicit SecretBytes(ByteSpan bytes) : bytes_(bytes.begin(), bytes.end()) {}
  // A key handed over as plain bytes; the caller's copy is the caller's to wipe.
  SecretBytes(const Bytes& bytes) : bytes_(bytes) {}  // NOLINT: implicit on purpose
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  ByteSpan span() const { return bytes_; }
  operator ByteSpan() const { return bytes_; }  // NOLINT: read where bytes are read
  std::span<uint8_t> mutableSpan() { return bytes_; }
  // Grows or shrinks; what is cut off is wiped first.
  void resize(size_t size) {
    if (size < bytes_.size()) secureWipe(std::span(bytes_).subspan(size));
    bytes_.resize(size);
  }
  void clear() { wipe(); }
  bool operator==(const SecretBytes&) const = default;

 private:
  void wipe() {
    secureWipe(bytes_);
    bytes_.clear();
  }
  Bytes bytes_;
};

// Text that is wiped when its holder goes or is assigned over: a password, a pairing code.
// A moved-from holder is wiped too (a short text lives inside the string object itself).
class SecretText {
 public:
  SecretText() = default;
  // Taken over from a temporary, which is wiped; a named text is copied and stays the
  // caller's to wipe.
  SecretText(std::string&& text) : text_(text) { secureWipe(text); }  // NOLINT: implicit on purpose
  SecretText(const std::string& text) : text_(text) {}                // NOLINT: implicit on purpose
  SecretText(const char* text) : text_(text) {}                       // NOLINT: implicit on purpose
  SecretText(const SecretText&) = default;
  SecretText(SecretText&& other) noexcept : text_(other.text_) { other.wipe(); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = other.text_;
      other.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  const std::string& str() const { return text_; }
  operator const std::string&() const { return text_; }  // NOLINT: read where texts are read
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  bool operator==(const SecretText&) const = default;

 private:
  void wipe() {
    secureWipe(text_);
    text_.clear();
  }
  std::string text_;
};

}  // namespace vx
