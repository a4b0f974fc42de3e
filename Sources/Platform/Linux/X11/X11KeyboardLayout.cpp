#include "Platform/Linux/X11/X11KeyboardLayout.hpp"

#include "Platform/Linux/X11/X11Internal.hpp"
#include "Platform/Linux/X11/X11KeyTable.hpp"

#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <utility>

namespace vx {

namespace {

// The accents of the dead keys, as the spacing characters that show them alone.
constexpr std::pair<uint32_t, char32_t> deadAccents[] = {
    {XKB_KEY_dead_grave, U'`'},          {XKB_KEY_dead_acute, U'\u00B4'},
    {XKB_KEY_dead_circumflex, U'^'},     {XKB_KEY_dead_tilde, U'~'},
    {XKB_KEY_dead_macron, U'\u00AF'},    {XKB_KEY_dead_breve, U'\u02D8'},
    {XKB_KEY_dead_abovedot, U'\u02D9'},  {XKB_KEY_dead_diaeresis, U'\u00A8'},
    {XKB_KEY_dead_abovering, U'\u02DA'}, {XKB_KEY_dead_doubleacute, U'\u02DD'},
    {XKB_KEY_dead_caron, U'\u02C7'},     {XKB_KEY_dead_cedilla, U'\u00B8'},
    {XKB_KEY_dead_ogonek, U'\u02DB'},    {XKB_KEY_dead_iota, U'\u037A'},
    {XKB_KEY_dead_voiced_sound, U'\u309B'}, {XKB_KEY_dead_semivoiced_sound, U'\u309C'},
};

bool isDeadKeysym(uint32_t keysym) { return keysym >= XKB_KEY_dead_grave && keysym <= 0xfe93; }

char32_t accentOf(uint32_t keysym) {
  for (auto [dead, accent] : deadAccents)
    if (dead == keysym) return accent;
  return 0;
}

uint32_t modMask(xkb_keymap* keymap, const char* name) {
  xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
  return index == XKB_MOD_INVALID ? 0 : 1u << index;
}

}  // namespace

std::shared_ptr<X11KeyboardLayout> X11KeyboardLayout::make(std::shared_ptr<X11Connection> connection) {
  if (!connection || !connection->isAlive()) throw X11Failure::connection;
  if (!connection->extensions().xkb.present) throw X11Failure::extension;
  auto layout = std::make_shared<X11KeyboardLayout>(std::move(connection));
  if (!layout->context_) throw X11Failure::resources;
  if (!layout->selectEvents() || !layout->reload()) throw X11Failure::connection;
  return layout;
}

X11KeyboardLayout::X11KeyboardLayout(std::shared_ptr<X11Connection> connection)
    : connection_(std::move(connection)), context_(xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES)) {}

X11KeyboardLayout::~X11KeyboardLayout() {
  if (scratch_) xkb_state_unref(scratch_);
  if (keymap_) xkb_keymap_unref(keymap_);
  if (context_) xkb_context_unref(context_);
}

bool X11KeyboardLayout::selectEvents() {
  x11::SigpipeGuard guard;
  constexpr uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                              XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
  constexpr uint16_t mapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                                XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
  constexpr uint16_t stateParts = XCB_XKB_STATE_PART_MODIFIER_BASE | XCB_XKB_STATE_PART_MODIFIER_LATCH |
                                  XCB_XKB_STATE_PART_MODIFIER_LOCK | XCB_XKB_STATE_PART_GROUP_BASE |
                                  XCB_XKB_STATE_PART_GROUP_LATCH | XCB_XKB_STATE_PART_GROUP_LOCK;
  xcb_xkb_select_events_details_t details{};
  details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
  details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
  details.affectState = stateParts;
  details.stateDetails = stateParts;
  xcb_connection_t* c = connection_->raw();
  auto device = static_cast<xcb_xkb_device_spec_t>(connection_->extensions().coreKeyboard);
  x11::Reply<xcb_generic_error_t> error(xcb_request_check(
      c, xcb_xkb_select_events_aux_checked(c, device, events, 0, 0, mapParts, mapParts, &details)));
  return !error && connection_->isAlive();
}

