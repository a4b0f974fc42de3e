/*
 * Pairs each map entry with a one-shot timer: scheduling stores the action under a fresh token,
 * and the timer runs it only while that same entry is still present.
 */
#include "VXShared/LockDeadlines.hpp"

namespace vx {

std::shared_ptr<LockDeadlines> LockDeadlines::make(Scheduler after) {
  return std::make_shared<LockDeadlines>(std::move(after));
}

LockDeadlines::LockDeadlines(Scheduler after) : after_(std::move(after)) {}

bool LockDeadlines::schedule(const std::string& key, bool isExplicit, Action action) {
  if (generations_.contains(key)) return false;
  // Tokens are never reused, so a timer of a cancelled deadline can never match a new one.
  uint64_t token = nextToken_++;
  generations_.emplace(key, Pending{token, std::move(action)});
  // The timer holds only a weak reference, so a late one finds nothing once the object is gone.
  after_(isExplicit ? explicitDelay : lostDelay, [weak = weak_from_this(), key, token] {
    if (auto self = weak.lock()) self->fire(key, token);
  });
  return true;
}

bool LockDeadlines::cancel(const std::string& key) { return generations_.erase(key) > 0; }

void LockDeadlines::fire(const std::string& key, uint64_t token) {
  auto it = generations_.find(key);
  if (it == generations_.end() || it->second.token != token) return;
  Action action = std::move(it->second.action);
  // Erased before the action runs, so the action may schedule the same key again.
  generations_.erase(it);
  if (action) action();
}

}  // namespace vx
