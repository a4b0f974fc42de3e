// Session message kinds with their wire numbers and length rules, the host's admission
// phases, the big-endian byte writer and reader of the session payloads, and the binary
// payloads of video, input and cursor messages with the input trace switch.
#pragma once

#include "Foundation/Bytes.hpp"
#include "Foundation/ConnectionSide.hpp"
#include "Platform/KeyCodes.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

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
// True when the kind may travel from that side with a payload of this many bytes.
bool accepts(Msg kind, int64_t length, ConnectionSide from);

// The host session's admission phases.
enum class HostMessagePhase { waiting, desktop, revoking, finished };
// Whether a viewer may send the kind in the phase.
bool allows(HostMessagePhase phase, Msg kind);

// The one byte of a `locked` message, host to viewer.
enum class LockNotice : uint8_t {
  unlocked = 0,
  locked = 1,          // the lock screen is not streamed: the viewer asks for the password
  unlockFailed = 2,    // still locked after the password was typed
  lockStreamed = 3,    // the lock screen is streamed to the viewer
  passwordTyped = 4,   // to the requester only, when it asked to be told
};

// The value with its bytes in big-endian order (and back): one load or store and one swap
// instead of a shift per byte.
template <class T>
constexpr T bigEndian(T v) {
  static_assert(std::is_unsigned_v<T>);
  if constexpr (std::endian::native == std::endian::big || sizeof(T) == 1) return v;
  else if constexpr (sizeof(T) == 2) return __builtin_bswap16(v);
  else if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
  else return __builtin_bswap64(v);
}

struct ByteWriter {
  Bytes data;

  ByteWriter() = default;
  explicit ByteWriter(size_t capacity) { data.reserve(capacity); }

  void u8(uint8_t v) { data.push_back(v); }
  void u16(uint16_t v) { put(v); }
  void u32(uint32_t v) { put(v); }
  void u64(uint64_t v) { put(v); }
  void f64(double v);
  void bytes(ByteSpan b) { data.insert(data.end(), b.begin(), b.end()); }

 private:
  template <class T>
  void put(T v) {
    T big = bigEndian(v);
    auto p = reinterpret_cast<const uint8_t*>(&big);
    data.insert(data.end(), p, p + sizeof big);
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
  uint8_t u8() { return get<uint8_t>(); }
  uint16_t u16() { return get<uint16_t>(); }
  uint32_t u32() { return get<uint32_t>(); }
  uint64_t u64() { return get<uint64_t>(); }
  double f64();
  Bytes bytes(size_t count);
  Bytes rest() { return bytes(remaining()); }

 private:
  template <class T>
  T get() {
    if (remaining() < sizeof(T)) {
      failed = true;
      return 0;
    }
    T v;
    std::memcpy(&v, data.data() + offset, sizeof v);
    offset += sizeof v;
    return bigEndian(v);
  }
};

// Binary payloads. Decoders are strict and face the network: any payload that is malformed,
// short, too long or out of range gives nothing. Pure values; any thread.

// One encoded frame of the video message.
struct VideoFrame {
  bool isKey = false;
  bool isRefine = false;
  uint32_t frameNo = 0;
  uint64_t captureNs = 0;
  uint64_t encodedNs = 0;
  std::vector<Bytes> parameterSets;  // a key frame's, 3 to 8 of them
  Bytes payload;                     // coded units, each after its 4-byte big-endian length

  bool operator==(const VideoFrame&) const = default;

  // The caller keeps to at most 255 parameter sets of at most 65535 bytes each.
  Bytes encoded() const;
  // Walks the unit lengths once and copies the payload once.
  static std::optional<VideoFrame> decode(ByteSpan payload);
};

enum class MouseKind : uint8_t { move = 0, down = 1, up = 2, drag = 3 };

// Modifier flags travel in the platform's event-flag layout (ModifierFlag), only their
// device-independent byte.

// One viewer input event of the input message.
struct InputEvent {
  // x and y normalised to the viewer's desktop: 0 to 1 for move and down, -64 to 64 beyond
  // its edges for up and drag.
  struct Mouse {
    MouseKind kind = MouseKind::move;
    uint8_t button = 0;
    double x = 0, y = 0, dx = 0, dy = 0;
    uint8_t clicks = 0;
    uint64_t flags = 0;
    bool operator==(const Mouse&) const = default;
  };
  struct Scroll {
    double x = 0, y = 0, dx = 0, dy = 0;
    bool precise = false;
    uint8_t phase = 0;
    uint8_t momentum = 0;
    uint64_t flags = 0;
    bool operator==(const Scroll&) const = default;
  };
  struct Key {
    bool down = false;
    uint16_t keyCode = 0;
    uint64_t flags = 0;
    bool isRepeat = false;
    bool operator==(const Key&) const = default;
  };
  struct FlagsChanged {
    uint16_t keyCode = 0;
    uint64_t flags = 0;
    bool operator==(const FlagsChanged&) const = default;
  };

  std::variant<Mouse, Scroll, Key, FlagsChanged> event;

  InputEvent(Mouse e) : event(e) {}
  InputEvent(Scroll e) : event(e) {}
  InputEvent(Key e) : event(e) {}
  InputEvent(FlagsChanged e) : event(e) {}

  bool operator==(const InputEvent&) const = default;

  bool isMove() const;
  // One line for the input trace.
  std::string traceText() const;

  // 44 bytes for mouse and scroll, 13 for key, 11 for a modifier change.
  Bytes encoded() const;
  static std::optional<InputEvent> decode(ByteSpan payload);
};

// One cursor image of the cursor message: hot spot and size in points, and a PNG.
struct CursorShape {
  double hotX = 0, hotY = 0, pointsWide = 0, pointsHigh = 0;
  Bytes png;

  bool operator==(const CursorShape&) const = default;

  Bytes encoded() const;
  static std::optional<CursorShape> decode(ByteSpan payload);
};

// The symbols of the set modifier flags (control, option, shift, command, function, caps
// lock, in that order), or "-" when none of them is set.
std::string vxFlagsText(uint64_t flags);

}  // namespace vx
