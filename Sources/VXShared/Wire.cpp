#include "Wire.hpp"

#include <bit>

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

enum class Sender { viewer, host };

struct Rule {
  std::string_view name;
  Sender sender;
  uint64_t min;
  uint64_t max;
  bool desktop;
};

Rule rule(Msg kind) {
  constexpr auto V = Sender::viewer;
  constexpr auto H = Sender::host;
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

bool accepts(Msg kind, int64_t length, bool fromHost) {
  Rule r = rule(kind);
  if ((r.sender == Sender::host) != fromHost) return false;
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

}  // namespace vx
