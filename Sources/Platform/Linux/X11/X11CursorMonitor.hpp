// The X display's cursor through XFIXES: its picture, hot spot and size, and a notice when
// it changes (the server counts each new cursor with a serial number).
//
// Owns the event stream of its connection (see X11Connection). One user at a time.
#pragma once

#include "Platform/ImageCoding.hpp"
#include "Platform/Linux/X11/X11Connection.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace vx {

struct X11CursorImage {
  // Width and height are the cursor's size; RGBA, alpha not premultiplied (XFIXES hands out
  // premultiplied ARGB).
  RasterImage image;
  uint16_t hotX = 0;
  uint16_t hotY = 0;
  // The pointer's position on the root window when the picture was read.
  int16_t x = 0;
  int16_t y = 0;
  uint32_t serial = 0;
  bool operator==(const X11CursorImage&) const = default;
};

class X11CursorMonitor final {
 public:
  // Throws X11Failure::extension without XFIXES, X11Failure::connection when the server is
  // gone.
  static std::shared_ptr<X11CursorMonitor> make(std::shared_ptr<X11Connection> connection);

  // Whether the cursor changed since the last `current`, from the events that have arrived;
  // with `roundTrip`, after a round trip. True before the first `current`.
  bool hasChanged(bool roundTrip = false);
  // The cursor now; absent when the server is gone.
  std::optional<X11CursorImage> current();
  // The connection's descriptor: readable when a change arrives.
  int eventDescriptor() const;

  // Internal: made by `make`.
  explicit X11CursorMonitor(std::shared_ptr<X11Connection> connection);

 private:
  void drainEvents();

  std::shared_ptr<X11Connection> connection_;
  bool changed_ = true;
};

// Premultiplied ARGB pixels (as 32-bit values) to straight RGBA bytes.
Bytes rgbaFromPremultipliedARGB(const uint32_t* pixels, size_t count);

}  // namespace vx
