// Opening arbitrary records. The first byte chooses the mode: raw records, each introduced
// by a length byte, straight into the receiver; or records that the matching sender seals
// from the input, one of them damaged at a position the input picks, so that valid and
// nearly valid records both reach open. A record opens only if it is the next one sealed,
// and a refused record never moves the counter; a bare tag (an empty plaintext) never opens.
#include "VXShared/SessionSecurity.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

void require(bool condition) {
  if (!condition) __builtin_trap();
}

const vx::Bytes upKey(32, 0x11), downKey(32, 0x22);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto receiver = vx::RecordCipher::make(downKey, upKey);
  auto sender = vx::RecordCipher::make(upKey, downKey);
  const uint8_t mode = data[0];
  size_t at = 1;
  if (mode & 1) {
    // Sealed by the sender: [length byte][plaintext]..., then one damage position.
    size_t damage = size > 1 ? data[size - 1] : 0;
    int index = 0;
    while (at < size) {
      size_t announced = data[at++];
      size_t n = std::min(announced, size - at);
      vx::Bytes plain(data + at, data + at + n);
      at += n;
      vx::Bytes record = sender->seal(plain);
      bool damaged = (mode & 2) && index == 1;
      if (damaged) record[damage % record.size()] ^= static_cast<uint8_t>(1 + (mode >> 2));
      uint64_t before = receiver->received();
      try {
        require(receiver->open(record) == plain);
        require(!damaged);
      } catch (vx::TransportFailure failure) {
        // An empty plaintext seals to a bare tag, which open refuses as too short.
        require(plain.empty() && failure == vx::TransportFailure::authentication);
        require(receiver->received() == before);
        return 0;
      } catch (vx::CryptoFailure failure) {
        require(damaged && failure == vx::CryptoFailure::authentication);
        require(receiver->received() == before);
        return 0;
      }
      ++index;
    }
    return 0;
  }
  while (at < size) {
    size_t announced = data[at++];
    size_t n = std::min(announced, size - at);
    vx::ByteSpan record(data + at, n);
    at += n;
    uint64_t before = receiver->received();
    try {
      vx::Bytes plain = receiver->open(record);
      require(plain.size() + vx::RecordCipher::overhead == record.size());
      require(receiver->received() == before + 1);
    } catch (vx::TransportFailure failure) {
      require(failure == vx::TransportFailure::authentication && record.size() <= vx::RecordCipher::overhead);
      require(receiver->received() == before);
    } catch (vx::CryptoFailure failure) {
      require(failure == vx::CryptoFailure::authentication);
      require(receiver->received() == before);
    }
  }
  return 0;
}
