#include "Platform/Sim/SimPasteboard.hpp"

#include <algorithm>

namespace vx {

int64_t SimPasteboard::changeCount() {
  std::lock_guard lock(mutex_);
  return changeCount_;
}

std::optional<std::vector<std::string>> SimPasteboard::types() {
  std::lock_guard lock(mutex_);
  ++contentReads_;
  if (!mayRead()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : items_)
    for (const auto& r : item.representations)
      if (std::find(out.begin(), out.end(), r.type) == out.end()) out.push_back(r.type);
  return out;
}

std::optional<std::vector<PasteboardItem>> SimPasteboard::items() {
  std::optional<std::vector<PasteboardItem>> out;
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    ++contentReads_;
    if (!mayRead()) return std::nullopt;
    out = items_;
    hook = afterItemsRead_;
  }
  if (hook) hook();
  return out;
}

std::optional<PasteboardAccess> SimPasteboard::accessBehavior() {
  std::lock_guard lock(mutex_);
  return access_;
}

int64_t SimPasteboard::prepareForNewContents(bool currentHostOnly) {
  std::lock_guard lock(mutex_);
  items_.clear();
  currentHostOnly_ = currentHostOnly;
  return ++changeCount_;
}

bool SimPasteboard::write(const std::vector<PasteboardItem>& items) {
  std::lock_guard lock(mutex_);
  if (refusesWrites_) return false;
  items_.insert(items_.end(), items.begin(), items.end());
  return true;
}

void SimPasteboard::copy(std::vector<PasteboardItem> items) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
  currentHostOnly_ = false;
  ++changeCount_;
}

PasteboardItem SimPasteboard::item(std::initializer_list<std::pair<std::string_view, Bytes>> representations) {
  PasteboardItem item;
  for (const auto& [type, data] : representations) item.setData(data, type);
  return item;
}

void SimPasteboard::setAccess(std::optional<PasteboardAccess> access) {
  std::lock_guard lock(mutex_);
  access_ = access;
}

void SimPasteboard::setReadable(bool readable) {
  std::lock_guard lock(mutex_);
  readable_ = readable;
}

void SimPasteboard::setRefusesWrites(bool refuses) {
  std::lock_guard lock(mutex_);
  refusesWrites_ = refuses;
}

void SimPasteboard::setAfterItemsRead(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  afterItemsRead_ = std::move(hook);
}

std::vector<PasteboardItem> SimPasteboard::contents() {
  std::lock_guard lock(mutex_);
  return items_;
}

bool SimPasteboard::currentHostOnly() {
  std::lock_guard lock(mutex_);
  return currentHostOnly_;
}

int SimPasteboard::contentReads() {
  std::lock_guard lock(mutex_);
  return contentReads_;
}

}  // namespace vx
