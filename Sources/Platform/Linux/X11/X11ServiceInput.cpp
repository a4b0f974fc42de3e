// The desktop's event posting and keyboard layout. Each display has one input connection,
// made at its first use, whose keyboard layout the injector types with; both are used only
// on that display's queue. Posting is asynchronous there and reads (the cursor, the state,
// the layout) wait for it, so a read sees every event posted before.
#include "Foundation/UTF16.hpp"
#include "Foundation/VXLog.hpp"
#include "Platform/Linux/X11/X11InputInjector.hpp"
#include "Platform/Linux/X11/X11Internal.hpp"
#include "Platform/Linux/X11/X11KeyTable.hpp"
#include "Platform/Linux/X11/X11KeyboardLayout.hpp"
#include "Platform/Linux/X11/X11ServicesInternal.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

namespace vx::x11 {
namespace {

std::u32string codePoints(const std::string& utf8) {
  std::u32string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  for (utf8proc_ssize_t at = 0, size = utf8proc_ssize_t(utf8.size()); at < size;) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p + at, size - at, &c);
    if (n <= 0) break;
    out.push_back(char32_t(c));
    at += n;
  }
  return out;
}

// The combining mark of a spacing accent, as dead keys give them.
char32_t combiningMark(char32_t accent) {
  static const std::map<char32_t, char32_t> marks = {
      {U'\u00B4', U'\u0301'}, {U'`', U'\u0300'},      {U'^', U'\u0302'},      {U'~', U'\u0303'},
      {U'\u00A8', U'\u0308'}, {U'\u00AF', U'\u0304'}, {U'\u02D8', U'\u0306'}, {U'\u02D9', U'\u0307'},
      {U'\u02DA', U'\u030A'}, {U'\u02DD', U'\u030B'}, {U'\u02C7', U'\u030C'}, {U'\u00B8', U'\u0327'},
      {U'\u02DB', U'\u0328'}, {U'\'', U'\u0301'},     {U'"', U'\u0308'},
  };
  auto it = marks.find(accent);
  return it == marks.end() ? 0 : it->second;
}

// The accented character, when the accent and the character make one.
std::optional<char32_t> compose(char32_t accent, char32_t base) {
  const char32_t mark = combiningMark(accent);
  if (!mark) return std::nullopt;
  const utf8proc_int32_t in[2] = {utf8proc_int32_t(base), utf8proc_int32_t(mark)};
  // utf8proc composes strings: the pair goes through UTF-8.
  std::string text;
  for (auto c : in) {
    utf8proc_uint8_t bytes[4];
    text.append(reinterpret_cast<const char*>(bytes), size_t(utf8proc_encode_char(c, bytes)));
  }
  utf8proc_uint8_t* composed = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()));
  if (!composed) return std::nullopt;
  const std::u32string out = codePoints(reinterpret_cast<const char*>(composed));
  std::free(composed);
  if (out.size() != 1) return std::nullopt;
  return out[0];
}

// A snapshot of one keymap: what each Mac key types under each combination of shift, option
// and caps lock.
class X11UnicodeLayout final : public UnicodeKeyLayout {
 public:
  explicit X11UnicodeLayout(const X11KeyboardLayout& layout) : name_(layout.layoutName()) {
    for (uint16_t code = 0; code < 128; ++code) {
      if (!x11KeycodeForMacKey(code)) continue;
      auto& row = keys_[code];
      for (uint32_t column = 0; column < 8; ++column) {
        X11LayoutModifiers m{.shift = (column & 1) != 0, .option = (column & 4) != 0, .capsLock = (column & 2) != 0};
        if (auto t = layout.translate(code, m)) row[column] = *t;
      }
    }
  }

  std::string name() const override { return name_; }

  std::optional<std::u16string> translate(uint16_t keyCode, KeyAction action, uint32_t modifierState, uint32_t,
                                          uint32_t& deadKeyState, size_t maxLength) const override {
    if (action == KeyAction::up) return std::u16string();
    const uint32_t column = ((modifierState & LayoutModifier::shift) ? 1 : 0) |
                            ((modifierState & LayoutModifier::capsLock) ? 2 : 0) |
                            ((modifierState & LayoutModifier::option) ? 4 : 0);
    const char32_t pending = deadKeyState;
    std::u16string out;
    auto row = keys_.find(keyCode);
    if (row == keys_.end()) return out;
    const X11KeyTranslation& t = row->second[column];
    if (t.deadKey) {
      if (pending == 0) {
        deadKeyState = t.deadAccent;
        return out;
      }
      // A second dead key types the first one's accent.
      deadKeyState = 0;
      appendUTF16(out, pending);
      return fits(out, maxLength);
    }
    const std::u32string base = codePoints(t.text);
    if (pending != 0) {
      deadKeyState = 0;
      if (base.size() == 1) {
        if (base[0] == U' ') {
          appendUTF16(out, pending);
          return fits(out, maxLength);
        }
        if (auto c = compose(pending, base[0])) {
          appendUTF16(out, *c);
          return fits(out, maxLength);
        }
      }
      appendUTF16(out, pending);
    }
    for (char32_t c : base) appendUTF16(out, c);
    return fits(out, maxLength);
  }

