#include "vxhost/ScreenLock.hpp"

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/SecretBytes.hpp"
#include "Foundation/UTF16.hpp"
#include "Platform/EventPosting.hpp"
#include "Platform/KeyboardLayout.hpp"
#include "Platform/Power.hpp"
#include "Platform/SessionLock.hpp"

#include <utf8proc.h>

#include <array>
#include <string>
#include <vector>

namespace vx::ScreenLock {
namespace {

constexpr Nanos keyPause = 14ms;

struct Combination {
  uint32_t modifierState;
  uint64_t flags;
};
// Tried in this order: a character keeps the first key that types it.
constexpr std::array<Combination, 4> combinations{{
    {0, 0},
    {LayoutModifier::shift, ModifierFlag::shift},
    {LayoutModifier::option, ModifierFlag::option},
    {LayoutModifier::shift | LayoutModifier::option, ModifierFlag::shift | ModifierFlag::option},
}};

void wipe(std::u16string& text) {
  secureWipe({reinterpret_cast<uint8_t*>(text.data()), text.size() * sizeof(char16_t)});
  text.clear();
}

// The password's characters as a person sees them, each in UTF-16. Bytes that are not
// UTF-8 become U+FFFD. Every buffer is sized before it is filled: a buffer that grew would
// leave a copy of the password behind, unwiped.
std::vector<std::u16string> graphemes(std::string_view utf8) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  const auto size = static_cast<utf8proc_ssize_t>(utf8.size());
  auto next = [&](utf8proc_ssize_t at, utf8proc_int32_t& c) {
    utf8proc_ssize_t n = utf8proc_iterate(bytes + at, size - at, &c);
    if (n <= 0) {
      c = 0xFFFD;
      n = 1;
    }
    return n;
  };
  // Where each character starts, then each one converted into a buffer of its own.
  std::vector<utf8proc_ssize_t> starts;
  utf8proc_int32_t previous = -1, state = 0;
  for (utf8proc_ssize_t at = 0; at < size;) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = next(at, c);
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, c, &state)) starts.push_back(at);
    previous = c;
    at += n;
  }
  std::vector<std::u16string> out(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    const utf8proc_ssize_t end = i + 1 < starts.size() ? starts[i + 1] : size;
    out[i].reserve(static_cast<size_t>(end - starts[i]));  // never more units than bytes
    for (utf8proc_ssize_t at = starts[i]; at < end;) {
      utf8proc_int32_t c = 0;
      at += next(at, c);
      appendUTF16(out[i], static_cast<char32_t>(c));
    }
  }
  return out;
}

LayoutMap layoutMap() {
  LayoutMap map;
  auto service = PlatformService<KeyboardLayout>::get();
  auto layout = service->current();
  if (!layout) return map;
  const uint32_t keyboardType = service->keyboardType();
  for (const auto& combination : combinations) {
    for (uint16_t code = 0; code < 128; ++code) {
      uint32_t deadKeyState = 0;
      auto units = layout->translate(code, KeyAction::down, combination.modifierState, keyboardType, deadKeyState, 4);
      if (!units || units->size() != 1) continue;
      const char16_t unit = (*units)[0];
      if ((unit >= 0xD800 && unit <= 0xDFFF) || unit < 0x20) continue;
      map.try_emplace(unit, KeyStroke{code, combination.flags});
    }
  }
  return map;
}

class TypingRun final {
 public:
  TypingRun(std::string_view password, const std::function<bool()>& authorized)
      : authorized_(authorized),
        events_(PlatformService<EventPosting>::get()),
        power_(PlatformService<Power>::get()),
        characters_(graphemes(password)) {}
  // The last way out of every run.
  ~TypingRun() {
    if (assertion_ != 0) power_->releaseAssertion(assertion_);
    for (auto& c : characters_) wipe(c);
  }
  TypingRun(const TypingRun&) = delete;
  TypingRun& operator=(const TypingRun&) = delete;

  void run() {
    power_->declareUserActivity(assertionName, UserActivityType::localUser, assertion_);
    Dispatch::sleepFor(800ms);
    if (!check()) return;
    source_ = events_->makeSource();

    for (int pair = 0; pair < 2; ++pair) {
      if (pair == 1) Dispatch::sleepFor(700ms);
      for (bool down : {true, false}) {
        auto e = events_->keyboardEvent(source_, KeyCode::a, down);
        if (!e) continue;
        e->flags = ModifierFlag::command;
        if (!send(*e)) return;
      }
    }

    Dispatch::sleepFor(150ms);
    const LayoutMap map = layoutMap();
    for (auto& character : characters_) {
      if (!check()) return;
      const KeyStroke* stroke = nullptr;
      if (character.size() == 1) {
        if (auto it = map.find(character[0]); it != map.end()) stroke = &it->second;
      }
      for (bool down : {true, false}) {
        auto e = events_->keyboardEvent(source_, stroke ? stroke->code : 0, down);
        if (!e) continue;
        e->flags = stroke ? stroke->flags : 0;
        e->unicodeString = character;
        const bool sent = send(*e);
        wipe(e->unicodeString);
        if (!sent) return;
      }
    }

    Dispatch::sleepFor(150ms);
    for (bool down : {true, false}) {
      auto e = events_->keyboardEvent(source_, KeyCode::returnKey, down);
      if (!e) continue;
      e->flags = 0;
      if (!send(*e)) return;
    }
  }

 private:
  bool check() {
    const bool allowed = DispatchQueue::main()->sync([this] { return authorized_(); });
    return allowed && isLocked();
  }
  // Check, post, pause; false when the check stops the run. A key whose down went out
  // still gets its up, so that no key is left held at the system: a release types nothing.
  bool send(const PlatformEvent& e) {
    if (!check()) {
      if (!e.down) events_->post(e);
      return false;
    }
    events_->post(e);
    Dispatch::sleepFor(keyPause);
    return true;
  }

  const std::function<bool()>& authorized_;
  std::shared_ptr<EventPosting> events_;
  std::shared_ptr<Power> power_;
  std::vector<std::u16string> characters_;
  std::optional<EventSourceID> source_;
  uint32_t assertion_ = 0;
};

}  // namespace

bool isLocked(const std::optional<nlohmann::json>& sessionDictionary) {
  if (!sessionDictionary || !sessionDictionary->is_object()) return false;
  auto it = sessionDictionary->find("CGSSessionScreenIsLocked");
  if (it == sessionDictionary->end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return false;
}

bool isLocked() { return isLocked(PlatformService<SessionLock>::get()->currentSessionDictionary()); }

void type(std::string_view password, const std::function<bool()>& authorized) {
  TypingRun run(password, authorized);
  run.run();
}

LayoutMap layoutMapForTest() { return layoutMap(); }

}  // namespace vx::ScreenLock
