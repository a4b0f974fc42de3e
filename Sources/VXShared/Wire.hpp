// Session message kinds with their wire numbers and length rules, the host's admission
// phases, and the big-endian byte writer and reader of the session payloads.
#pragma once

#include "Bytes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vx {

inline constexpr uint16_t vxDefaultPort = 47801;

// Declaration order is the order of allMsgKinds; the wire numbers are not all in it.
enum class Msg : uint8_t {
  hello = 1,
  helloAck = 2,
  video = 3,
  input = 4,
  ping = 5,
  pong = 6,
  cursor = 7,
  keyframeRequest = 8,
  resetInput = 9,
  error = 10,
  bye = 11,
  disconnect = 12,
  visibility = 13,
  spaces = 14,
  switchSpace = 15,
  locked = 16,
  unlock = 17,
  openSettings = 18,
  addSpace = 19,
  shareSpace = 20,
  removeSpace = 21,
  barQuery = 22,
  barDisplay = 23,
  rate = 24,
  lockPolicy = 25,
  forgetRequest = 27,
  forgetChallenge = 28,
  forgetProof = 29,
  forgetAck = 30,
  clipboardInterest = 31,
  clipboardGrant = 32,
  clipboardToHost = 33,
  clipboardToViewer = 34,
  disconnectRequested = 35,
  lockNow = 26,
};

extern const std::array<Msg, 35> allMsgKinds;

constexpr uint8_t rawValue(Msg kind) { return static_cast<uint8_t>(kind); }
// The kind of a wire number; nothing for 0 and 36 to 255.
std::optional<Msg> msgFromRawValue(uint8_t raw);
std::string_view msgName(Msg kind);
// True when the kind may travel in this direction with a payload of this many bytes.
bool accepts(Msg kind, int64_t length, bool fromHost);

// The host session's admission phases.
enum class HostMessagePhase { waiting, desktop, revoking, finished };
// Whether a viewer may send the kind in the phase.
bool allows(HostMessagePhase phase, Msg kind);

struct ByteWriter {
  Bytes data;

  ByteWriter() = default;
  explicit ByteWriter(size_t capacity) { data.reserve(capacity); }

  void u8(uint8_t v) { data.push_back(v); }
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void f64(double v);
  void bytes(ByteSpan b) { data.insert(data.end(), b.begin(), b.end()); }

 private:
  void put(uint64_t v, int size) {
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(v >> shift));
  }
};

// Reads big-endian fields from a byte string it does not own. A read that finds too few
// bytes sets `failed`, returns zero (or an empty string) and leaves `offset` alone; later,
// smaller reads may still succeed, so decoders test `failed` once at the end.
struct ByteReader {
  ByteSpan data;
  size_t offset = 0;
  bool failed = false;

  explicit ByteReader(ByteSpan d) : data(d) {}

  size_t remaining() const { return data.size() - offset; }
  uint8_t u8() { return static_cast<uint8_t>(get(1)); }
  uint16_t u16() { return static_cast<uint16_t>(get(2)); }
  uint32_t u32() { return static_cast<uint32_t>(get(4)); }
  uint64_t u64() { return get(8); }
  double f64();
  Bytes bytes(size_t count);
  Bytes rest() { return bytes(remaining()); }

 private:
  uint64_t get(size_t size) {
    if (remaining() < size) {
      failed = true;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) v = (v << 8) | data[offset + i];
    offset += size;
    return v;
  }
};

}  // namespace vx