 private:
  static std::optional<std::u16string> fits(std::u16string text, size_t maxLength) {
    if (text.size() > maxLength) return std::nullopt;
    return text;
  }

  std::string name_;
  std::map<uint16_t, std::array<X11KeyTranslation, 8>> keys_;
};

// The modifier keys by their flag, left key first.
struct ModifierKeys {
  uint64_t flag;
  std::array<uint16_t, 2> codes;
};
constexpr std::array<ModifierKeys, 4> modifierKeys = {{
    {ModifierFlag::shift, {KeyCode::shift, KeyCode::rightShift}},
    {ModifierFlag::control, {KeyCode::control, KeyCode::rightControl}},
    {ModifierFlag::option, {KeyCode::option, KeyCode::rightOption}},
    {ModifierFlag::command, {KeyCode::command, KeyCode::rightCommand}},
}};

// One display's input, used on its queue only.
struct DisplayInput {
  QueueRef queue;
  std::shared_ptr<X11KeyboardLayout> layout;
  std::shared_ptr<X11InputInjector> injector;
  std::shared_ptr<const UnicodeKeyLayout> snapshot;
  std::set<uint16_t> modifiersDown;  // Mac codes
};

// What a pointer query answers, in the display's pixels.
struct PointerState {
  int32_t x = 0;
  int32_t y = 0;
  uint16_t mask = 0;
};

class InputRouter final : public std::enable_shared_from_this<InputRouter> {
 public:
  explicit InputRouter(std::shared_ptr<X11Desktop> desktop) : desktop_(std::move(desktop)) {}

  void start() {
    desktop_->onOffline([weak = weak_from_this()](DisplayID id) {
      if (auto self = weak.lock()) self->forget(id);
    });
  }

  // The display of a pointer event, which then takes the keys too.
  std::optional<X11DisplayRecord> pointerDisplay(Point at) {
    auto display = desktop_->displayAt(at);
    if (!display) display = keyDisplay();
    if (display) {
      std::lock_guard lock(mutex_);
      target_ = display->id;
    }
    return display;
  }

  std::optional<X11DisplayRecord> keyDisplay() {
    DisplayID target;
    {
      std::lock_guard lock(mutex_);
      target = target_;
    }
    if (auto d = desktop_->display(target)) return d;
    return desktop_->display(desktop_->mainDisplay());
  }

  std::shared_ptr<DisplayInput> input(const X11DisplayRecord& display) {
    std::lock_guard lock(mutex_);
    if (auto it = inputs_.find(display.id); it != inputs_.end()) return it->second;
    auto in = std::make_shared<DisplayInput>();
    in->queue = DispatchQueue::makeSerial("x11.input." + std::to_string(display.id), QoS::userInteractive);
    const bool made = in->queue->sync([&] {
      try {
        in->layout = X11KeyboardLayout::make(X11Connection::connect(display.server->displayName(), display.server->cookie()));
        in->injector = X11InputInjector::make(in->layout, in->queue);
        return true;
      } catch (X11Failure failure) {
        vxLog("X11: no input on display " + std::to_string(display.id) + " (" +
              std::to_string(static_cast<int>(failure)) + ")");
        return false;
      }
    });
    if (!made) return nullptr;
    inputs_[display.id] = in;
    return in;
  }

 private:
  void forget(DisplayID id) {
    std::shared_ptr<DisplayInput> in;
    {
      std::lock_guard lock(mutex_);
      auto it = inputs_.find(id);
      if (it == inputs_.end()) return;
      in = it->second;
      inputs_.erase(it);
    }
    // The injector is bound to its queue, and goes there.
    in->queue->async([in] {
      in->injector.reset();
      in->layout.reset();
    });
  }

  const std::shared_ptr<X11Desktop> desktop_;
  std::mutex mutex_;
  std::map<DisplayID, std::shared_ptr<DisplayInput>> inputs_;
  DisplayID target_ = 0;
};

std::optional<PointerState> queryPointer(const DisplayInput& in) {
  const auto& connection = in.layout->connection();
  SigpipeGuard guard;
  xcb_connection_t* c = connection->raw();
  Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(c, xcb_query_pointer(c, connection->root()), nullptr));
  if (!reply) return std::nullopt;
  return PointerState{reply->root_x, reply->root_y, reply->mask};
}

