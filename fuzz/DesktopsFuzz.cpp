// The desktop list read from any answer of the window server, then the hidden-desktop rules
// on what it gave: no crash, and never every desktop hidden.
#include "VXShared/Desktops.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto answer = nlohmann::json::parse(data, data + size, nullptr, false);
  if (answer.is_discarded()) return 0;
  auto desktops = vx::VXDesktops::listFrom(answer);
  std::set<std::string> hidden;
  for (size_t i = 0; i < desktops.size(); i += 2) hidden.insert(desktops[i].key);
  hidden.insert("gone");
  if (!desktops.empty() && vx::VXDesktops::hiddenIndices(desktops, hidden).size() >= desktops.size()) __builtin_trap();
  for (const auto& d : desktops) {
    auto saved = vx::VXDesktops::markedShared(false, d.key, desktops, hidden);
    if (saved && (saved->size() >= desktops.size() || saved->contains("gone"))) __builtin_trap();
    if (auto s = vx::VXDesktops::markedShared(true, d.key, desktops, hidden); !s || s->contains(d.key)) __builtin_trap();
  }
  return 0;
}
