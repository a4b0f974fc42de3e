// The viewer's messages: the admission phase, the forget exchange, and the desktop phase's
// replies and calls. Main queue; pipeline effects are posted to work, in order.
#include "Foundation/VXLog.hpp"
#include "VXShared/Pairing.hpp"
#include "VXShared/UTF8.hpp"
#include "vxhost/Session.hpp"

namespace vx {

namespace {

// Gives nothing for malformed UTF-8; otherwise copies the bytes, so the text can outlive the
// payload view.
std::optional<std::string> utf8Text(ByteSpan payload) {
  if (!isValidUTF8(payload)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(payload.data()), payload.size());
}

}  // namespace

// Gates run in order: the admission phase, a pending forget exchange, a closed connection, the
// hello, then ownership of the desktop slot. A kind the phase does not allow closes the connection
// before its payload is looked at.
void Session::handle(Msg kind, ByteSpan payload) {
  if (!allows(admission, kind)) return conn->close("Unexpected session message");
  if (!gotHello && conn->peerIdentity()) {
    if (kind == Msg::forgetRequest && !forgetNonce) return forgetExchange(kind, payload);
    // With a challenge outstanding, whatever comes next goes to the exchange, which closes on
    // anything but a valid proof; a hello cannot slip in between.
    if (forgetNonce) return forgetExchange(kind, payload);
  }
  if (conn->isClosed()) return;
  if (kind == Msg::hello) return acceptHello(payload);
  // An empty `current` operation answers false, so it closes the connection as a lost slot does.
  if (!gotHello || !hostCall(app.current, shared_from_this())) return conn->close("Session has not negotiated a desktop");
  dispatchDesktop(kind, payload);
}

// Runs twice per exchange, told apart by forgetNonce: the first call sends the challenge, the
// second checks the proof against it. The caller must have checked that peerIdentity is present,
// as it is dereferenced here.
void Session::forgetExchange(Msg kind, ByteSpan payload) {
  const std::string id = *conn->peerIdentity();
  if (!forgetNonce) {
    Bytes challenge = VXPairing::nonce();
    const Bytes second = VXPairing::nonce();
    challenge.insert(challenge.end(), second.begin(), second.end());
    admission = HostMessagePhase::revoking;
    forgetNonce = challenge;
    conn->send(Msg::forgetChallenge, challenge);
    return;
  }
  if (kind == Msg::forgetProof && hostCall(app.verifiesForget, id, ByteSpan(*forgetNonce), payload)) {
    admission = HostMessagePhase::finished;
    // Cleared only after the check, which reads the challenge through a view of these bytes.
    forgetNonce.reset();
    if (!hostCall(app.revokeAuthenticated, id, shared_from_this())) conn->close("Revocation failed");
    return;
  }
  conn->close("Invalid revocation proof");
}

void Session::dispatchDesktop(Msg kind, ByteSpan payload) {
  auto self = shared_from_this();
  // Lengths are the framed connection's to check; a short payload here only means nothing.
  const auto byteAt = [&](size_t i) -> std::optional<uint8_t> {
    if (payload.size() <= i) return std::nullopt;
    return payload[i];
  };
  switch (kind) {
    case Msg::input: {
      auto event = InputEvent::decode(payload);
      if (!event) return;
      hostCall(app.clipboardFocus, self, true);
      // The event is captured by value because the block runs later. Input and resetInput share
      // the serial queue, so a release comes after the input received before it.
      work->async([self, event = *event] {
        if (self->injector) self->injector->handle(event);
      });
      return;
    }
    case Msg::ping: {
      // The reply is the viewer's first 8 bytes unchanged, then the host clock in 8 more: 16 in
      // all.
      if (payload.size() < 8) return;
      ByteWriter w(16);
      w.bytes(payload.first(8));
      w.u64(Dispatch::nowNs());
      conn->send(Msg::pong, w.data);
      return;
    }
    case Msg::keyframeRequest:
      work->async([self] { self->wantKey = true; });
      return;
    case Msg::resetInput:
      work->async([self] {
        if (self->injector) self->injector->releaseAll();
      });
      return;
    case Msg::disconnect:
      // Set before the close, so that code run by the close already sees it.
      endedByUser = true;
      conn->close("user disconnected");
      return;
    case Msg::visibility: {
      auto v = byteAt(0);
      // 0 is hidden, 1 shown without focus, 2 shown and focused; 1 thus gives show true and
      // focused false.
      if (!v || *v > 2) return;
      const bool show = *v != 0;
      work->async([self, show] { self->setVisible(show); });
      // Both fields change before the calls below, which may read them.
      focused = *v == 2;
      shown = show;
      hostCall(app.clipboardFocus, self, false);
      hostCall(app.focusChanged);
      return;
    }
    case Msg::switchSpace:
      if (auto i = byteAt(0)) hostCall(app.switchSpace, int64_t(*i), self);
      return;
    case Msg::unlock: {
      // Straight from the record into wiped bytes: no plain copy of the password is made.
      if (payload.empty() || !isValidUTF8(payload)) return;
      hostCall(app.unlock, SecretBytes(payload), self);
      return;
    }
    case Msg::openSettings: {
      auto name = utf8Text(payload);
      if (!name || *name != "motion") return;
      vxLog(label() + ": client requested Settings pane \u201c" + *name + "\u201d");
      // The address is a constant; the viewer's text only selects it.
      if (app.services.workspace) app.services.workspace->openURL(reduceMotionPane);
      return;
    }
    case Msg::addSpace:
      hostCall(app.addSpace, label(), self);
      return;
    case Msg::shareSpace: {
      auto index = byteAt(0), flag = byteAt(1);
      if (!index || !flag || *flag > 1) return;
      hostCall(app.shareSpace, int64_t(*index), *flag == 1);
      return;
    }
    case Msg::removeSpace:
      if (auto i = byteAt(0)) hostCall(app.removeSpace, int64_t(*i), self);
      return;
    case Msg::barQuery:
      if (auto info = hostCall(app.barInfo)) conn->sendJSON(Msg::barDisplay, *info);
      else conn->send(Msg::barDisplay, {});
      return;
    case Msg::rate: {
      ByteReader r(payload);
      const uint32_t v = r.u32();
      // Both bounds are accepted: 500 is applied, 499 ignored.
      if (r.failed || v < minRateKbps || v > maxRateKbps) return;
      applyRate(v);
      return;
    }
    case Msg::lockPolicy: {
      auto v = byteAt(0);
      if (v && *v <= 1) lockIfLost = *v == 1;
      return;
    }
    case Msg::clipboardInterest: {
      auto v = byteAt(0);
      // Unlike most malformed messages here, this one ends the connection.
      if (!supportsClipboard || !v || *v > 2) return conn->close("Invalid clipboard interest");
      wantsClipboard = *v == 2;
      // An already focused viewer may send no further visibility message, so its focus is reported
      // now.
      if (wantsClipboard && focused) hostCall(app.clipboardFocus, self, false);
      hostCall(app.updateClipboard);
      return;
    }
    case Msg::clipboardToHost:
      hostCall(app.receiveClipboard, payload, self);
      return;
    case Msg::lockNow:
      lockAfter = true;
      vxLog(label() + ": client requested a screen lock on disconnect");
      return;
    default:
      return;
  }
}

}  // namespace vx