// The X button of a press or release, and whether it is a press; absent for movement and for
// buttons XTest's core pointer lacks here.
std::optional<std::pair<uint8_t, bool>> buttonOf(const PlatformEvent& e) {
  switch (e.type) {
    case EventType::leftMouseDown:
      return std::pair<uint8_t, bool>{1, true};
    case EventType::leftMouseUp:
      return std::pair<uint8_t, bool>{1, false};
    case EventType::rightMouseDown:
      return std::pair<uint8_t, bool>{3, true};
    case EventType::rightMouseUp:
      return std::pair<uint8_t, bool>{3, false};
    case EventType::otherMouseDown:
    case EventType::otherMouseUp: {
      const int64_t number = e.integerFields.contains(EventField::mouseButtonNumber)
                                 ? e.integerField(EventField::mouseButtonNumber)
                                 : int64_t(e.mouseButton);
      if (number != MouseButton::center) return std::nullopt;
      return std::pair<uint8_t, bool>{2, e.type == EventType::otherMouseDown};
    }
    default:
      return std::nullopt;
  }
}

// Holds the modifier keys the flags name and lets go of those they do not, so that a key
// posted with flags types as it would on the Mac; `pressMissing` false only releases.
void matchModifiers(DisplayInput& in, uint64_t flags, bool pressMissing) {
  for (const auto& m : modifierKeys) {
    const bool held = in.modifiersDown.contains(m.codes[0]) || in.modifiersDown.contains(m.codes[1]);
    if ((flags & m.flag) && !held && pressMissing) {
      if (in.injector->key(m.codes[0], true)) in.modifiersDown.insert(m.codes[0]);
    } else if (!(flags & m.flag) && held) {
      for (uint16_t code : m.codes)
        if (in.modifiersDown.erase(code)) in.injector->key(code, false);
    }
  }
}

void perform(DisplayInput& in, const PlatformEvent& e, Point pixel) {
  auto& injector = *in.injector;
  if (e.isMouse()) {
    injector.moveTo(int32_t(pixel.x), int32_t(pixel.y));
    if (auto b = buttonOf(e)) {
      matchModifiers(in, e.flags, true);
      injector.button(b->first, b->second);
    }
    return;
  }
  if (e.type == EventType::scrollWheel) {
    // The Mac's horizontal axis counts to the left.
    if (e.integerField(EventField::scrollWheelIsContinuous) != 0 || e.scrollUnit == ScrollUnit::pixel) {
      auto field = [&](uint32_t f, int32_t fallback) {
        auto it = e.doubleFields.find(f);
        return it == e.doubleFields.end() ? double(fallback) : it->second;
      };
      injector.scrollPixels(-field(EventField::scrollPointDeltaAxis2, e.wheel2),
                            field(EventField::scrollPointDeltaAxis1, e.wheel1));
    } else {
      injector.scrollClicks(-e.wheel2, e.wheel1);
    }
    return;
  }
  if (!e.isKeyboard()) return;
  if (e.type == EventType::flagsChanged) {
    if (e.keyCode == KeyCode::capsLock) {
      // Caps lock toggles on each press: press it when the server's lock differs.
      const auto pointer = queryPointer(in);
      const bool locked = pointer && (pointer->mask & XCB_MOD_MASK_LOCK);
      if (locked != ((e.flags & ModifierFlag::capsLock) != 0)) {
        injector.key(KeyCode::capsLock, true);
        injector.key(KeyCode::capsLock, false);
      }
      return;
    }
    if (injector.key(e.keyCode, e.down)) {
      e.down ? (void)in.modifiersDown.insert(e.keyCode) : (void)in.modifiersDown.erase(e.keyCode);
    }
    return;
  }
  if (!e.unicodeString.empty()) {
    // Text goes through the keymap (or spare keycodes) and brings its own modifiers.
    matchModifiers(in, e.flags, false);
    if (e.down) {
      std::string text = utf8FromUTF16(e.unicodeString);
      injector.typeText(text);
      std::fill(text.begin(), text.end(), '\0');
    }
    return;
  }
  matchModifiers(in, e.flags, e.down);
  injector.key(e.keyCode, e.down);
}

class X11EventPosting final : public EventPosting {
 public:
  X11EventPosting(std::shared_ptr<X11Desktop> desktop, std::shared_ptr<InputRouter> router)
      : desktop_(std::move(desktop)), router_(std::move(router)) {}

  std::optional<EventSourceID> makeSource() override { return nextSource_++; }

