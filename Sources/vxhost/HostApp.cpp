// Start-up, the link to the menu app, the status report and the termination path.
#include "vxhost/HostApp.hpp"

#include "Foundation/VXLog.hpp"
#include "VXShared/MainQueueWatchdog.hpp"
#include "VXShared/RecoveryNetwork.hpp"
#include "VXShared/Store.hpp"
#include "vxhost/ScreenLock.hpp"

#include <signal.h>

namespace vx {

// Made in two steps because shared_from_this and weak_from_this do not work until a shared_ptr
// owns the object, which is not yet so inside the constructor.
std::shared_ptr<HostApp> HostApp::make(HostEnvironment environment) {
  auto app = std::make_shared<HostApp>(std::move(environment));
  app->makeFocusAndCursor();
  app->makeSpaces();
  return app;
}

// Members are initialised in the order the header declares them, and this list leans on it:
// whatever reads env comes before environment, which moves env away, and store then reads
// environment. makeLayout runs on the half-built object and uses options and rescueQueue, so both
// must stay declared above layout.
HostApp::HostApp(HostEnvironment env)
    : options(parseOptions(env.arguments)),
      lockTimers(LockDeadlines::make([](double seconds, LockDeadlines::Action action) {
        DispatchQueue::main()->asyncAfter(std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(seconds)),
                                          std::move(action));
      })),
      disconnectHold(DisconnectHold::make(env.services.hid)),
      clipboard(SharedClipboard::make(env.services)),
      layout(makeLayout(env.services)),
      environment(std::move(env)),
      store(VXStore::make(environment.services)) {
  // The duties of this controller's own files; the seams stay open for a test to watch them.
  seams.rescueOnSpaceChange = [this] { layout->rescueOnSpaceChange(); };
  // Plain this is enough here, as the handlers are stored in the controller's own member. Seams
  // not set here, such as broadcastSpaces and switchSpace, still have the struct's defaults when
  // the constructor ends.
  seams.releaseDesktop = [this](int64_t desktop) { releaseDesktop(desktop); };
  seams.askTesseraToSave = [this] { layout->askTesseraToSave(); };
  seams.restorePhysical = [this] { layout->restorePhysical(); };
  seams.watchLock = [this] { watchLock(); };
  seams.scheduleLock = [this](const SessionRef& session) { scheduleLock(session); };
  seams.applyLayout = [this] { return applyLayout(); };
  seams.layoutChanged = [this] { layoutChanged(); };
  seams.scheduleLayout = [this](int attempt) { scheduleLayout(attempt); };
  seams.unlock = [this](SecretBytes password, const SessionRef& session) { unlock(std::move(password), session); };
  seams.updateClipboard = [this] { updateClipboard(); };
  seams.clipboardFocus = [this](const SessionRef& session, bool input) { clipboardFocus(session, input); };
  seams.receiveClipboard = [this](ByteSpan packet, const SessionRef& from) { receiveClipboard(packet, from); };
  seams.focusChanged = [this] { focusChanged(); };
  seams.setThrottle = [](const SessionRef& session, Nanos interval) {
    // The interval must not be negative: the cast would turn it into a huge unsigned count.
    session->setThrottle(static_cast<uint64_t>(interval.count()));
  };
}

