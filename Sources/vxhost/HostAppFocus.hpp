// The input focus, the clipboard owner and the frame throttle: which session has the user's
// attention, the one session at a time that the shared clipboard talks to (told with
// `clipboardGrant` 1 when it becomes the owner and 0 when it stops), and the slower frame
// pace of the sessions the user is not looking at.
//
// The controller owns one and calls it on the main queue. It sees sessions only as
// opaque parties through its links, so that it holds none of them: the focus weakly, the
// owner strongly until the next election.
#pragma once

#include "Foundation/Bytes.hpp"
#include "Foundation/Dispatch/Dispatch.hpp"
#include "VXShared/Clipboard.hpp"
#include "VXShared/Wire.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vx {

// A session as the focus rules see it; the controller's `Session` converts to it.
using FocusParty = std::shared_ptr<void>;

// What the rules read of a session, at the moment they read it.
struct FocusFacts {
  bool current = false;  // it holds its slot and its connection is open
  int64_t desktop = 0;
  bool shown = false;
  bool focused = false;
  bool wantsClipboard = false;
  std::string lockOwner;
  std::string clientName;
};

class HostFocus final : public std::enable_shared_from_this<HostFocus> {
 public:
  static constexpr Nanos throttleFew = 33ms;   // while fewer than three sessions are shown
  static constexpr Nanos throttleMany = 66ms;

  struct Links {
    // Every session of the registry.
    std::function<std::vector<FocusParty>()> sessions;
    std::function<FocusFacts(const FocusParty&)> facts;
    std::function<bool()> screenLocked;
    std::function<void(const FocusParty&, Msg kind, const Bytes& payload)> send;
    // False when the connection dropped the packet.
    std::function<bool(const FocusParty&, const Bytes& packet)> sendClipboard;
    // Zero: no throttle. Applied on the session's own queue.
    std::function<void(const FocusParty&, Nanos interval)> setThrottle;
  };

  static std::shared_ptr<HostFocus> make(std::shared_ptr<SharedClipboard> clipboard, Links links);

  bool canShare(const FocusParty& session) const;
  void updateClipboard();
  // For an input event of the session (true), or a change of its visibility or clipboard
  // interest (false).
  void clipboardFocus(const FocusParty& session, bool receivedInput);
  // A `clipboardToHost` packet; dropped unless the session owns the clipboard.
  void receiveClipboard(ByteSpan packet, const FocusParty& from);
  // Recomputes every session's throttle.
  void focusChanged();

  FocusParty inputFocus() const { return inputFocus_.lock(); }
  const FocusParty& clipboardOwner() const { return clipboardOwner_; }

  HostFocus(std::shared_ptr<SharedClipboard> clipboard, Links links);
  HostFocus(const HostFocus&) = delete;
  HostFocus& operator=(const HostFocus&) = delete;

 private:
  void setFocus(const FocusParty& session);

  const std::shared_ptr<SharedClipboard> clipboard_;
  const Links links_;
  std::weak_ptr<void> inputFocus_;
  FocusParty clipboardOwner_;
};

}  // namespace vx