  std::optional<PlatformEvent> keyboardEvent(std::optional<EventSourceID> source, uint16_t keyCode, bool down) override {
    return PlatformEvent::keyboard(source, keyCode, down);
  }
  std::optional<PlatformEvent> mouseEvent(std::optional<EventSourceID> source, EventType type, Point at,
                                          uint32_t button) override {
    return PlatformEvent::mouse(source, type, at, button);
  }
  std::optional<PlatformEvent> scrollWheelEvent(std::optional<EventSourceID> source, ScrollUnit unit, int32_t wheel1,
                                                int32_t wheel2) override {
    return PlatformEvent::scrollWheel(source, unit, wheel1, wheel2, cursorPosition().value_or(Point{}));
  }

  void post(const PlatformEvent& event) override {
    const bool pointer = event.isMouse() || event.type == EventType::scrollWheel;
    auto display = pointer ? router_->pointerDisplay(event.location) : router_->keyDisplay();
    if (!display) return;
    auto in = router_->input(*display);
    if (!in) return;
    const Point pixel{std::floor((event.location.x - display->bounds.minX()) * display->scale),
                      std::floor((event.location.y - display->bounds.minY()) * display->scale)};
    in->queue->async([in, event = event, pixel]() mutable {
      if (in->injector) perform(*in, event, pixel);
      std::fill(event.unicodeString.begin(), event.unicodeString.end(), u'\0');
    });
  }

  std::optional<Point> cursorPosition() override {
    auto display = router_->keyDisplay();
    if (!display) return std::nullopt;
    auto pointer = query(*display);
    if (!pointer) return std::nullopt;
    return Point{display->bounds.minX() + pointer->x / display->scale,
                 display->bounds.minY() + pointer->y / display->scale};
  }
  Rect displayBounds(DisplayID display) override {
    auto d = desktop_->display(display);
    return d ? d->bounds : Rect{};
  }
  uint64_t combinedFlags() override {
    auto display = router_->keyDisplay();
    auto pointer = display ? query(*display) : std::nullopt;
    if (!pointer) return 0;
    uint64_t flags = 0;
    if (pointer->mask & XCB_MOD_MASK_SHIFT) flags |= ModifierFlag::shift;
    if (pointer->mask & XCB_MOD_MASK_LOCK) flags |= ModifierFlag::capsLock;
    if (pointer->mask & XCB_MOD_MASK_CONTROL) flags |= ModifierFlag::control;
    if (pointer->mask & XCB_MOD_MASK_1) flags |= ModifierFlag::option;
    if (pointer->mask & XCB_MOD_MASK_4) flags |= ModifierFlag::command;
    return flags;
  }
  bool isButtonDown(uint32_t button) override {
    auto display = router_->keyDisplay();
    auto pointer = display ? query(*display) : std::nullopt;
    if (!pointer) return false;
    switch (button) {
      case MouseButton::left:
        return pointer->mask & XCB_BUTTON_MASK_1;
      case MouseButton::right:
        return pointer->mask & XCB_BUTTON_MASK_3;
      case MouseButton::center:
        return pointer->mask & XCB_BUTTON_MASK_2;
      default:
        return false;
    }
  }
  // No application of the desktop's is known to be in front, and none opens by a Mac path.
  std::optional<std::string> frontmostApplicationName() override { return std::nullopt; }
  bool openApplication(const std::string&) override { return false; }

 private:
  std::optional<PointerState> query(const X11DisplayRecord& display) {
    auto in = router_->input(display);
    if (!in) return std::nullopt;
    return in->queue->sync([&]() -> std::optional<PointerState> {
      if (!in->layout) return std::nullopt;
      return queryPointer(*in);
    });
  }

  const std::shared_ptr<X11Desktop> desktop_;
  const std::shared_ptr<InputRouter> router_;
  std::atomic<EventSourceID> nextSource_{1};
};

class X11KeyboardLayoutService final : public KeyboardLayout {
 public:
  explicit X11KeyboardLayoutService(std::shared_ptr<InputRouter> router) : router_(std::move(router)) {}

  std::shared_ptr<const UnicodeKeyLayout> current() override {
    auto display = router_->keyDisplay();
    if (!display) return nullptr;
    auto in = router_->input(*display);
    if (!in) return nullptr;
    return in->queue->sync([&]() -> std::shared_ptr<const UnicodeKeyLayout> {
      if (!in->layout) return nullptr;
      if (in->layout->refresh(true) || !in->snapshot) in->snapshot = std::make_shared<X11UnicodeLayout>(*in->layout);
      return in->snapshot;
    });
  }
  // An ANSI keyboard's type.
  uint32_t keyboardType() override { return 40; }

 private:
  const std::shared_ptr<InputRouter> router_;
};

}  // namespace

InputServices makeInput(std::shared_ptr<X11Desktop> desktop) {
  auto router = std::make_shared<InputRouter>(desktop);
  router->start();
  return {std::make_shared<X11EventPosting>(desktop, router), std::make_shared<X11KeyboardLayoutService>(router)};
}

}  // namespace vx::x11
