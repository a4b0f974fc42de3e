// The simulated Mac's hardware keyboard: the keyboard section of the model (what is held
// down, whoever pressed it) and the HIDState facet the host reads it through.
#pragma once

#include "Platform/HIDState.hpp"

#include <cstdint>
#include <memory>
#include <set>

namespace vx {

class SimModel;

struct SimKeyboardState {
  std::set<uint16_t> down;
  bool capsLock = false;

  // A modifier key sets its flag while it, or its twin on the other side, is down; Caps
  // Lock's flag follows its toggle, not the key. Always carries the non-coalesced bit.
  uint64_t flags() const;
  // False when nothing changed: the key was already down, or already up. Each press of
  // Caps Lock toggles its flag.
  bool keyDown(uint16_t keyCode);
  bool keyUp(uint16_t keyCode);
};

class SimHID final : public HIDState {
 public:
  explicit SimHID(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}

  uint64_t flags() override;
  bool isKeyDown(uint16_t keyCode) override;

 private:
  const std::shared_ptr<SimModel> model_;
};

}  // namespace vx
