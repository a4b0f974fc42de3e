// What a session asks of its controller, as one narrow handle of operations that hold the
// controller weakly: once the controller is gone they do nothing and answer false or
// nothing, so that a session never keeps it alive. A test drives a session with a handle
// of its own; an operation left empty is skipped (and answers false or nothing). The
// operations are called on the main queue only; `services` is the environment the session
// takes its capture, encoder, injector and platform facts from.
#pragma once

#include "Foundation/Bytes.hpp"
#include "Foundation/SecretBytes.hpp"
#include "Platform/Services.hpp"
#include "VXShared/Recovery.hpp"
#include "VXShared/WireRecords.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vx {

class Session;
struct HostOptions;

struct SessionHost {
  using SessionRef = std::shared_ptr<Session>;

  // The controller's slot for the session's desktop holds it and its connection is open.
  std::function<bool(const SessionRef&)> current;
  // The lock-owner token belongs to this authorised client identity.
  std::function<bool(const std::string& owner, const std::string& clientID)> acceptsOwner;
  // The forget proof is valid for the identity, the challenge and the identity's key.
  std::function<bool(const std::string& id, ByteSpan nonce, ByteSpan proof)> verifiesForget;
  // The verified revocation was taken up; the controller answers the viewer itself.
  std::function<bool(const std::string& id, const SessionRef& request)> revokeAuthenticated;
  // The session's hello was accepted: it takes its desktop slot.
  std::function<void(const SessionRef&)> promote;
  std::function<void()> reportStatus;
  // Every session, the caller included, receives the current spaces message.
  std::function<void(bool force)> broadcastSpaces;
  // The display identifier of a display showing the desktop at this size in points, made or
  // reused; nothing when none could be made.
  std::function<std::optional<uint32_t>(int64_t desktop, int64_t pointsWide, int64_t pointsHigh, bool hiDPI,
                                        const std::string& client)>
      ensureDisplay;
  // True whenever a layout was applied or the physical monitors were restored.
  std::function<bool()> applyLayout;
  std::function<void()> layoutChanged;
  std::function<void(int attempt)> scheduleLayout;
  // The host's options (bit-rate cap and source); absent once the controller is gone.
  std::function<std::shared_ptr<const HostOptions>()> options;
  // The host's recovery facts; absent before they were first gathered.
  std::function<std::optional<RecoveryInfo>()> recoveryInfo;
  // The session's desktop stream started.
  std::function<void(const SessionRef&)> sessionStarted;
  // The session's connection closed, whatever the reason.
  std::function<void(const SessionRef&)> sessionEnded;

  // Focus, clipboard owner and throttles.
  std::function<void(const SessionRef&, bool receivedInput)> clipboardFocus;
  std::function<void()> focusChanged;
  std::function<void()> updateClipboard;
  std::function<void(ByteSpan packet, const SessionRef& from)> receiveClipboard;
  // Desktops offered to viewers.
  std::function<void(int64_t index, const SessionRef&)> switchSpace;
  std::function<void(const std::string& from, const SessionRef&)> addSpace;
  std::function<void(int64_t index, bool shared)> shareSpace;
  std::function<void(int64_t index, const SessionRef&)> removeSpace;
  std::function<std::optional<BarInfo>()> barInfo;
  // Types the password into the lock screen; the controller reports to the viewer.
  std::function<void(SecretBytes password, const SessionRef&)> unlock;

  PlatformServices services;
};

// Calls an operation of the handle; one left empty answers a value-initialised result.
template <class R, class... Params, class... Args>
R hostCall(const std::function<R(Params...)>& operation, Args&&... args) {
  if (!operation) return R();
  return operation(std::forward<Args>(args)...);
}

}  // namespace vx
