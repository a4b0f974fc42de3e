#include "Platform/Sim/SimLockScreen.hpp"

#include "Platform/Sim/SimModel.hpp"

namespace vx {

std::optional<nlohmann::json> SimLockScreenState::sessionDictionary() const {
  if (!answersDictionary) return std::nullopt;
  nlohmann::json d = {{"CGSSessionOnConsoleKey", true},
                      {"CGSSessionUserIDKey", 501},
                      {"kCGSSessionUserNameKey", "person"},
                      {"kCGSSessionLoginDoneKey", true}};
  // As the window server does, the key is there only while the screen is locked.
  if (lockKeyOverride) {
    if (!lockKeyOverride->is_null()) d["CGSSessionScreenIsLocked"] = *lockKeyOverride;
  } else if (locked) {
    d["CGSSessionScreenIsLocked"] = true;
  }
  return d;
}

void SimState::lockScreenNow(SimActor by) {
  if (lockScreen.locked) return;
  lockScreen.locked = true;
  lockScreen.field.clear();
  lockScreen.allSelected = false;
  log.add(by, SimLogKind::screenLocked, "screen locked");
}

void SimState::submitPassword() {
  auto& lock = lockScreen;
  const bool accepted = lock.field == lock.password;
  lock.attempts.push_back({lock.field, accepted});
  lock.field.clear();
  lock.allSelected = false;
  const std::string attempt = "attempt " + std::to_string(lock.attempts.size());
  if (!accepted) {
    log.add(SimActor::mac, SimLogKind::unlockRefused, "password refused, " + attempt);
    return;
  }
  lock.locked = false;
  log.add(SimActor::mac, SimLogKind::screenUnlocked, "screen unlocked, " + attempt);
}

std::optional<nlohmann::json> SimSessionLock::currentSessionDictionary() {
  return model_->with([](SimState& s) { return s.lockScreen.sessionDictionary(); });
}

std::optional<int32_t> SimSessionLock::lockScreenImmediate() {
  return model_->with([](SimState& s) -> std::optional<int32_t> {
    if (!s.lockScreen.immediateLockAvailable) return std::nullopt;
    s.lockScreenNow(SimActor::host);
    return 0;
  });
}

}  // namespace vx
