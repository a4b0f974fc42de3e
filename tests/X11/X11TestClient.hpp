// What the X11 tests share: a server per test (skipped where Xvfb is not installed) and a
// tiny X client of the test's own that draws, reads the pointer, reads typed keys and sets
// the cursor.
#pragma once

#include "Platform/Linux/X11/X11Connection.hpp"
#include "Platform/Linux/X11/XvfbServer.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>
// One of the XKB protocol's fields is named after a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#define VX_REQUIRE_XVFB()                                                     \
  do {                                                                        \
    if (!::vx::XvfbServer::findExecutable()) GTEST_SKIP() << "Xvfb is not installed"; \
  } while (0)

namespace vx::test {

inline std::shared_ptr<XvfbServer> startXvfb(uint32_t width, uint32_t height) {
  XvfbOptions options;
  options.width = width;
  options.height = height;
  return XvfbServer::start(options);
}

// A BGRX picture with something different in every pixel and every channel, the padding
// byte included.
inline Bytes testPattern(uint32_t width, uint32_t height, uint8_t seed = 0) {
  Bytes out(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &out[(size_t{y} * width + x) * 4];
      p[0] = static_cast<uint8_t>(x * 7 + seed);
      p[1] = static_cast<uint8_t>(y * 13 + seed);
      p[2] = static_cast<uint8_t>((x ^ y) + seed);
      p[3] = static_cast<uint8_t>(x + y);
    }
  return out;
}

class TestClient {
 public:
  explicit TestClient(const XvfbServer& server) : x_(X11Connection::connect(server.displayName(), server.cookie())) {
    gc_ = xcb_generate_id(c());
    xcb_create_gc(c(), gc_, x_->root(), 0, nullptr);
  }
  ~TestClient() {
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
  }

  xcb_connection_t* c() const { return x_->raw(); }
  X11Connection& connection() { return *x_; }

  // Draws BGRX pixels on the root window, in strips that fit any request size.
  void putImage(int16_t left, int16_t top, uint16_t width, uint16_t height, const Bytes& pixels) {
    const size_t row = size_t{width} * 4;
    const uint16_t rowsPerStrip = static_cast<uint16_t>(std::max<size_t>(1, 200'000 / row));
    for (uint16_t y = 0; y < height; y = static_cast<uint16_t>(y + rowsPerStrip)) {
      const uint16_t rows = std::min<uint16_t>(rowsPerStrip, static_cast<uint16_t>(height - y));
      xcb_put_image(c(), XCB_IMAGE_FORMAT_Z_PIXMAP, x_->root(), gc_, width, rows, left,
                    static_cast<int16_t>(top + y), 0, 24, static_cast<uint32_t>(row * rows), pixels.data() + row * y);
    }
    x_->sync();
  }
  void fill(int16_t left, int16_t top, uint16_t width, uint16_t height, uint32_t pixel) {
    xcb_change_gc(c(), gc_, XCB_GC_FOREGROUND, &pixel);
    xcb_rectangle_t r{left, top, width, height};
    xcb_poly_fill_rectangle(c(), x_->root(), gc_, 1, &r);
    x_->sync();
  }

  std::pair<int, int> pointer() {
    xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(c(), xcb_query_pointer(c(), x_->root()), nullptr);
    if (!r) return {-1, -1};
    std::pair<int, int> out{r->root_x, r->root_y};
    std::free(r);
    return out;
  }

  // A window over the whole screen that has the keyboard focus and reads keys and buttons.
  void openInputWindow() {
    const xcb_screen_t& s = x_->screen();
    window_ = xcb_generate_id(c());
    const uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
                                      XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c(), XCB_COPY_FROM_PARENT, window_, s.root, 0, 0, s.width_in_pixels, s.height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s.root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                      values);
    xcb_map_window(c(), window_);
    waitFor([](const xcb_generic_event_t& e) { return (e.response_type & 0x7f) == XCB_MAP_NOTIFY; });
    xcb_set_input_focus(c(), XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    // An XKB client hears of keymap changes only when it asks to.
    const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    const uint16_t parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
    xcb_xkb_select_events_details_t details{};
    details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    xcb_xkb_select_events_aux(c(), static_cast<xcb_xkb_device_spec_t>(x_->extensions().coreKeyboard), events, 0, 0,
                              parts, parts, &details);
    x_->sync();
    reloadKeymap();
  }

  // The text of the key presses that arrive until `count` characters came or the time ran
  // out, translated with the server's keymap as it was at each press.
  std::string typedText(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::u32string seen;
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen.size() < count) {
      auto event = next(deadline);
      if (!event) break;
      const uint8_t type = event->response_type & 0x7f;
      if (type == XCB_MAPPING_NOTIFY || type == x_->extensions().xkb.firstEvent) reloadKeymap();
      if (type != XCB_KEY_PRESS) continue;
      const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
      xkb_state* state = xkb_state_new(keymap_);
      xkb_state_update_mask(state, key->state & 0xFF, 0, 0, 0, 0, (key->state >> 13) & 3);
      char buffer[16];
      int n = xkb_state_key_get_utf8(state, key->detail, buffer, sizeof buffer);
      const uint32_t cp = xkb_state_key_get_utf32(state, key->detail);
      xkb_state_unref(state);
      if (n <= 0 || cp == 0) continue;  // modifier keys
      text.append(buffer, static_cast<size_t>(n));
      seen.push_back(cp);
    }
    return text;
  }

  // Button presses (positive) and releases (negative) that arrive within the time-out.
  std::vector<int> buttons(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::vector<int> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
      auto event = next(deadline);
      if (!event) break;
      const uint8_t type = event->response_type & 0x7f;
      const auto* b = reinterpret_cast<const xcb_button_press_event_t*>(event.get());
      if (type == XCB_BUTTON_PRESS) out.push_back(b->detail);
      if (type == XCB_BUTTON_RELEASE) out.push_back(-b->detail);
    }
    return out;
  }