// Needs a controller already owned by a shared_ptr. The controller keeps the sessions, so a strong
// reference back from their handle would form a cycle that is never freed.
SessionHost HostApp::sessionHost() {
  std::weak_ptr<HostApp> weak = shared_from_this();
  // Each operation reaches the controller only while it lives.
  const auto with = [weak](auto fn) {
    // R is whatever the wrapped call returns, so one wrapper serves different signatures. Once the
    // controller has gone the caller gets an empty R: false from current, no display from
    // ensureDisplay, nothing at all from a void call.
    return [weak, fn](auto&&... args) {
      using R = decltype(fn(std::declval<HostApp&>(), args...));
      // The locked pointer keeps the controller alive until the call returns, even if its last
      // other owner lets go meanwhile.
      auto app = weak.lock();
      if (!app) return R();
      return fn(*app, std::forward<decltype(args)>(args)...);
    };
  };
  SessionHost host;
  host.current = with([](HostApp& a, const SessionRef& s) { return a.current(s); });
  host.acceptsOwner = with([](HostApp& a, const std::string& owner, const std::string& clientID) {
    return a.acceptsOwner(owner, clientID);
  });
  host.verifiesForget = with([](HostApp& a, const std::string& id, ByteSpan nonce, ByteSpan proof) {
    return a.verifiesForget(id, nonce, proof);
  });
  host.revokeAuthenticated = with([](HostApp& a, const std::string& id, const SessionRef& s) {
    return a.revokeAuthenticated(id, s);
  });
  host.promote = with([](HostApp& a, const SessionRef& s) { a.promote(s); });
  host.reportStatus = with([](HostApp& a) { a.reportStatus(); });
  // Calls that go through seams look the function up when they run, so a replacement put in after
  // this table was made still takes effect.
  host.broadcastSpaces = with([](HostApp& a, bool force) { a.seams.broadcastSpaces(force); });
  host.ensureDisplay = with([](HostApp& a, int64_t desktop, int64_t w, int64_t h, bool hiDPI, const std::string& client) {
    return a.ensureDisplay(desktop, w, h, hiDPI, client);
  });
  host.applyLayout = with([](HostApp& a) { return a.seams.applyLayout(); });
  host.layoutChanged = with([](HostApp& a) { a.seams.layoutChanged(); });
  host.scheduleLayout = with([](HostApp& a, int attempt) { a.seams.scheduleLayout(attempt); });
  host.options = [weak]() -> std::shared_ptr<const HostOptions> {
    auto app = weak.lock();
    if (!app) return nullptr;
    // Points at options but shares ownership of the whole controller, so the options cannot
    // dangle; whoever stores the result also keeps the controller alive.
    return std::shared_ptr<const HostOptions>(app, &app->options);
  };
  host.recoveryInfo = with([](HostApp& a) { return a.recoveryInfo; });
  host.sessionStarted = with([](HostApp& a, const SessionRef& s) { a.sessionStarted(s); });
  host.sessionEnded = with([](HostApp& a, const SessionRef& s) { a.sessionEnded(s); });
  host.clipboardFocus = with([](HostApp& a, const SessionRef& s, bool input) { a.seams.clipboardFocus(s, input); });
  host.focusChanged = with([](HostApp& a) { a.seams.focusChanged(); });
  host.updateClipboard = with([](HostApp& a) { a.seams.updateClipboard(); });
  host.receiveClipboard = with([](HostApp& a, ByteSpan packet, const SessionRef& s) { a.seams.receiveClipboard(packet, s); });
  host.switchSpace = with([](HostApp& a, int64_t i, const SessionRef& s) { a.seams.switchSpace(i, s); });
  host.addSpace = with([](HostApp& a, const std::string& from, const SessionRef& s) { a.seams.addSpace(from, s); });
  host.shareSpace = with([](HostApp& a, int64_t i, bool shared) { a.seams.shareSpace(i, shared); });
  host.removeSpace = with([](HostApp& a, int64_t i, const SessionRef& s) { a.seams.removeSpace(i, s); });
  host.barInfo = with([](HostApp& a) { return a.seams.barInfo(); });
  host.unlock = with([](HostApp& a, SecretBytes password, const SessionRef& s) { a.seams.unlock(std::move(password), s); });
  // Copied in rather than fetched through the weak pointer, so it does not depend on the
  // controller still being there.
  host.services = environment.services;
  return host;
}

bool HostApp::screenCaptureAllowed() const { return environment.services.permissions->screenCaptureAllowed(); }

bool HostApp::accessibilityTrusted() const { return environment.services.permissions->accessibilityTrusted(false); }

bool HostApp::screenIsLocked() const {
  return ScreenLock::isLocked(environment.services.sessionLock->currentSessionDictionary());
}

bool HostApp::sendToMenu(const LocalMessage& message) const {
  return environment.ipc && environment.ipc->send(message);
}

