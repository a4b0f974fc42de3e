// The session lock of a Linux desktop: the login manager's lock state (logind's LockedHint
// of this session) and its lock request, asked through busctl with a bounded wait. Where
// the session has no login manager behind it, the lock is unavailable: the dictionary has
// no answer, the immediate lock is missing, and the log says once that this desktop cannot
// be locked. Nothing reports a lock that did not happen. Any thread.
#pragma once

#include "Platform/SessionLock.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace vx {

struct X11SessionLockOptions {
  // The bus tool; looked up on PATH unless it holds a slash.
  std::string busctl = "busctl";
  // How long one question to the login manager may take.
  std::chrono::milliseconds timeout{2'000};
};

inline constexpr const char* x11LockUnavailableLog =
    "Screen lock: this desktop has no login manager session (logind), so the host cannot lock this desktop";

// Asks the login manager at the first use (not when made: the host's log is set up later);
// an absent one stays absent for the object's life.
std::shared_ptr<SessionLock> makeX11SessionLock(const X11SessionLockOptions& options = {});

}  // namespace vx
