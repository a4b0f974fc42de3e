// What a session asks of its controller, as one narrow handle of operations that hold the
// controller weakly: once the controller is gone they do nothing and answer false, so that
// a session never keeps it alive. A test drives a session with a handle of its own. Main
// queue only.
#pragma once

#include "Foundation/Bytes.hpp"

#include <functional>
#include <memory>
#include <string>

namespace vx {

class Session;
struct HostOptions;

struct SessionHost {
  using SessionRef = std::shared_ptr<Session>;

  // The controller's slot for the session's desktop holds it and its connection is open.
  std::function<bool(const SessionRef&)> current;
  // The lock-owner token belongs to this authorised client identity.
  std::function<bool(const std::string& owner, const std::string& clientID)> acceptsOwner;
  // The session's hello was accepted: it takes its desktop slot.
  std::function<void(const SessionRef&)> promote;
  std::function<void()> reportStatus;
  // The session's desktop stream started.
  std::function<void(const SessionRef&)> sessionStarted;
  // The session's connection closed, whatever the reason.
  std::function<void(const SessionRef&)> sessionEnded;
  // The host's options (bit-rate cap and source); absent once the controller is gone.
  std::function<std::shared_ptr<const HostOptions>()> options;
};

}  // namespace vx