bool X11KeyboardLayout::reload() {
  x11::SigpipeGuard guard;
  xcb_connection_t* c = connection_->raw();
  const int32_t device = connection_->extensions().coreKeyboard;
  xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context_, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap) return false;
  xkb_state* server = xkb_x11_state_new_from_device(keymap, c, device);
  xkb_state* scratch = xkb_state_new(keymap);
  if (!server || !scratch) {
    if (server) xkb_state_unref(server);
    if (scratch) xkb_state_unref(scratch);
    xkb_keymap_unref(keymap);
    return false;
  }
  if (scratch_) xkb_state_unref(scratch_);
  if (keymap_) xkb_keymap_unref(keymap_);
  keymap_ = keymap;
  scratch_ = scratch;
  state_.depressedModifiers = xkb_state_serialize_mods(server, XKB_STATE_MODS_DEPRESSED);
  state_.latchedModifiers = xkb_state_serialize_mods(server, XKB_STATE_MODS_LATCHED);
  state_.lockedModifiers = xkb_state_serialize_mods(server, XKB_STATE_MODS_LOCKED);
  state_.group = xkb_state_serialize_layout(server, XKB_STATE_LAYOUT_EFFECTIVE);
  xkb_state_unref(server);
  readMasks();
  return true;
}

// The real modifiers behind shift, caps lock, the third level and num lock in this keymap.
// The third level and num lock are found by pressing their keys in a scratch state, since
// which real modifier carries them is the keymap's choice.
void X11KeyboardLayout::readMasks() {
  shiftMask_ = modMask(keymap_, XKB_MOD_NAME_SHIFT);
  capsMask_ = modMask(keymap_, XKB_MOD_NAME_CAPS);
  auto pressed = [&](uint32_t keysym, xkb_state_component which) -> uint32_t {
    auto keycode = keycodeForKeysym(keysym);
    if (!keycode) return 0;
    xkb_state* s = xkb_state_new(keymap_);
    if (!s) return 0;
    xkb_state_update_key(s, *keycode, XKB_KEY_DOWN);
    if (which == XKB_STATE_MODS_LOCKED) xkb_state_update_key(s, *keycode, XKB_KEY_UP);
    uint32_t mask = xkb_state_serialize_mods(s, which);
    xkb_state_unref(s);
    return mask;
  };
  level3Mask_ = pressed(XKB_KEY_ISO_Level3_Shift, XKB_STATE_MODS_DEPRESSED);
  if (!level3Mask_) level3Mask_ = modMask(keymap_, "Mod5");
  numLockMask_ = pressed(XKB_KEY_Num_Lock, XKB_STATE_MODS_LOCKED);
  if (!numLockMask_) numLockMask_ = modMask(keymap_, XKB_MOD_NAME_NUM);
}

bool X11KeyboardLayout::refresh(bool roundTrip) {
  if (roundTrip) connection_->sync();
  const uint8_t xkbEvent = connection_->extensions().xkb.firstEvent;
  const auto device = static_cast<uint8_t>(connection_->extensions().coreKeyboard);
  bool replaced = false;
  while (auto event = connection_->nextEvent()) {
    if ((event->response_type & 0x7f) != xkbEvent) continue;
    // Every XKB event has its own type in the second byte and the device in the ninth.
    const auto* raw = reinterpret_cast<const uint8_t*>(event.get());
    if (raw[8] != device) continue;
    switch (raw[1]) {
      case XCB_XKB_NEW_KEYBOARD_NOTIFY:
      case XCB_XKB_MAP_NOTIFY:
        replaced = true;
        break;
      case XCB_XKB_STATE_NOTIFY: {
        const auto* s = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event.get());
        state_.depressedModifiers = s->baseMods;
        state_.latchedModifiers = s->latchedMods;
        state_.lockedModifiers = s->lockedMods;
        state_.group = s->group;
        break;
      }
      default:
        break;
    }
  }
  return replaced && reload();
}

std::string X11KeyboardLayout::layoutName() const {
  const char* name = xkb_keymap_layout_get_name(keymap_, state_.group);
  return name ? name : "";
}

