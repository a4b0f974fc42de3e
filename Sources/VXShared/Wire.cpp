#include "VXShared/Wire.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

namespace vx {

const std::array<Msg, 35> allMsgKinds = {
    Msg::hello,           Msg::helloAck,          Msg::video,           Msg::input,
    Msg::ping,            Msg::pong,              Msg::cursor,          Msg::keyframeRequest,
    Msg::resetInput,      Msg::error,             Msg::bye,             Msg::disconnect,
    Msg::visibility,      Msg::spaces,            Msg::switchSpace,     Msg::locked,
    Msg::unlock,          Msg::openSettings,      Msg::addSpace,        Msg::shareSpace,
    Msg::removeSpace,     Msg::barQuery,          Msg::barDisplay,      Msg::rate,
    Msg::lockPolicy,      Msg::forgetRequest,     Msg::forgetChallenge, Msg::forgetProof,
    Msg::forgetAck,       Msg::clipboardInterest, Msg::clipboardGrant,  Msg::clipboardToHost,
    Msg::clipboardToViewer, Msg::disconnectRequested, Msg::lockNow,
};

namespace {

struct Rule {
  std::string_view name;
  ConnectionSide sender;
  uint64_t min;
  uint64_t max;
  bool desktop;
};

Rule rule(Msg kind) {
  constexpr auto V = ConnectionSide::viewer;
  constexpr auto H = ConnectionSide::host;
  switch (kind) {
    case Msg::hello: return {"hello", V, 2, 4096, false};
    case Msg::helloAck: return {"helloAck", H, 2, 4096, false};
    case Msg::video: return {"video", H, 27, 16777216, false};
    case Msg::input: return {"input", V, 11, 44, true};  // only 11, 13, 44: see accepts
    case Msg::ping: return {"ping", V, 8, 8, true};
    case Msg::pong: return {"pong", H, 16, 16, false};
    case Msg::cursor: return {"cursor", H, 56, 1048576, false};
    case Msg::keyframeRequest: return {"keyframeRequest", V, 0, 0, true};
    case Msg::resetInput: return {"resetInput", V, 0, 0, true};
    case Msg::error: return {"error", H, 1, 1024, false};
    case Msg::bye: return {"bye", H, 0, 0, false};
    case Msg::disconnect: return {"disconnect", V, 0, 0, true};
    case Msg::visibility: return {"visibility", V, 1, 1, true};
    case Msg::spaces: return {"spaces", H, 2, 4096, false};
    case Msg::switchSpace: return {"switchSpace", V, 1, 1, true};
    case Msg::locked: return {"locked", H, 1, 1, false};
    case Msg::unlock: return {"unlock", V, 1, 1024, true};
    case Msg::openSettings: return {"openSettings", V, 1, 32, true};
    case Msg::addSpace: return {"addSpace", V, 0, 0, true};
    case Msg::shareSpace: return {"shareSpace", V, 2, 2, true};
    case Msg::removeSpace: return {"removeSpace", V, 1, 1, true};
    case Msg::barQuery: return {"barQuery", V, 0, 0, true};
    case Msg::barDisplay: return {"barDisplay", H, 0, 65536, false};
    case Msg::rate: return {"rate", V, 4, 4, true};
    case Msg::lockPolicy: return {"lockPolicy", V, 1, 1, true};
    case Msg::forgetRequest: return {"forgetRequest", V, 0, 0, false};
    case Msg::forgetChallenge: return {"forgetChallenge", H, 32, 32, false};
    case Msg::forgetProof: return {"forgetProof", V, 32, 32, false};
    case Msg::forgetAck: return {"forgetAck", H, 0, 0, false};
    case Msg::clipboardInterest: return {"clipboardInterest", V, 1, 1, true};
    case Msg::clipboardGrant: return {"clipboardGrant", H, 1, 1, false};
    case Msg::clipboardToHost: return {"clipboardToHost", V, 3, 8388610, true};
    case Msg::clipboardToViewer: return {"clipboardToViewer", H, 3, 8388610, false};
    case Msg::disconnectRequested: return {"disconnectRequested", H, 0, 0, false};
    case Msg::lockNow: return {"lockNow", V, 0, 0, true};
  }
  return {"unknown", H, 1, 0, false};
}

}  // namespace

std::optional<Msg> msgFromRawValue(uint8_t raw) {
  if (raw < 1 || raw > 35) return std::nullopt;
  return static_cast<Msg>(raw);
}

std::string_view msgName(Msg kind) { return rule(kind).name; }

bool accepts(Msg kind, int64_t length, ConnectionSide from) {
  Rule r = rule(kind);
  if (r.sender != from) return false;
  if (length < 0) return false;
  auto n = static_cast<uint64_t>(length);
  if (kind == Msg::input) return n == 11 || n == 13 || n == 44;
  return r.min <= n && n <= r.max;
}

bool allows(HostMessagePhase phase, Msg kind) {
  switch (phase) {
    case HostMessagePhase::waiting: return kind == Msg::hello || kind == Msg::forgetRequest;
    case HostMessagePhase::desktop: return rule(kind).desktop;
    case HostMessagePhase::revoking: return kind == Msg::forgetProof;
    case HostMessagePhase::finished: return false;
  }
  return false;
}

void ByteWriter::f64(double v) { u64(std::bit_cast<uint64_t>(v)); }

double ByteReader::f64() { return std::bit_cast<double>(u64()); }

Bytes ByteReader::bytes(size_t count) {
  if (remaining() < count) {
    failed = true;
    return {};
  }
  Bytes out(data.begin() + static_cast<std::ptrdiff_t>(offset),
            data.begin() + static_cast<std::ptrdiff_t>(offset + count));
  offset += count;
  return out;
}

// Video frames

namespace {

constexpr uint64_t maxEncodedNs = 0x1FFFFFFFFFFFFFFE;
constexpr size_t maxUnits = 4096;

// Copies the payload, which must be 1 to 4096 units, each a 4-byte length of at least 2 and
// that many bytes. The lengths are walked a block behind the copy, in memory that the copy
// has just brought into the cache: a walk of its own over many small units of a large
// frame would wait on memory for each length.
bool copyUnits(ByteSpan units, Bytes& out) {
  constexpr size_t block = 64 * 1024;
  out.reserve(units.size());
  ByteReader r(units);
  size_t count = 0;
  for (size_t copied = 0; copied < units.size();) {
    size_t end = std::min(units.size(), copied + block);
    out.insert(out.end(), units.begin() + static_cast<std::ptrdiff_t>(copied),
               units.begin() + static_cast<std::ptrdiff_t>(end));
    copied = end;
    while (r.offset < copied) {
      uint32_t length = r.u32();
      if (r.failed || length < 2 || length > r.remaining() || ++count > maxUnits) return false;
      r.offset += length;
    }
  }
  return count > 0;
}

}  // namespace

Bytes VideoFrame::encoded() const {
  size_t size = 22 + payload.size();
  for (const auto& set : parameterSets) size += 2 + set.size();
  ByteWriter w(size);
  w.u8(static_cast<uint8_t>((isKey ? 1 : 0) | (isRefine ? 2 : 0)));
  w.u32(frameNo);
  w.u64(captureNs);
  w.u64(encodedNs);
  w.u8(static_cast<uint8_t>(parameterSets.size()));
  for (const auto& set : parameterSets) {
    w.u16(static_cast<uint16_t>(set.size()));
    w.bytes(set);
  }
  w.bytes(payload);
  return std::move(w.data);
}

std::optional<VideoFrame> VideoFrame::decode(ByteSpan bytes) {
  ByteReader r(bytes);
  VideoFrame f;
  uint8_t flags = r.u8();
  f.frameNo = r.u32();
  f.captureNs = r.u64();
  f.encodedNs = r.u64();
  uint8_t sets = r.u8();
  if (r.failed || flags > 3) return std::nullopt;
  f.isKey = (flags & 1) != 0;
  f.isRefine = (flags & 2) != 0;
  if (f.encodedNs < f.captureNs || f.encodedNs > maxEncodedNs) return std::nullopt;
  if (f.isKey ? (sets < 3 || sets > 8) : sets != 0) return std::nullopt;
  f.parameterSets.reserve(sets);
  for (uint8_t i = 0; i < sets; ++i) {
    uint16_t length = r.u16();
    if (r.failed || length < 2) return std::nullopt;
    f.parameterSets.push_back(r.bytes(length));
    if (r.failed) return std::nullopt;
  }
  if (!copyUnits(bytes.subspan(r.offset), f.payload)) return std::nullopt;
  return f;
}

// Input events

namespace {

enum InputType : uint8_t { mouseType = 1, scrollType = 2, keyType = 3, flagsChangedType = 4 };

// Each test is written so that a NaN fails it.
bool within(double v, double low, double high) { return v >= low && v <= high; }
bool magnitudeAtMost(double v, double limit) { return std::fabs(v) <= limit; }
bool onlyDeviceIndependent(uint64_t flags) { return (flags & ~ModifierFlag::deviceIndependent) == 0; }

std::optional<InputEvent> decodeMouse(ByteReader& r) {
  InputEvent::Mouse m;
  uint8_t kind = r.u8();
  if (r.failed || kind > 3) return std::nullopt;
  m.kind = static_cast<MouseKind>(kind);
  m.button = r.u8();
  m.x = r.f64();
  m.y = r.f64();
  m.dx = r.f64();
  m.dy = r.f64();
  m.clicks = r.u8();
  m.flags = r.u64();
  if (r.failed || r.remaining() != 0 || !onlyDeviceIndependent(m.flags)) return std::nullopt;
  // A button goes down on the desktop; a drag or release may end beyond its edges.
  bool onDesktop = m.kind == MouseKind::move || m.kind == MouseKind::down;
  double low = onDesktop ? 0 : -64;
  double high = onDesktop ? 1 : 64;
  if (!within(m.x, low, high) || !within(m.y, low, high)) return std::nullopt;
  if (!magnitudeAtMost(m.dx, 65536) || !magnitudeAtMost(m.dy, 65536)) return std::nullopt;
  if (m.button > 31 || m.clicks > 32) return std::nullopt;
  return InputEvent(m);
}

std::optional<InputEvent> decodeScroll(ByteReader& r) {
  InputEvent::Scroll s;
  s.x = r.f64();
  s.y = r.f64();
  s.dx = r.f64();
  s.dy = r.f64();
  uint8_t precise = r.u8();
  s.phase = r.u8();
  s.momentum = r.u8();
  s.flags = r.u64();
  if (r.failed || r.remaining() != 0 || !onlyDeviceIndependent(s.flags)) return std::nullopt;
  if (!magnitudeAtMost(s.x, 64) || !magnitudeAtMost(s.y, 64)) return std::nullopt;
  if (!magnitudeAtMost(s.dx, 65536) || !magnitudeAtMost(s.dy, 65536)) return std::nullopt;
  if (precise > 1 || s.momentum > 3) return std::nullopt;
  switch (s.phase) {
    case 0: case 1: case 2: case 4: case 8: case 128: break;
    default: return std::nullopt;
  }
  s.precise = precise == 1;
  return InputEvent(s);
}

std::optional<InputEvent> decodeKey(ByteReader& r) {
  InputEvent::Key k;
  uint8_t down = r.u8();
  k.keyCode = r.u16();
  k.flags = r.u64();
  uint8_t repeat = r.u8();
  if (r.failed || r.remaining() != 0 || !onlyDeviceIndependent(k.flags)) return std::nullopt;
  if (down > 1 || repeat > 1) return std::nullopt;
  if (k.keyCode >= 128 && k.keyCode != KeyCode::missionControl) return std::nullopt;
  k.down = down == 1;
  k.isRepeat = repeat == 1;
  return InputEvent(k);
}

std::optional<InputEvent> decodeFlagsChanged(ByteReader& r) {
  InputEvent::FlagsChanged c;
  c.keyCode = r.u16();
  c.flags = r.u64();
  if (r.failed || r.remaining() != 0 || !onlyDeviceIndependent(c.flags)) return std::nullopt;
  if (c.keyCode < KeyCode::rightCommand || c.keyCode > KeyCode::function) return std::nullopt;
  return InputEvent(c);
}

std::string_view kindName(MouseKind kind) {
  switch (kind) {
    case MouseKind::move: return "move";
    case MouseKind::down: return "down";
    case MouseKind::up: return "up";
    case MouseKind::drag: return "drag";
  }
  return "?";
}

template <class... Args>
std::string formatted(const char* format, Args... args) {
  char line[256];
  int n = std::snprintf(line, sizeof line, format, args...);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof line) return std::string(line, static_cast<size_t>(n));
  std::string longer(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(longer.data(), longer.size(), format, args...);
  longer.resize(static_cast<size_t>(n));
  return longer;
}

}  // namespace

bool InputEvent::isMove() const {
  const auto* m = std::get_if<Mouse>(&event);
  return m && m->kind == MouseKind::move;
}

std::string InputEvent::traceText() const {
  if (const auto* m = std::get_if<Mouse>(&event))
    return formatted("pointer %s b%d (%.3f, %.3f) clicks %d modifiers %s", std::string(kindName(m->kind)).c_str(),
                     int{m->button}, m->x, m->y, int{m->clicks}, vxFlagsText(m->flags).c_str());
  if (const auto* s = std::get_if<Scroll>(&event))
    return formatted("scroll (%.1f, %.1f) modifiers %s", s->dx, s->dy, vxFlagsText(s->flags).c_str());
  if (const auto* k = std::get_if<Key>(&event))
    return "key " + std::to_string(k->keyCode) + (k->down ? " down" : " up") + (k->isRepeat ? " (repeat)" : "") +
           " modifiers " + vxFlagsText(k->flags);
  const auto& c = std::get<FlagsChanged>(event);
  return "modifier " + std::to_string(c.keyCode) + " \u2192 flags " + vxFlagsText(c.flags);
}

Bytes InputEvent::encoded() const {
  ByteWriter w(44);
  if (const auto* m = std::get_if<Mouse>(&event)) {
    w.u8(mouseType);
    w.u8(static_cast<uint8_t>(m->kind));
    w.u8(m->button);
    w.f64(m->x);
    w.f64(m->y);
    w.f64(m->dx);
    w.f64(m->dy);
    w.u8(m->clicks);
    w.u64(m->flags);
  } else if (const auto* s = std::get_if<Scroll>(&event)) {
    w.u8(scrollType);
    w.f64(s->x);
    w.f64(s->y);
    w.f64(s->dx);
    w.f64(s->dy);
    w.u8(s->precise ? 1 : 0);
    w.u8(s->phase);
    w.u8(s->momentum);
    w.u64(s->flags);
  } else if (const auto* k = std::get_if<Key>(&event)) {
    w.u8(keyType);
    w.u8(k->down ? 1 : 0);
    w.u16(k->keyCode);
    w.u64(k->flags);
    w.u8(k->isRepeat ? 1 : 0);
  } else {
    const auto& c = std::get<FlagsChanged>(event);
    w.u8(flagsChangedType);
    w.u16(c.keyCode);
    w.u64(c.flags);
  }
  return std::move(w.data);
}

std::optional<InputEvent> InputEvent::decode(ByteSpan payload) {
  ByteReader r(payload);
  uint8_t type = r.u8();
  if (r.failed) return std::nullopt;
  switch (type) {
    case mouseType: return decodeMouse(r);
    case scrollType: return decodeScroll(r);
    case keyType: return decodeKey(r);
    case flagsChangedType: return decodeFlagsChanged(r);
    default: return std::nullopt;
  }
}

// Cursor shapes

namespace {

// The PNG signature and the start of an image-header chunk of 13 bytes.
constexpr uint8_t pngStart[16] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                                  0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52};

}  // namespace

