#include "vxhost/Session.hpp"

#include "Foundation/VXLog.hpp"

namespace vx {

std::shared_ptr<Session> Session::make(std::shared_ptr<FramedConnection> conn, SessionHost app) {
  return std::make_shared<Session>(std::move(conn), std::move(app));
}

Session::Session(std::shared_ptr<FramedConnection> c, SessionHost a) : conn(std::move(c)), app(std::move(a)) {}

std::string Session::label() const { return "session[" + std::to_string(desktop + 1) + "]"; }

void Session::start() {
  auto self = shared_from_this();
  conn->onMessage = weakly(self, [](Session& s, Msg kind, ByteSpan payload) { s.handle(kind, payload); });
  conn->onClosed = weakly(self, [](Session& s, const std::string& reason) { s.finish(reason); });
  conn->start();
  DispatchQueue::main()->asyncAfter(helloTimeout, weakly(self, [](Session& s) {
    if (!s.gotHello) s.conn->close("Hello timed out");
  }));
}

void Session::handle(Msg kind, ByteSpan payload) {
  if (!allows(admission, kind)) return conn->close("Unexpected session message");
  switch (kind) {
    case Msg::hello: return acceptHello(payload);
    case Msg::disconnect:
      endedByUser = true;
      return conn->close("user disconnected");
    default:
      // The forget exchange and the desktop phase's messages belong to the full session.
      return;
  }
}

void Session::acceptHello(ByteSpan payload) {
  auto hello = Hello::decode(payload);
  if (!hello || !hello->valid()) return conn->close("Invalid Hello");
  const auto& identity = conn->peerIdentity();
  if (!hello->lockOwner || !hello->lockClientID || !identity || *hello->lockClientID != *identity ||
      !app.acceptsOwner(*hello->lockOwner, *hello->lockClientID))
    return conn->close("Invalid Hello");

  wantsPasswordEntryStatus = hello->wantsPasswordEntryStatus.value_or(false);
  supportsClipboard = hello->clipboardVersion == 1;
  desktop = hello->desktop.value_or(0);
  if (hello->originX && hello->originY) placement = std::pair(*hello->originX, *hello->originY);
  isMain = hello->isMain.value_or(false);
  clientName = hello->client;
  lockOwner = *hello->lockOwner;
  gotHello = true;
  admission = HostMessagePhase::desktop;

  auto self = shared_from_this();
  app.promote(self);
  app.reportStatus();
  lockIfLost = hello->lockIfLost.value_or(false);
  DispatchQueue::main()->async(weakly(self, [hello = *hello](Session& s) { s.begin(hello); }));
}

void Session::begin(const Hello&) {
  auto self = shared_from_this();
  if (!app.current(self) || conn->isClosed()) return;
  // Until the display, encoder and capture take their places here, the desktop stream
  // counts as started once the hello holds its slot, so that the controller's per-host
  // machinery runs for it.
  app.sessionStarted(self);
}

void Session::replace() {
  conn->send(Msg::bye, {});
  DispatchQueue::global(QoS::defaultQoS)->asyncAfter(closeDelay, [conn = conn] { conn->close("another client connected"); });
}

void Session::finish(const std::string& reason) {
  app.sessionEnded(shared_from_this());
  vxLog(label() + ": session ended (" + reason + ")");
}

}  // namespace vx
