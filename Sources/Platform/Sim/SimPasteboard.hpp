// The simulated Mac's general pasteboard, with the controls a test needs to act as the
// person at the Mac (copy something) and as the system (deny access, fail a read or a
// write). Safe from any thread.
#pragma once

#include "Platform/Pasteboard.hpp"

#include <functional>
#include <initializer_list>
#include <mutex>

namespace vx {

class SimPasteboard final : public Pasteboard {
 public:
  int64_t changeCount() override;
  std::optional<std::vector<std::string>> types() override;
  std::optional<std::vector<PasteboardItem>> items() override;
  std::optional<PasteboardAccess> accessBehavior() override;
  int64_t prepareForNewContents(bool currentHostOnly) override;
  bool write(const std::vector<PasteboardItem>& items) override;

  // Another application copies: the contents are replaced in one change.
  void copy(std::vector<PasteboardItem> items);
  // An item of (type, data) pairs, for copy.
  static PasteboardItem item(std::initializer_list<std::pair<std::string_view, Bytes>> representations);

  // Absent models a system without access control. Reading is refused while denied.
  void setAccess(std::optional<PasteboardAccess> access);
  // While unreadable, types() and items() answer nothing (the pasteboard server failed).
  void setReadable(bool readable);
  void setRefusesWrites(bool refuses);
  // Runs after each items() read has taken its copy, where another application may copy
  // in the middle of a reader's work.
  void setAfterItemsRead(std::function<void()> hook);

  // What lies on the pasteboard, whatever the access rules.
  std::vector<PasteboardItem> contents();
  // Whether the present contents were written for this Mac only.
  bool currentHostOnly();
  // How many times types() or items() were asked for.
  int contentReads();

 private:
  std::mutex mutex_;
  int64_t changeCount_ = 0;
  std::vector<PasteboardItem> items_;
  bool currentHostOnly_ = false;
  std::optional<PasteboardAccess> access_ = PasteboardAccess::allowed;
  bool readable_ = true;
  bool refusesWrites_ = false;
  int contentReads_ = 0;
  std::function<void()> afterItemsRead_;

  bool mayRead() const { return readable_ && access_ != PasteboardAccess::alwaysDenied; }
};

}  // namespace vx