std::optional<X11KeyTranslation> X11KeyboardLayout::translateWith(uint8_t keycode, uint32_t depressed,
                                                                  uint32_t locked) const {
  if (keycode < xkb_keymap_min_keycode(keymap_) || keycode > xkb_keymap_max_keycode(keymap_)) return std::nullopt;
  xkb_state_update_mask(scratch_, depressed, 0, locked, 0, 0, state_.group);
  X11KeyTranslation out;
  out.keysym = xkb_state_key_get_one_sym(scratch_, keycode);
  if (isDeadKeysym(out.keysym)) {
    out.deadKey = true;
    out.deadAccent = accentOf(out.keysym);
    return out;
  }
  char text[64];
  int n = xkb_state_key_get_utf8(scratch_, keycode, text, sizeof text);
  if (n > 0 && static_cast<size_t>(n) < sizeof text) out.text.assign(text, static_cast<size_t>(n));
  return out;
}

std::optional<X11KeyTranslation> X11KeyboardLayout::translateKeycode(uint8_t keycode,
                                                                     X11LayoutModifiers modifiers) const {
  uint32_t depressed = (modifiers.shift ? shiftMask_ : 0) | (modifiers.option ? level3Mask_ : 0);
  // A Mac keypad has no num lock: it always types digits.
  uint32_t locked = (modifiers.capsLock ? capsMask_ : 0) | numLockMask_;
  return translateWith(keycode, depressed, locked);
}

std::optional<X11KeyTranslation> X11KeyboardLayout::translate(uint16_t macKeyCode,
                                                              X11LayoutModifiers modifiers) const {
  auto keycode = x11KeycodeForMacKey(macKeyCode);
  if (!keycode) return std::nullopt;
  return translateKeycode(*keycode, modifiers);
}

std::optional<X11KeyStroke> X11KeyboardLayout::strokeFor(char32_t character) const {
  return strokeFor(character, state_);
}

std::optional<X11KeyStroke> X11KeyboardLayout::strokeFor(char32_t character, const X11KeyboardState& state) const {
  if (character == 0) return std::nullopt;
  const std::array<std::pair<bool, bool>, 4> combinations = {{{false, false}, {true, false}, {false, true}, {true, true}}};
  const xkb_keycode_t low = xkb_keymap_min_keycode(keymap_), high = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap_), 255);
  for (auto [shift, level3] : combinations) {
    uint32_t depressed = state.depressedModifiers | (shift ? shiftMask_ : 0) | (level3 ? level3Mask_ : 0);
    xkb_state_update_mask(scratch_, depressed, state.latchedModifiers, state.lockedModifiers, 0, 0, state.group);
    for (xkb_keycode_t keycode = low; keycode <= high; ++keycode) {
      if (xkb_state_key_get_utf32(scratch_, keycode) != character) continue;
      X11KeyStroke stroke;
      stroke.keycode = static_cast<uint8_t>(keycode);
      stroke.shift = shift;
      stroke.level3 = level3;
      stroke.macKeyCode = macKeyForX11Keycode(stroke.keycode);
      return stroke;
    }
  }
  return std::nullopt;
}

std::optional<uint8_t> X11KeyboardLayout::keycodeForKeysym(uint32_t keysym) const {
  const xkb_keycode_t low = xkb_keymap_min_keycode(keymap_), high = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap_), 255);
  for (xkb_keycode_t keycode = low; keycode <= high; ++keycode) {
    const xkb_keysym_t* syms = nullptr;
    int n = xkb_keymap_key_get_syms_by_level(keymap_, keycode, 0, 0, &syms);
    for (int i = 0; i < n; ++i)
      if (syms[i] == keysym) return static_cast<uint8_t>(keycode);
  }
  return std::nullopt;
}

std::vector<uint8_t> X11KeyboardLayout::unboundKeycodes() const {
  std::vector<uint8_t> out;
  const xkb_keycode_t low = xkb_keymap_min_keycode(keymap_), high = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap_), 255);
  for (xkb_keycode_t keycode = low; keycode <= high; ++keycode)
    if (xkb_keymap_num_layouts_for_key(keymap_, keycode) == 0) out.push_back(static_cast<uint8_t>(keycode));
  return out;
}

}  // namespace vx
