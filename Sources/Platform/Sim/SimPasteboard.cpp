#include "Platform/Sim/SimPasteboard.hpp"

#include "Platform/Sim/SimModel.hpp"

#include <algorithm>

namespace vx {

std::string simItemsText(const std::vector<PasteboardItem>& items) {
  std::string text = std::to_string(items.size()) + (items.size() == 1 ? " item" : " items");
  std::string types;
  for (const auto& item : items)
    for (const auto& r : item.representations) types += (types.empty() ? "" : ", ") + r.type;
  return types.empty() ? text : text + ": " + types;
}

int64_t SimPasteboard::changeCount() {
  return model_->with([](SimState& s) { return s.pasteboard.changeCount; });
}

std::optional<std::vector<std::string>> SimPasteboard::types() {
  return model_->with([](SimState& s) -> std::optional<std::vector<std::string>> {
    auto& board = s.pasteboard;
    ++board.contentReads;
    if (!board.mayRead()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : board.items)
      for (const auto& r : item.representations)
        if (std::find(out.begin(), out.end(), r.type) == out.end()) out.push_back(r.type);
    return out;
  });
}

std::optional<std::vector<PasteboardItem>> SimPasteboard::items() {
  return model_->with([](SimState& s) -> std::optional<std::vector<PasteboardItem>> {
    auto& board = s.pasteboard;
    ++board.contentReads;
    if (!board.mayRead()) return std::nullopt;
    if (board.afterItemsRead) s.afterUnlock(board.afterItemsRead);
    return board.items;
  });
}

std::optional<PasteboardAccess> SimPasteboard::accessBehavior() {
  return model_->with([](SimState& s) { return s.pasteboard.access; });
}

int64_t SimPasteboard::prepareForNewContents(bool currentHostOnly) {
  return model_->with([&](SimState& s) {
    auto& board = s.pasteboard;
    board.items.clear();
    board.currentHostOnly = currentHostOnly;
    ++board.changeCount;
    s.log.add(SimActor::host, SimLogKind::pasteboardCleared,
              std::string("pasteboard cleared for new contents") + (currentHostOnly ? " of this Mac only" : "") +
                  ", change count " + std::to_string(board.changeCount));
    return board.changeCount;
  });
}

bool SimPasteboard::write(const std::vector<PasteboardItem>& items) {
  return model_->with([&](SimState& s) {
    auto& board = s.pasteboard;
    if (board.refusesWrites) {
      s.log.add(SimActor::host, SimLogKind::pasteboardWriteRefused, "pasteboard refused " + simItemsText(items));
      return false;
    }
    board.items.insert(board.items.end(), items.begin(), items.end());
    s.log.add(SimActor::host, SimLogKind::pasteboardWritten, "pasteboard written: " + simItemsText(items));
    return true;
  });
}

PasteboardItem SimPasteboard::item(std::initializer_list<std::pair<std::string_view, Bytes>> representations) {
  PasteboardItem item;
  for (const auto& [type, data] : representations) item.setData(data, type);
  return item;
}

}  // namespace vx
