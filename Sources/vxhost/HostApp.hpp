// The host's controller: the one object behind the main queue that owns what the host keeps
// between viewer connections (options, authorised keys and the TLS listener, the sessions
// in their desktop slots, displays, lock timers, cursor and desktop caches, the clipboard)
// and the link to the menu app. Made once by the program's entry (or a test), which keeps
// it for the life of the process. Every field is read and written on the main queue only;
// handlers, timers and delayed work hold the controller weakly.
//
// Duties, one file each: HostApp.cpp start-up, menu link, status and termination;
// HostAppKeys.cpp authorised keys, listener and revocation; HostAppSessions.cpp the
// session registry; HostAppLock.cpp the lock policy and unlock requests; the controller's
// side of HostAppDisplays.cpp the slots' virtual displays, their layout and window rescue;
// HostAppFocus.cpp input focus, clipboard owner, frame throttle and the cursor broadcast;
// HostAppSpaces.cpp the desktops offered to viewers.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/Geometry.hpp"
#include "Foundation/KeyList.hpp"
#include "Foundation/SecretBytes.hpp"
#include "Platform/Services.hpp"
#include "VXShared/Clipboard.hpp"
#include "VXShared/DisconnectShortcut.hpp"
#include "VXShared/LocalIPC.hpp"
#include "VXShared/LockDeadlines.hpp"
#include "VXShared/Recovery.hpp"
#include "VXShared/Store.hpp"
#include "vxhost/CursorBroadcast.hpp"
#include "vxhost/HostAppDisplays.hpp"
#include "vxhost/HostAppFocus.hpp"
#include "vxhost/HostAppLayout.hpp"
#include "vxhost/HostOptions.hpp"
#include "vxhost/Session.hpp"
#include "vxhost/Spaces.hpp"
#include "vxhost/WindowRescue.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx {

// What the controller is made with: the program's (or a test's) services and local channel
// endpoint, and the command line.
struct HostEnvironment {
  PlatformServices services;
  std::shared_ptr<LocalIPC> ipc;
  std::vector<std::string> arguments;
  // Ends the process with the status; the program's is `_Exit` after the log is flushed.
  std::function<void(int)> exitProcess;
};

// The controller's operations that other duties own: lock policy, displays and layout,
// window rescue, desktops offered to viewers, and the session's frame pacing. Each does
// nothing until its duty fills it (the controller fills the lock and display ones when it is
// made; a test may put its own in their place), but for the lock notice, which goes on the
// session's connection until the session takes it over.
struct HostAppSeams {
  std::function<void(bool force)> broadcastSpaces = [](bool) {};
  std::function<void()> rescueOnSpaceChange = [] {};
  std::function<void()> watchLock = [] {};
  std::function<void(const SessionRef&)> scheduleLock = [](const SessionRef&) {};
  std::function<void(int64_t desktop)> releaseDesktop = [](int64_t) {};
  std::function<void()> askTesseraToSave = [] {};
  std::function<void()> restorePhysical = [] {};
  // Applies a frame throttle (0: none) on the session's work queue.
  std::function<void(const SessionRef&, Nanos interval)> setThrottle = [](const SessionRef&, Nanos) {};
  std::function<void()> updateClipboard = [] {};
  // A lock notice to one slot holder; the session may stand in for its connection.
  std::function<void(const SessionRef&, LockNotice)> tellSession = [](const SessionRef& s, LockNotice notice) {
    s->conn->send(Msg::locked, Bytes{static_cast<uint8_t>(notice)});
  };
  // The session's running count of captured frames, as its pipeline counts them.
  std::function<int64_t(const Session&)> totalCaptured = [](const Session& s) {
    return s.totalCaptured.load(std::memory_order_relaxed);
  };
  // Display layout.
  std::function<bool()> applyLayout = [] { return false; };
  std::function<void()> layoutChanged = [] {};
  std::function<void(int attempt)> scheduleLayout = [](int) {};
  // Focus and clipboard owner.
  std::function<void(const SessionRef&, bool receivedInput)> clipboardFocus = [](const SessionRef&, bool) {};
  std::function<void()> focusChanged = [] {};
  std::function<void(ByteSpan packet, const SessionRef& from)> receiveClipboard = [](ByteSpan, const SessionRef&) {};
  // Desktops offered to viewers.
  std::function<void(int64_t index, const SessionRef&)> switchSpace = [](int64_t, const SessionRef&) {};
  std::function<void(const std::string& from, const SessionRef&)> addSpace = [](const std::string&, const SessionRef&) {};
  std::function<void(int64_t index, bool shared)> shareSpace = [](int64_t, bool) {};
  std::function<void(int64_t index, const SessionRef&)> removeSpace = [](int64_t, const SessionRef&) {};
  std::function<std::optional<BarInfo>()> barInfo = [] { return std::optional<BarInfo>(); };
  // Unlock requests.
  std::function<void(SecretBytes password, const SessionRef&)> unlock = [](SecretBytes, const SessionRef&) {};
};

