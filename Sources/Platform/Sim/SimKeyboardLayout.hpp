// The simulated Mac's keyboard layouts: tables of what each key types with Shift and
// Option, with dead keys that wait for the next key. Two layouts come with it: "U.S." and
// "German" (an ISO layout where @, [, ], {, }, |, \ and € need Option, and the acute key is
// dead). The section says which one is current.
#pragma once

#include "Platform/KeyboardLayout.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

class SimModel;

struct SimKeyboardLayoutState {
  // By name; absent (or a name the Mac has no table for) is a Mac without a current layout.
  std::optional<std::string> current = "U.S.";
  uint32_t keyboardType = 40;
};

// The layout of that name; nothing for a name it has no table for.
std::shared_ptr<const UnicodeKeyLayout> simKeyLayout(std::string_view name);

std::u16string simUTF16(std::string_view utf8);

class SimKeyboardLayout final : public KeyboardLayout {
 public:
  explicit SimKeyboardLayout(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}

  std::shared_ptr<const UnicodeKeyLayout> current() override;
  uint32_t keyboardType() override;

 private:
  const std::shared_ptr<SimModel> model_;
};

}  // namespace vx