Bytes CursorShape::encoded() const {
  ByteWriter w(32 + png.size());
  w.f64(hotX);
  w.f64(hotY);
  w.f64(pointsWide);
  w.f64(pointsHigh);
  w.bytes(png);
  return std::move(w.data);
}

std::optional<CursorShape> CursorShape::decode(ByteSpan payload) {
  ByteReader r(payload);
  CursorShape c;
  c.hotX = r.f64();
  c.hotY = r.f64();
  c.pointsWide = r.f64();
  c.pointsHigh = r.f64();
  if (r.failed) return std::nullopt;
  if (!within(c.pointsWide, 1, 512) || !within(c.pointsHigh, 1, 512)) return std::nullopt;
  if (!within(c.hotX, 0, c.pointsWide) || !within(c.hotY, 0, c.pointsHigh)) return std::nullopt;
  ByteSpan image = payload.subspan(r.offset);
  if (image.size() < 24 || !std::equal(std::begin(pngStart), std::end(pngStart), image.begin())) return std::nullopt;
  ByteReader size(image.subspan(16, 8));
  uint32_t width = size.u32();
  uint32_t height = size.u32();
  if (width < 1 || width > 1024 || height < 1 || height > 1024) return std::nullopt;
  c.png = r.rest();
  return c;
}

// Flags text

std::string vxFlagsText(uint64_t flags) {
  std::string text;
  if (flags & ModifierFlag::control) text += "\u2303";
  if (flags & ModifierFlag::option) text += "\u2325";
  if (flags & ModifierFlag::shift) text += "\u21E7";
  if (flags & ModifierFlag::command) text += "\u2318";
  if (flags & ModifierFlag::function) text += "fn";
  if (flags & ModifierFlag::capsLock) text += "caps";
  return text.empty() ? "-" : text;
}

}  // namespace vx