class HostApp final : public std::enable_shared_from_this<HostApp> {
 public:
  // Pending connections at most (TLS complete, no hello yet); one more is refused. Those
  // still in TLS are bounded by the listener instead.
  static constexpr size_t maxPending = 16;
  static constexpr Nanos releaseAfterUserEnd = 1300ms;
  static constexpr Nanos releaseAfterLoss = 6000ms;
  static constexpr Nanos keyRequestPeriod = 2s;
  static constexpr Nanos forgetPeerPeriod = 3s;
  static constexpr Nanos startupLockRetry = 1s;
  static constexpr Nanos listenerRetry = 1s;
  static constexpr Nanos spacesPeriod = 2s;
  static constexpr Nanos lockWatchPeriod = 1s;
  static constexpr Nanos recoveryPeriod = 60s;
  // The host's own disconnect key: Q with Control, Option and Command, without Shift.
  static constexpr uint16_t disconnectKey = KeyCode::q;
  static constexpr uint64_t disconnectMask = 0x1E0000;
  static constexpr uint64_t disconnectFlags = 0x1C0000;

  struct Revocation {
    std::string id;
    SessionRef request;
  };

  static std::shared_ptr<HostApp> make(HostEnvironment environment);

  // The application delegate's launch: sets up the log, then the lock at start-up.
  void applicationDidFinishLaunching();

  // Sends hostStatus to every running menu app.
  void reportStatus();

  // Keys (HostAppKeys.cpp).
  bool acceptsOwner(const std::string& owner, const std::string& clientID) const;
  bool verifiesForget(const std::string& id, ByteSpan nonce, ByteSpan proof) const;
  bool revokeAuthenticated(const std::string& id, const SessionRef& request);

  // The registry (HostAppSessions.cpp).
  bool current(const SessionRef& session) const;
  void promote(const SessionRef& session);
  void sessionStarted(const SessionRef& session);
  void sessionEnded(const SessionRef& session);

  // Clipboard owner, input focus, frame throttle and cursor (HostAppFocus.cpp).
  bool canShare(const SessionRef& session) const;
  void updateClipboard();
  void clipboardFocus(const SessionRef& session, bool receivedInput);
  void receiveClipboard(ByteSpan packet, const SessionRef& from);
  void focusChanged();
  void cursorTick();

  // The handle sessions reach the controller through, holding it weakly.
  SessionHost sessionHost();

  // A session's negotiation (HostAppDisplays.cpp): the slot's display of the asked size and
  // scale, nothing when none could be made; with one, the negotiation then applies the
  // layout (true: arranged), records the change and schedules the retry with attempt 0.
  std::optional<DisplayID> ensureDisplay(int64_t desktop, int64_t pointsWide, int64_t pointsHigh, bool hiDPI,
                                         const std::string& client);
  bool applyLayout();
  void layoutChanged();
  void scheduleLayout(int attempt);

  // A viewer's `unlock` with a non-empty password (HostAppLock.cpp); the password is wiped
  // once its typing run is over.
  void unlock(SecretBytes password, const SessionRef& session);