  // A 16x16 cursor from two bitmaps: `source` bits in the foreground colour, the rest of
  // `mask` in the background colour, transparent elsewhere. Set on the root window.
  void setRootCursor(const std::function<bool(int, int)>& source, const std::function<bool(int, int)>& mask,
                     uint16_t hotX, uint16_t hotY, std::array<uint16_t, 3> fore, std::array<uint16_t, 3> back) {
    auto bitmap = [&](const std::function<bool(int, int)>& bit) {
      xcb_pixmap_t p = xcb_generate_id(c());
      xcb_create_pixmap(c(), 1, p, x_->root(), 16, 16);
      xcb_gcontext_t g = xcb_generate_id(c());
      uint32_t zero = 0;
      xcb_create_gc(c(), g, p, XCB_GC_FOREGROUND, &zero);
      xcb_rectangle_t all{0, 0, 16, 16};
      xcb_poly_fill_rectangle(c(), p, g, 1, &all);
      uint32_t one = 1;
      xcb_change_gc(c(), g, XCB_GC_FOREGROUND, &one);
      std::vector<xcb_point_t> points;
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          if (bit(x, y)) points.push_back({static_cast<int16_t>(x), static_cast<int16_t>(y)});
      xcb_poly_point(c(), XCB_COORD_MODE_ORIGIN, p, g, static_cast<uint32_t>(points.size()), points.data());
      xcb_free_gc(c(), g);
      return p;
    };
    xcb_pixmap_t s = bitmap(source), m = bitmap(mask);
    xcb_cursor_t cursor = xcb_generate_id(c());
    xcb_create_cursor(c(), cursor, s, m, fore[0], fore[1], fore[2], back[0], back[1], back[2], hotX, hotY);
    xcb_change_window_attributes(c(), x_->root(), XCB_CW_CURSOR, &cursor);
    xcb_free_pixmap(c(), s);
    xcb_free_pixmap(c(), m);
    x_->sync();
  }

 private:
  X11Event next(std::chrono::steady_clock::time_point deadline) {
    x_->flush();
    for (;;) {
      if (auto event = x_->nextEvent()) return event;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !x_->isAlive()) return nullptr;
      pollfd p{x_->fileDescriptor(), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }
  void waitFor(const std::function<bool(const xcb_generic_event_t&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (auto event = next(deadline))
      if (match(*event)) return;
    ADD_FAILURE() << "the event did not come";
  }
  void reloadKeymap() {
    if (!context_) context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = xkb_x11_keymap_new_from_device(context_, c(), x_->extensions().coreKeyboard, XKB_KEYMAP_COMPILE_NO_FLAGS);
    ASSERT_NE(keymap_, nullptr);
  }

  std::shared_ptr<X11Connection> x_;
  xcb_gcontext_t gc_ = 0;
  xcb_window_t window_ = 0;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
};

}  // namespace vx::test
