// The session registry: pending connections, desktop slots, and the per-host machinery that
// runs only while sessions exist.
#include "vxhost/HostApp.hpp"

#include "Foundation/VXLog.hpp"

#include <algorithm>

namespace vx {

// A new session waits in `securing` until its handshake reports through `onSecured`, then in
// `pending` until `promote` gives it a desktop slot. With no accepted keys nobody could be let in,
// so the connection is cancelled at once.
void HostApp::accept(ConnectionRef connection) {
  vxLog("Incoming connection from " + connection->remoteEndpoint());
  if (acceptedKeys.empty() || pending.size() >= maxPending) {
    connection->cancel();
    return;
  }
  auto conn = FramedConnection::make(std::move(connection), DispatchQueue::main(), ConnectionSide::host, acceptedKeys);
  auto session = Session::make(std::move(conn), sessionHost());
  // The session is captured weakly because it holds the connection that holds this handler; a
  // strong reference would close a cycle and keep both alive.
  session->conn->onSecured = weakly(shared_from_this(), [weak = std::weak_ptr(session)](HostApp& app) {
    if (auto s = weak.lock()) app.secured(s);
  });
  // The list takes its strong reference before the start, so the weak one in the handler has an
  // owner while the handshake runs.
  securing.push_back(session);
  session->start();
}

void HostApp::secured(const SessionRef& session) {
  std::erase(securing, session);
  // Checked again because several handshakes can overlap: each passed the test in `accept`, but
  // others may have filled the list since.
  if (pending.size() >= maxPending) {
    session->conn->connection()->cancel();
    return;
  }
  pending.push_back(session);
}

// Compares the session itself, not just its desktop, so one that was replaced in its slot no
// longer counts. One with a closed connection fails too, even while the map still holds it.
bool HostApp::current(const SessionRef& session) const {
  auto it = sessions.find(session->desktop);
  return it != sessions.end() && it->second == session && !session->conn->isClosed();
}

void HostApp::promote(const SessionRef& session) {
  std::erase(pending, session);
  if (auto it = sessions.find(session->desktop); it != sessions.end()) {
    const SessionRef previous = it->second;
    // Taken out before the lock is scheduled, so that a search of the open sessions for the same
    // owner, as in `scheduleLock`, does not find the one that is leaving.
    sessions.erase(it);
    // A viewer back on its own slot (same owner) is no reason to lock.
    if (previous->lockOwner != session->lockOwner) seams.scheduleLock(previous);
    previous->replace();
  }
  // The owner is back, so a lock asked for by its other sessions is withdrawn along with any timer
  // already running.
  for (auto& [desktop, other] : sessions)
    if (other->lockOwner == session->lockOwner) other->lockAfter = false;
  if (lockTimers->cancel(session->lockOwner)) vxLog("Lock cancelled: peer reconnected");
  sessions[session->desktop] = session;
  updateClipboard();
  // A viewer that returns before the delayed release has run keeps the desktop: the work set up by
  // `sessionEnded` is cancelled.
  if (auto it = slots.releaseWork.find(static_cast<int>(session->desktop)); it != slots.releaseWork.end()) {
    if (it->second) it->second->cancel();
    slots.releaseWork.erase(it);
  }
}

void HostApp::sessionStarted(const SessionRef& session) {
  DispatchQueue::main()->async(weakly(shared_from_this(), [session](HostApp& app) {
    app.reportStatus();
    // This runs a turn later on the main queue, and the session may have been closed or replaced
    // by then.
    if (!app.current(session)) return;
    app.disconnectHold->start(weakly(app.shared_from_this(), [](HostApp& a) { a.requestKeyboardDisconnect(); }));
    if (!app.disconnectMonitor)
      app.disconnectMonitor = app.environment.services.keyMonitor->addKeyDownMonitor(
          weakly(app.shared_from_this(), [](HostApp& a, const KeyDownEvent& e) { a.keyDown(e); }));
    app.cursor->sessionStarted(app.options.source == "screen",
                               [&](const Bytes& shape) { session->conn->send(Msg::cursor, shape); });
    app.seams.broadcastSpaces(true);
  }));
}

void HostApp::sessionEnded(const SessionRef& session) {
  std::erase(pending, session);
  std::erase(securing, session);
  auto it = sessions.find(session->desktop);
  // A session that never got a slot, or lost it in `promote`, stops here, so its end cannot
  // release the desktop under its successor.
  if (it == sessions.end() || it->second != session) return;
  sessions.erase(it);
  updateClipboard();
  reportStatus();

  const int64_t desktop = session->desktop;
  auto release = std::make_shared<WorkItem>(weakly(shared_from_this(), [desktop](HostApp& app) {
    app.slots.releaseWork.erase(static_cast<int>(desktop));
    app.seams.releaseDesktop(desktop);
  }));
  auto& work = slots.releaseWork[static_cast<int>(desktop)];
  if (work) work->cancel();
  work = release;
  seams.askTesseraToSave();
  DispatchQueue::main()->asyncAfter(session->endedByUser ? releaseAfterUserEnd : releaseAfterLoss, release);
  seams.scheduleLock(session);

  if (sessions.empty()) {
    disconnectHold->stop();
    if (disconnectMonitor) disconnectMonitor->remove();
    disconnectMonitor.reset();
    cursor->sessionsEnded();
  }
}

void HostApp::keyDown(const KeyDownEvent& event) {
  if (event.isRepeat) return;
  // The mask drops modifier bits that do not matter before the comparison, so they cannot spoil a
  // match.
  const bool hostKey = event.keyCode == disconnectKey && (event.modifierFlags & disconnectMask) == disconnectFlags;
  if (hostKey || DisconnectShortcut::matches(event.keyCode, event.modifierFlags)) requestKeyboardDisconnect();
}

void HostApp::requestKeyboardDisconnect() {
  std::vector<SessionRef> candidates;
  for (const auto& [desktop, session] : sessions)
    if (current(session)) candidates.push_back(session);
  // Focus narrows the choice only if some session has it. With A and B open and B focused, B is
  // asked; with neither focused, both stay and differing owners end the request.
  if (std::any_of(candidates.begin(), candidates.end(), [](const SessionRef& s) { return s->focused; }))
    std::erase_if(candidates, [](const SessionRef& s) { return !s->focused; });
  if (candidates.empty()) return;
  const std::string& owner = candidates.front()->lockOwner;
  // Between owners the host cannot tell whom the person at the keyboard means.
  if (!std::all_of(candidates.begin(), candidates.end(), [&](const SessionRef& s) { return s->lockOwner == owner; }))
    return;
  vxLog("Host: requesting viewer disconnect from keyboard");
  candidates.front()->conn->send(Msg::disconnectRequested, {});
}

}  // namespace vx
