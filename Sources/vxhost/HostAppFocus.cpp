/*
 * Decides which session has the input focus, elects from it the owner of the shared clipboard, and
 * ties both rules to the controller's real sessions. A change of focus and an explicit update both
 * end in updateClipboard, which acts only when the elected session differs from the present owner.
 * Facts are read afresh at each decision and not kept, so a changed fact takes effect only when
 * one of the methods is called again. makeFocusAndCursor has to run before the controller's
 * forwarding methods, because they use the objects it creates.
 */
#include "vxhost/HostAppFocus.hpp"

#include "Foundation/VXLog.hpp"
#include "vxhost/HostApp.hpp"

#include <algorithm>

namespace vx {

std::shared_ptr<HostFocus> HostFocus::make(std::shared_ptr<SharedClipboard> clipboard, Links links) {
  return std::make_shared<HostFocus>(std::move(clipboard), std::move(links));
}

HostFocus::HostFocus(std::shared_ptr<SharedClipboard> clipboard, Links links)
    : clipboard_(std::move(clipboard)), links_(std::move(links)) {}

// An expired focus locks to null, which never equals the non-null session, so the answer is then
// no. The clipboard's callbacks ask this again, not only the election.
bool HostFocus::canShare(const FocusParty& session) const {
  if (!session || inputFocus_.lock() != session) return false;
  const FocusFacts f = links_.facts(session);
  return f.current && f.focused && f.shown && f.wantsClipboard && !links_.screenLocked();
}

void HostFocus::updateClipboard() {
  FocusParty candidate = inputFocus_.lock();
  // A focused session that may not share counts as no candidate, but it keeps the focus. After a
  // screen lock the next update withdraws the clipboard, and an update after unlocking can grant
  // it again without a new focus event.
  if (candidate && !canShare(candidate)) candidate.reset();
  // Two nulls are equal too, so repeated calls neither restart the clipboard nor send a second
  // grant.
  if (candidate == clipboardOwner_) return;

  // The old sharing stops and the old owner is sent 0 before the new one is sent 1, so two
  // sessions are never told at once that they own the clipboard.
  clipboard_->stop();
  if (clipboardOwner_) links_.send(clipboardOwner_, Msg::clipboardGrant, Bytes{0});
  clipboardOwner_ = candidate;
  if (!clipboardOwner_) {
    vxLog("Clipboard: not shared");
    return;
  }
  const FocusFacts f = links_.facts(clipboardOwner_);
  vxLog("Clipboard: shared with " + f.clientName + " display " + std::to_string(f.desktop + 1));
  clipboard_->baseline();
  links_.send(clipboardOwner_, Msg::clipboardGrant, Bytes{1});
  // This object holds the clipboard, so a strong reference to it inside a kept callback would form
  // a cycle, and a strong owner could keep the session alive past its election.
  std::weak_ptr<HostFocus> weakSelf = shared_from_this();
  std::weak_ptr<void> weakOwner = clipboardOwner_;
  clipboard_->start(
      [weakSelf, weakOwner] {
        auto self = weakSelf.lock();
        auto owner = weakOwner.lock();
        // Asked at the moment of use, so a lost focus or a locked screen already counts before the
        // next updateClipboard.
        return self && owner && self->canShare(owner);
      },
      [weakSelf, weakOwner](const Bytes& packet) {
        auto self = weakSelf.lock();
        auto owner = weakOwner.lock();
        return self && owner && self->links_.sendClipboard(owner, packet);
      });
}

void HostFocus::setFocus(const FocusParty& session) {
  inputFocus_ = session;
  updateClipboard();
}

void HostFocus::clipboardFocus(const FocusParty& session, bool receivedInput) {
  if (!session) return;
  const FocusFacts f = links_.facts(session);
  const FocusParty focus = inputFocus_.lock();
  if (f.focused && f.shown) {
    if (focus != session) setFocus(session);
    return;
  }
  // Without input, only the holder of the focus can lose it here; a hidden or unfocused session
  // that never had it changes nothing.
  if (!receivedInput) {
    if (focus == session) setFocus(nullptr);
    return;
  }
  // The same viewer typing into another of its windows keeps the focus where it is.
  if (focus && focus != session) {
    const FocusFacts held = links_.facts(focus);
    if (held.lockOwner == f.lockOwner && held.current && held.focused && held.shown) return;
  }
  // Input from a session that is not both focused and shown clears the focus instead of taking it.
  // If A holds the focus and B, with another lock owner, sends input, nobody has the focus
  // afterwards and the clipboard is withdrawn.
  setFocus(nullptr);
}

void HostFocus::receiveClipboard(ByteSpan packet, const FocusParty& from) {
  if (!from || from != clipboardOwner_) return;
  std::weak_ptr<HostFocus> weakSelf = shared_from_this();
  std::weak_ptr<void> weakFrom = from;
  // Ownership was checked above, but the clipboard also gets a test it can repeat later, when the
  // sender may have gone or lost the right to share.
  clipboard_->receive(packet, [weakSelf, weakFrom] {
    auto self = weakSelf.lock();
    auto sender = weakFrom.lock();
    return self && sender && self->canShare(sender);
  });
}

void HostFocus::focusChanged() {
  const auto all = links_.sessions();
  std::vector<FocusFacts> facts;
  facts.reserve(all.size());
  // All facts are read before any throttle is set, since each interval depends on the whole set.
  // With four sessions shown and one focused, that one gets 0 and the others 66 ms; with two
  // shown, the other gets 33 ms. If none is focused, all run unthrottled.
  for (const auto& s : all) facts.push_back(links_.facts(s));
  const bool anyFocused = std::any_of(facts.begin(), facts.end(), [](const FocusFacts& f) { return f.focused; });
  const auto shown = std::count_if(facts.begin(), facts.end(), [](const FocusFacts& f) { return f.shown; });
  const Nanos interval = shown < 3 ? throttleFew : throttleMany;
  for (size_t i = 0; i < all.size(); ++i)
    links_.setThrottle(all[i], !anyFocused || facts[i].focused ? 0ns : interval);
}

// The controller's side: its sessions as the rules' parties.

namespace {

// The cast is unchecked and holds because the controller passes only its own sessions as parties.
// The links dereference the result, so a party given to them must not be null.
SessionRef sessionOf(const FocusParty& party) { return std::static_pointer_cast<Session>(party); }

}  // namespace

void HostApp::makeFocusAndCursor() {
  // The controller owns the focus and cursor objects that store these functions, so a strong
  // capture would keep it alive for good.
  std::weak_ptr<HostApp> weak = shared_from_this();
  HostFocus::Links links;
  links.sessions = [weak] {
    std::vector<FocusParty> out;
    if (auto app = weak.lock())
      for (const auto& [desktop, session] : app->sessions) out.push_back(session);
    return out;
  };
  links.facts = [weak](const FocusParty& party) {
    const SessionRef s = sessionOf(party);
    auto app = weak.lock();
    FocusFacts f;
    f.current = app && app->current(s);
    f.desktop = s->desktop;
    f.shown = s->shown;
    f.focused = s->focused;
    f.wantsClipboard = s->wantsClipboard;
    f.lockOwner = s->lockOwner;
    f.clientName = s->clientName;
    return f;
  };
  links.screenLocked = [weak] {
    auto app = weak.lock();
    // Without a controller this says unlocked, but `current` is then false as well, so canShare
    // still refuses.
    return app && app->screenIsLocked();
  };
  links.send = [](const FocusParty& party, Msg kind, const Bytes& payload) { sessionOf(party)->conn->send(kind, payload); };
  links.sendClipboard = [](const FocusParty& party, const Bytes& packet) {
    return sessionOf(party)->conn->sendClipboard(packet);
  };
  links.setThrottle = [weak](const FocusParty& party, Nanos interval) {
    if (auto app = weak.lock()) app->seams.setThrottle(sessionOf(party), interval);
  };
  focus = HostFocus::make(clipboard, std::move(links));

  cursor = CursorBroadcast::make(environment.services.systemCursor, environment.services.imageCoding,
                                 DispatchQueue::main(),
                                 {[weak] {
                                    auto app = weak.lock();
                                    return app && !app->sessions.empty();
                                  },
                                  [weak](const Bytes& shape) {
                                    if (auto app = weak.lock())
                                      for (const auto& [desktop, session] : app->sessions)
                                        session->conn->send(Msg::cursor, shape);
                                  }});
}

bool HostApp::canShare(const SessionRef& session) const { return focus->canShare(session); }

void HostApp::updateClipboard() { focus->updateClipboard(); }

void HostApp::clipboardFocus(const SessionRef& session, bool receivedInput) {
  focus->clipboardFocus(session, receivedInput);
}

void HostApp::receiveClipboard(ByteSpan packet, const SessionRef& from) { focus->receiveClipboard(packet, from); }

void HostApp::focusChanged() { focus->focusChanged(); }

void HostApp::cursorTick() { cursor->cursorTick(); }

}  // namespace vx
