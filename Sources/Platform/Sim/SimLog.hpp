// What happened to the simulated Mac, in the order it happened: each entry says who did it
// (the host through a service, the person at the Mac, or the Mac itself as an effect of
// either), what kind of thing it was, and a readable text. Tests read what the host did from
// here; what a test needs with its structure lives typed in the model's sections.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

enum class SimActor { host, person, mac };

std::string_view simActorName(SimActor actor);

// One enumerator per kind of change, grouped by the section it changes.
enum class SimLogKind {
  // Displays
  displayConnected,
  displayRemoved,
  mainDisplayChanged,
  virtualDisplayCreated,
  virtualDisplayRefused,
  virtualDisplayDropped,
  virtualDisplayTerminated,
  displayConfigurationBegun,
  displayConfigurationRefused,
  displayConfigured,
  displayConfigurationFailed,
  displayConfigurationCancelled,
  // Windows
  windowAdded,
  windowMoved,
  windowResized,
  // Distributed notifications
  notificationPosted,
  // Desktops
  desktopAdded,
  desktopRemoved,
  // Mission Control
  missionControlOpened,
  missionControlClosed,
  accessibilityActionPerformed,
  // Keyboard
  keyDown,
  keyUp,
  // Pasteboard
  pasteboardCopied,
  pasteboardCleared,
  pasteboardWritten,
  pasteboardWriteRefused,
  // Permissions
  permissionChanged,
  screenCaptureRequested,
  accessibilityPrompted,
  // Workspace and application
  desktopActivated,
  accessoryPolicySet,
  urlOpened,
  // Global key monitors
  keyMonitorAdded,
  keyMonitorRemoved,
  // Input
  eventPosted,
  applicationOpened,
  // Lock screen
  screenLocked,
  screenUnlocked,
  unlockRefused,
  // Power
  userActivityDeclared,
  assertionReleased,
  activityBegun,
  activityEnded,
  // Capture
  captureStarted,
  captureConfigured,
  captureStopped,
  captureFailed,
  // Cursor
  cursorChanged,
};

struct SimLogEntry {
  uint64_t sequence = 0;  // 1 for the Mac's first entry, then one more for each
  SimActor by = SimActor::mac;
  SimLogKind kind = SimLogKind::displayConnected;
  std::string text;

  // "<actor>: <text>"
  std::string line() const;
  bool operator==(const SimLogEntry&) const = default;
};

struct SimLog {
  // A host that runs for days against the simulated Mac must not grow without end: the
  // oldest entries go past this many. No test comes near it.
  static constexpr size_t kept = 100'000;

  std::deque<SimLogEntry> entries;
  uint64_t nextSequence = 1;

  void add(SimActor by, SimLogKind kind, std::string text);

  // The entries from sequence number `from` on (those still kept), and their lines.
  std::vector<SimLogEntry> since(uint64_t from) const;
  std::vector<std::string> lines(uint64_t from = 0) const;
  std::vector<SimLogEntry> of(SimLogKind kind) const;
  size_t count(SimLogKind kind) const;
};

}  // namespace vx
