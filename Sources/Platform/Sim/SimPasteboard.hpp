// The simulated Mac's general pasteboard: the pasteboard section of the model, with what the
// system decides about access and failures, and the Pasteboard facet the host uses.
#pragma once

#include "Platform/Pasteboard.hpp"

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vx {

class SimModel;

struct SimPasteboardState {
  int64_t changeCount = 0;
  std::vector<PasteboardItem> items;
  bool currentHostOnly = false;  // the present contents were written for this Mac only

  // What the system decides. Absent access models a system without access control;
  // reading is refused while it is always-deny.
  std::optional<PasteboardAccess> access = PasteboardAccess::allowed;
  bool readable = true;  // false: types() and items() answer nothing (the server failed)
  bool refusesWrites = false;
  // Runs (outside the lock) after each items() read has taken its copy, where another
  // application may copy in the middle of a reader's work.
  std::function<void()> afterItemsRead;

  int contentReads = 0;  // how many times types() or items() were asked for

  bool mayRead() const { return readable && access != PasteboardAccess::alwaysDenied; }
};

class SimPasteboard final : public Pasteboard {
 public:
  explicit SimPasteboard(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}

  int64_t changeCount() override;
  std::optional<std::vector<std::string>> types() override;
  std::optional<std::vector<PasteboardItem>> items() override;
  std::optional<PasteboardAccess> accessBehavior() override;
  int64_t prepareForNewContents(bool currentHostOnly) override;
  bool write(const std::vector<PasteboardItem>& items) override;

  // An item of (type, data) pairs, for a person's copy.
  static PasteboardItem item(std::initializer_list<std::pair<std::string_view, Bytes>> representations);

 private:
  const std::shared_ptr<SimModel> model_;
};

// "2 items: public.png, public.utf8-plain-text", the types of each item in order.
std::string simItemsText(const std::vector<PasteboardItem>& items);

}  // namespace vx