void HostApp::applicationDidFinishLaunching() {
  VXLog::setup("host");
  lockBeforeStartup();
}

// startHost is held back until the screen is locked or the setting is off. Each pass checks both
// again, one startupLockRetry apart.
void HostApp::lockBeforeStartup() {
  if (VXStore::lockAtStartup() && !screenIsLocked()) {
    // A missing framework only means no lock: the retry goes on all the same.
    environment.services.sessionLock->lockScreenImmediate();
    DispatchQueue::main()->asyncAfter(startupLockRetry, weakly(shared_from_this(), [](HostApp& app) {
      app.lockBeforeStartup();
    }));
    return;
  }
  // The recovery info is gathered off the main queue and stored back on it, where the controller's
  // fields belong. startHost runs only after that, so recoveryInfo has been assigned before any
  // observer or timer is set up.
  DispatchQueue::global(QoS::utility)->async([weak = weak_from_this()] {
    auto info = RecoveryInfo::local(RecoveryInterface::active());
    DispatchQueue::main()->async([weak, info = std::move(info)]() mutable {
      if (auto app = weak.lock()) {
        app->recoveryInfo = std::move(info);
        app->startHost();
      }
    });
  });
}

void HostApp::startHost() {
  auto self = shared_from_this();
  vxLog("Host started on port " + std::to_string(options.port) + ", source " + options.source + ", " +
        std::to_string(options.mbps) + " Mbps, macOS " + environment.services.workspace->operatingSystemVersionString());
  if (options.source == "screen") {
    const bool screen = screenCaptureAllowed();
    const bool trusted = accessibilityTrusted();
    vxLog(std::string("Permissions: Screen Recording=") + (screen ? "YES" : "NO") +
          ", Accessibility=" + (trusted ? "YES" : "NO"));
  }

  // The handler runs as ordinary work on the main queue, not in signal context, so it may log,
  // free displays and touch the controller's fields.
  for (int signo : {SIGTERM, SIGINT})
    signalSources.push_back(
        SignalSource::make(signo, DispatchQueue::main(), [weak = weak_from_this()] {
          vxLog("Host received termination signal. Restoring displays before exit");
          auto app = weak.lock();
          if (app) app->terminate();
        }));

  // Without a channel the host still starts, but none of these commands or keys reach it. Each
  // handler ignores a message whose payload is of another kind.
  if (auto& ipc = environment.ipc) {
    ipc->observe(LocalChannel::hostCommand, weakly(self, [](HostApp& app, const LocalMessage& m) {
      if (auto* c = std::get_if<LocalMessage::HostCommand>(&m.payload)) app.handleCommand(c->action);
    }));
    ipc->observe(LocalChannel::hostKeys, weakly(self, [](HostApp& app, const LocalMessage& m) {
      if (auto* k = std::get_if<LocalMessage::HostKeys>(&m.payload)) app.applyKeys(k->credentials);
    }));
    ipc->observe(LocalChannel::confirmRevocation, weakly(self, [](HostApp& app, const LocalMessage& m) {
      if (auto* c = std::get_if<LocalMessage::ConfirmRevocation>(&m.payload)) app.confirmRevocation(c->id, c->account);
    }));
  }

  activeDesktopObserver = environment.services.workspace->observeActiveDesktopChanges(weakly(self, [](HostApp& app) {
    app.seams.broadcastSpaces(true);
    app.seams.rescueOnSpaceChange();
  }));
  spacesTimer = DispatchTimer::make(DispatchQueue::main(), spacesPeriod, spacesPeriod, 0ns,
                                    weakly(self, [](HostApp& app) { app.seams.broadcastSpaces(false); }));
  // Read before the lock watch starts: the field begins as false, so a host started on a locked
  // screen would otherwise hand watchLock the wrong earlier state.
  wasLocked = screenIsLocked();
  lockWatchTimer = DispatchTimer::make(DispatchQueue::main(), lockWatchPeriod, lockWatchPeriod, 0ns,
                                       weakly(self, [](HostApp& app) { app.seams.watchLock(); }));
  peerMetadataChanges = store->observeChanges("peers.json", weakly(self, [](HostApp& app) { app.recheckPeers(); }));
  recoveryTimer = DispatchTimer::make(DispatchQueue::main(), recoveryPeriod, recoveryPeriod, 0ns,
                                      weakly(self, [](HostApp& app) { app.refreshRecoveryInfo(); }));
  // Comes last because keys arrive through the hostKeys observer set above, which must be in place
  // before an answer can come.
  requestKeys();
}