  // In the order the controller keeps them.
  const HostOptions options;
  KeyList acceptedKeys;
  const std::shared_ptr<LockDeadlines> lockTimers;
  std::map<std::string, Revocation> revocations;
  bool receivedSnapshot = false;
  FolderWatchRef peerMetadataChanges;
  ListenerRef secureListener;
  std::map<int64_t, SessionRef> sessions;
  std::vector<SessionRef> pending;
  // Accepted connections whose TLS has not completed; they move to `pending` when it does.
  std::vector<SessionRef> securing;
  // The slots' virtual displays, their delayed releases and the spare serial.
  DisplaySlots slots = DisplaySlots::make();
  const std::shared_ptr<DisconnectHold> disconnectHold;
  ObservationRef disconnectMonitor;
  // cursorTimer, cachedCursor, cachedPixels, cachedWidth, cachedHeight and lastCursor.
  std::shared_ptr<CursorBroadcast> cursor;
  std::vector<SignalSourceRef> signalSources;
  // lastSpaces, arrowSteps and lastBarSummary.
  std::shared_ptr<Spaces> spaces;
  TimerRef spacesTimer;
  std::optional<RecoveryInfo> recoveryInfo;
  // inputFocus and clipboardOwner.
  std::shared_ptr<HostFocus> focus;
  const std::shared_ptr<SharedClipboard> clipboard;
  bool unlocking = false;
  bool wasLocked = false;
  const QueueRef rescueQueue = WindowRescue::makeQueue();
  // The arrangement of the displays, with the saved physical monitors, the layout retry and
  // the times of the last save request and layout change.
  const std::shared_ptr<DisplayLayout> layout;

  // Kept here because a timer or an observation stops with its last reference.
  ObservationRef activeDesktopObserver;
  TimerRef lockWatchTimer;
  TimerRef recoveryTimer;

  const HostEnvironment environment;
  const std::shared_ptr<VXStore> store;
  HostAppSeams seams;

  explicit HostApp(HostEnvironment environment);
  HostApp(const HostApp&) = delete;
  HostApp& operator=(const HostApp&) = delete;

 private:
  // Start-up, menu link, status and termination (HostApp.cpp).
  void lockBeforeStartup();
  void startHost();
  void handleCommand(HostAction action);
  void refreshRecoveryInfo();
  void terminate();
  bool screenCaptureAllowed() const;
  bool accessibilityTrusted() const;
  bool screenIsLocked() const;
  bool sendToMenu(const LocalMessage& message) const;

  // Lock policy (HostAppLock.cpp).
  void scheduleLock(const SessionRef& session);
  void lockForAbsence(const std::string& reason);
  void watchLock();
  void tellLock(LockNotice notice);

  // Displays (HostAppDisplays.cpp).
  std::shared_ptr<DisplayLayout> makeLayout(const PlatformServices& services);
  void releaseDesktop(int64_t desktop);

  // Keys, listener and revocation (HostAppKeys.cpp).
  void requestKeys();
  void applyKeys(const std::vector<SessionCredential>& credentials);
  void recheckPeers();
  void replaceKeys(KeyList keys);
  void startSecureListener();
  void listenerStateChanged(const ListenerRef& listener, uint16_t port, size_t keys, ListenerState state,
                            const std::optional<NetError>& error);
  void notifyRevocation(const std::string& account);
  void confirmRevocation(const std::string& id, const std::string& account);

  // Clipboard owner, input focus, frame throttle and cursor (HostAppFocus.cpp).
  void makeFocusAndCursor();

  // Desktops offered to viewers (HostAppSpaces.cpp).
  void makeSpaces();

  // The registry (HostAppSessions.cpp).
  void accept(ConnectionRef connection);
  // The session's TLS completed: it becomes pending, or is cancelled when 16 already are.
  void secured(const SessionRef& session);
  void requestKeyboardDisconnect();
  void keyDown(const KeyDownEvent& event);
};

// The program's two modes. Both run the main queue until they end and return the exit
// status: the permission probe after reporting hostAccess and waiting, the application
// never (the termination handler exits).
int runAccessProbe(const HostEnvironment& environment);
int runHostApplication(HostEnvironment environment);

}  // namespace vx
