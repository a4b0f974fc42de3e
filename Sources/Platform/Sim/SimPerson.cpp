#include "Platform/Sim/SimPerson.hpp"

#include "Platform/Sim/SimModel.hpp"

#include <iterator>

namespace vx {

void SimPerson::keyDown(uint16_t keyCode) {
  model_->with([&](SimState& s) { s.keyDown(SimActor::person, keyCode); });
}

void SimPerson::keyUp(uint16_t keyCode) {
  model_->with([&](SimState& s) { s.keyUp(SimActor::person, keyCode); });
}

void SimPerson::press(std::initializer_list<uint16_t> keyCodes) {
  model_->with([&](SimState& s) {
    for (uint16_t k : keyCodes) s.keyDown(SimActor::person, k);
  });
}

void SimPerson::release(std::initializer_list<uint16_t> keyCodes) {
  model_->with([&](SimState& s) {
    for (auto k = std::rbegin(keyCodes); k != std::rend(keyCodes); ++k) s.keyUp(SimActor::person, *k);
  });
}

void SimPerson::releaseAll() {
  model_->with([](SimState& s) {
    auto held = s.keyboard.down;
    for (uint16_t k : held) s.keyUp(SimActor::person, k);
  });
}

void SimPerson::lockScreen() {
  model_->with([](SimState& s) { s.lockScreenNow(SimActor::person); });
}

void SimPerson::copy(std::vector<PasteboardItem> items) {
  model_->with([&](SimState& s) {
    auto& board = s.pasteboard;
    board.items = std::move(items);
    board.currentHostOnly = false;
    ++board.changeCount;
    s.log.add(SimActor::person, SimLogKind::pasteboardCopied,
              "copied " + simItemsText(board.items) + ", change count " + std::to_string(board.changeCount));
  });
}

DisplayID SimPerson::plugIn(const SimMonitor& monitor) {
  return model_->with([&](SimState& s) { return s.connectDisplay(SimActor::person, monitor); });
}

void SimPerson::unplug(DisplayID display) {
  model_->with([&](SimState& s) { s.disconnectDisplay(SimActor::person, display); });
}

void SimPerson::showCursor(SimCursorKind kind) { showCursor(simCursorPicture(kind)); }

void SimPerson::showCursor(std::optional<SimCursorPicture> picture) {
  model_->with([&](SimState& s) {
    const std::string text = picture ? "cursor " + picture->name : std::string("no cursor");
    s.cursor.show(std::move(picture));
    s.log.add(SimActor::person, SimLogKind::cursorChanged, text);
  });
}

uint32_t SimPerson::openWindow(SimWindow window) {
  return model_->with([&](SimState& s) { return s.addWindow(SimActor::person, std::move(window)); });
}

void SimPerson::toggleMissionControl() {
  model_->with([](SimState& s) { s.toggleMissionControl(SimActor::person); });
}

}  // namespace vx

namespace vx {

void SimPerson::keyRepeat(uint16_t keyCode) {
  model_->with([&](SimState& s) {
    if (s.keyboard.down.contains(keyCode)) s.typedKeyDown(keyCode, true);
  });
}

void SimPerson::grant(Permission permission, bool granted) {
  model_->with([&](SimState& s) {
    const bool screen = permission == Permission::screenRecording;
    (screen ? s.permissions.screenCapture : s.permissions.accessibility) = granted;
    s.log.add(SimActor::person, SimLogKind::permissionChanged,
              std::string(screen ? "Screen Recording" : "Accessibility") + (granted ? " granted" : " revoked"));
  });
}

bool SimPerson::switchDesktop(uint64_t spaceID) {
  return model_->with([&](SimState& s) { return s.activateDesktop(SimActor::person, spaceID); });
}

}  // namespace vx