void HostApp::handleCommand(HostAction action) {
  auto& permissions = *environment.services.permissions;
  switch (action) {
    case HostAction::report: return reportStatus();
    case HostAction::askScreen:
      vxLog("Requesting Screen Recording permission after Allow");
      if (!permissions.screenCaptureAllowed()) permissions.requestScreenCapture();
      return;
    case HostAction::askAccessibility:
      vxLog("Requesting Accessibility permission after Allow");
      permissions.accessibilityTrusted(true);
      return;
    case HostAction::desktops: return seams.broadcastSpaces(true);
  }
}

void HostApp::reportStatus() {
  LocalMessage::HostStatus status;
  status.count = static_cast<int64_t>(sessions.size());
  // The map is ordered by slot, so the lowest slot with a named viewer wins: with slot 0 unnamed
  // and slots 1 and 3 named, count is 3 and client is the name from slot 1.
  for (const auto& [desktop, session] : sessions) {
    if (!session->clientName.empty()) {
      status.client = session->clientName;
      break;
    }
  }
  // With another source Screen Recording is not checked and is reported as granted.
  status.screen = options.source == "screen" ? screenCaptureAllowed() : true;
  status.accessibility = accessibilityTrusted();
  status.pasteDenied = SharedClipboard::accessDenied(*environment.services.pasteboard);
  sendToMenu(LocalMessage{status});
}

void HostApp::refreshRecoveryInfo() {
  // The strong reference keeps the controller alive for this one run. It is moved, not copied,
  // into the inner block, so the utility queue lets go of it and, if it is the last one, the
  // controller is destroyed on the main queue.
  DispatchQueue::global(QoS::utility)->async([self = shared_from_this()]() mutable {
    auto info = RecoveryInfo::local(RecoveryInterface::active());
    DispatchQueue::main()->async([self = std::move(self), info = std::move(info)]() mutable {
      self->recoveryInfo = std::move(info);
    });
  });
}

// The program's exitProcess is `_Exit`, which runs no destructors, so the displays must be put
// right by hand first. The slots' virtual displays are let go before the physical ones are
// restored, and nothing placed after exitProcess would run.
void HostApp::terminate() {
  slots.displays.clear();
  seams.restorePhysical();
  environment.exitProcess(0);
}

int runAccessProbe(const HostEnvironment& environment) {
  auto& permissions = *environment.services.permissions;
  const bool prompt = wantsPrompt(environment.arguments);
  const bool trusted = permissions.accessibilityTrusted(prompt);
  const bool screen = permissions.screenCaptureAllowed();
  // Sent before the wait, so it carries the permissions as they were before the person answers the
  // dialogue.
  if (environment.ipc) environment.ipc->send(LocalMessage{LocalMessage::HostAccess{screen, trusted}});
  // The dialogue stays up while the person decides; the probe keeps it company.
  const Nanos wait = prompt && !trusted ? Nanos(20s) : Nanos(300ms);
  Dispatch::runMainUntil(Dispatch::nowNs() + static_cast<uint64_t>(wait.count()));
  return 0;
}

int runHostApplication(HostEnvironment environment) {
  MainQueueWatchdog::start(20);
  // Taken out before environment is moved into the controller, after which the local struct must
  // not be relied on.
  auto application = environment.services.application;
  // Held for the life of the process, as the application holds its delegate only weakly.
  static std::shared_ptr<HostApp> controller;
  controller = HostApp::make(std::move(environment));
  application->setAccessoryPolicy();
  application->run([weak = std::weak_ptr<HostApp>(controller)] {
    if (auto app = weak.lock()) app->applicationDidFinishLaunching();
  });
  return 0;
}

}  // namespace vx
