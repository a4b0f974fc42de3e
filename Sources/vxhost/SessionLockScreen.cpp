// The negotiation's detour while the Mac is locked: tell the viewer, wait for the unlock,
// then go on with the desktop. Main queue, except the pipeline's teardown on work.
#include "Foundation/VXLog.hpp"
#include "vxhost/ScreenLock.hpp"
#include "vxhost/Session.hpp"

namespace vx {

namespace {

// The one-byte notices of `locked`.
constexpr uint8_t noticeUnlocked = 0, noticeLocked = 1, noticeStreaming = 3;

}  // namespace

void Session::lockedStart(const std::shared_ptr<Plan>& plan, std::function<void()> resume) {
  const bool forMain = plan->hello.isMain ? *plan->hello.isMain : desktop == 0;
  const bool streamed = forMain && startLockScreen(plan->streamWide, plan->streamHigh, plan->fps);
  vxLog(label() + ": Mac is locked. " + (streamed ? "streaming the lock screen" : "notifying the client") +
        ". Waiting for unlock");
  const uint8_t notice = streamed ? noticeStreaming : noticeLocked;
  conn->send(Msg::locked, ByteSpan(&notice, 1));
  waitForUnlock(streamed, std::move(resume));
}

bool Session::startLockScreen(int64_t, int64_t, int64_t) {
  // The lock screen's own stream (main display, letterboxed, its own encoder and injector)
  // starts here; until it does, the viewer is told and waits.
  return false;
}

void Session::waitForUnlock(bool streamed, std::function<void()> resume) {
  const bool locked =
      app.services.sessionLock && ScreenLock::isLocked(app.services.sessionLock->currentSessionDictionary());
  if (!stillCurrent()) return;
  if (locked) {
    DispatchQueue::main()->asyncAfter(unlockPoll, weakly(shared_from_this(), [streamed, resume](Session& s) {
      s.waitForUnlock(streamed, resume);
    }));
    return;
  }
  vxLog(label() + ": screen unlocked, resuming connection");
  auto then = weakly(shared_from_this(), [resume](Session& s) {
    const uint8_t notice = noticeUnlocked;
    s.conn->send(Msg::locked, ByteSpan(&notice, 1));
    DispatchQueue::main()->asyncAfter(unlockPause, weakly(s.shared_from_this(), [resume](Session&) { resume(); }));
  });
  if (streamed) return stopStreaming(then);
  then();
}

void Session::stopStreaming(std::function<void()> then) {
  work->async([self = shared_from_this(), then = std::move(then)] {
    if (self->idleTimer) self->idleTimer->cancel();
    self->idleTimer.reset();
    if (self->source) self->source->stop();
    self->source.reset();
    self->encoder.reset();
    self->lastBuffer.reset();
    if (self->injector) self->injector->releaseAll();
    self->injector.reset();
    self->wantKey = true;
    self->dirty = false;
    DispatchQueue::main()->async(then);
  });
}

}  // namespace vx
