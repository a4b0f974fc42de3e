// The lock policy: a Mac used from afar locks when its remote user leaves, as that user
// chose; the lock watcher tells every viewer the lock state; an unlock request types a
// viewer's password into the lock screen.
#include "vxhost/HostApp.hpp"

#include "Foundation/VXLog.hpp"
#include "vxhost/ScreenLock.hpp"

#include <algorithm>
#include <string_view>

namespace vx {

namespace {

constexpr Nanos lockScreenDecision = 1500ms;
constexpr Nanos unlockPollPause = 200ms;
constexpr int unlockPolls = 25;

}  // namespace

void HostApp::scheduleLock(const SessionRef& session) {
  const bool explicitLock = session->lockAfter;
  if (!explicitLock) {
    if (session->endedByUser || !session->lockIfLost) return;
    // The owner is still here on another desktop.
    if (std::any_of(sessions.begin(), sessions.end(),
                    [&](const auto& entry) { return entry.second->lockOwner == session->lockOwner; }))
      return;
  }
  const bool scheduled = lockTimers->schedule(
      session->lockOwner, explicitLock, weakly(shared_from_this(), [explicitLock](HostApp& app) {
        app.lockForAbsence(explicitLock ? "requested disconnect" : "connection lost");
      }));
  if (scheduled) vxLog(explicitLock ? "Lock scheduled after disconnect" : "Lock scheduled after connection loss");
}

void HostApp::lockForAbsence(const std::string& reason) {
  if (screenIsLocked()) return;
  const auto result = environment.services.sessionLock->lockScreenImmediate();
  vxLog("Lock request (" + reason + "): " + (result == 0 ? "requested" : "request failed"));
}

void HostApp::watchLock() {
  const bool locked = screenIsLocked();
  if (locked == wasLocked) return;
  wasLocked = locked;
  updateClipboard();
  if (sessions.empty()) return;
  vxLog(std::string("Lock state: ") + (locked ? "locked" : "unlocked") + " with " + std::to_string(sessions.size()) +
        " open sessions");
  if (!locked) {
    tellLock(LockNotice::unlocked);
    applyLayout();
    seams.broadcastSpaces(true);
    return;
  }
  std::map<int64_t, int64_t> captured;
  for (const auto& [desktop, session] : sessions) captured[desktop] = seams.totalCaptured(*session);
  DispatchQueue::main()->asyncAfter(lockScreenDecision, weakly(shared_from_this(), [captured](HostApp& app) {
    // Unlocked meanwhile: the next tick tells.
    if (!app.screenIsLocked()) return;
    // Frames that kept coming on the main desktop after the lock show the lock screen.
    const bool streaming = std::any_of(app.sessions.begin(), app.sessions.end(), [&](const auto& entry) {
      auto before = captured.find(entry.first);
      return entry.second->isMain &&
             app.seams.totalCaptured(*entry.second) > (before == captured.end() ? 0 : before->second);
    });
    if (streaming) {
      vxLog("Lock: remote capture active, streaming lock screen");
      app.tellLock(LockNotice::lockStreamed);
    } else {
      vxLog("Lock: no frames, requesting password in the viewer");
      app.tellLock(LockNotice::locked);
    }
  }));
}

void HostApp::tellLock(LockNotice notice) {
  // Copied: a send may end a session under us.
  for (const auto& [desktop, session] : std::map(sessions)) seams.tellSession(session, notice);
}

void HostApp::unlock(SecretBytes password, const SessionRef& session) {
  if (!screenIsLocked()) return tellLock(LockNotice::unlocked);
  // One typing run at a time; a second request is dropped.
  if (unlocking) return;
  unlocking = true;
  vxLog("Unlock requested. Typing into the lock screen");

  std::weak_ptr<HostApp> weak = shared_from_this();
  std::weak_ptr<Session> requester = session;
  const bool wantsStatus = session->wantsPasswordEntryStatus;
  auto secret = std::make_shared<SecretBytes>(std::move(password));
  DispatchQueue::global(QoS::userInitiated)
      ->async([weak, requester, wantsStatus, secret = std::move(secret),
               sessionLock = environment.services.sessionLock]() mutable {
        // Asked on the main queue before every key: the requester still holds its slot.
        auto authorized = [weak, requester] {
          auto app = weak.lock();
          auto s = requester.lock();
          return app && s && app->current(s);
        };
        ScreenLock::type(std::string_view(reinterpret_cast<const char*>(secret->data()), secret->size()), authorized);
        secret.reset();  // wiped: nothing keeps the password after its run

        if (wantsStatus)
          DispatchQueue::main()->async([weak, requester] {
            auto app = weak.lock();
            auto s = requester.lock();
            if (app && s && app->current(s)) app->seams.tellSession(s, LockNotice::passwordTyped);
          });
        bool locked = true;
        for (int poll = 0; poll < unlockPolls && locked; ++poll) {
          Dispatch::sleepFor(unlockPollPause);
          locked = ScreenLock::isLocked(sessionLock->currentSessionDictionary());
        }
        DispatchQueue::main()->async([weak, locked] {
          auto app = weak.lock();
          if (!app) return;
          app->unlocking = false;
          if (!locked) {
            // The watcher's next tick tells everyone and puts the layout back.
            vxLog("Unlock: Mac unlocked");
            return;
          }
          vxLog("Unlock: still locked (password rejected or input unavailable)");
          app->tellLock(LockNotice::unlockFailed);
        });
      });
}

}  // namespace vx
