// The controller's side of the desktops offered to viewers: the one `Spaces` it owns, fed
// with the registry's sessions, the slots' displays and the lock state.
#include "vxhost/HostApp.hpp"

#include "vxhost/ScreenLock.hpp"

namespace vx {

void HostApp::makeSpaces() {
  std::weak_ptr<HostApp> weak = shared_from_this();
  SpacesHooks hooks;
  hooks.hasSessions = [weak] {
    auto app = weak.lock();
    return app && !app->sessions.empty();
  };
  hooks.sendToEverySession = [weak](const SpacesState& state) {
    if (auto app = weak.lock())
      for (const auto& [desktop, session] : app->sessions) session->conn->sendJSON(Msg::spaces, state);
  };
  hooks.releaseAllInput = [weak] {
    auto app = weak.lock();
    if (!app) return;
    // The injector lives on its session's work queue, as every other release does.
    for (const auto& entry : app->sessions)
      entry.second->work->async([session = entry.second] {
        if (session->injector) session->injector->releaseAll();
      });
  };
  hooks.desktopDisplays = [weak] {
    std::vector<std::pair<int64_t, DisplayID>> out;
    if (auto app = weak.lock())
      for (const auto& [desktop, display] : app->slots.displays)
        if (display) out.emplace_back(desktop, display->displayID());
    return out;
  };
  hooks.isLocked = [weak] {
    auto app = weak.lock();
    return app && app->screenIsLocked();
  };
  spaces = Spaces::make(environment.services, DispatchQueue::main(), std::move(hooks));

  // Each session's request acts only while that session still holds its slot.
  const auto requester = [weak](const SessionRef& session) -> SpacesRequester {
    std::weak_ptr<Session> weakSession = session;
    return [weak, weakSession] {
      auto app = weak.lock();
      auto s = weakSession.lock();
      return app && s && app->current(s);
    };
  };
  seams.broadcastSpaces = [this](bool force) { spaces->broadcastSpaces(force); };
  seams.addSpace = [this, requester](const std::string& from, const SessionRef& session) {
    spaces->addSpace(from, requester(session));
  };
  seams.removeSpace = [this, requester](int64_t index, const SessionRef& session) {
    spaces->removeSpace(index, requester(session));
  };
  seams.shareSpace = [this](int64_t index, bool shared) { spaces->shareSpace(index, shared); };
  seams.switchSpace = [this, requester](int64_t index, const SessionRef& session) {
    spaces->switchSpace(index, requester(session));
  };
  seams.barInfo = [this] { return spaces->barInfo(); };
}

}  // namespace vx
