#include "Platform/Linux/X11/X11CursorMonitor.hpp"

#include "Platform/Linux/X11/X11Internal.hpp"

#include <xcb/xfixes.h>

#include <algorithm>

namespace vx {

Bytes rgbaFromPremultipliedARGB(const uint32_t* pixels, size_t count) {
  Bytes out(count * 4);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t p = pixels[i];
    const uint32_t a = p >> 24;
    uint8_t* o = &out[i * 4];
    if (a == 0) continue;  // fully transparent: all zeros
    auto straight = [a](uint32_t c) { return static_cast<uint8_t>(std::min<uint32_t>(255, (c * 255 + a / 2) / a)); };
    o[0] = straight((p >> 16) & 0xFF);
    o[1] = straight((p >> 8) & 0xFF);
    o[2] = straight(p & 0xFF);
    o[3] = static_cast<uint8_t>(a);
  }
  return out;
}

std::shared_ptr<X11CursorMonitor> X11CursorMonitor::make(std::shared_ptr<X11Connection> connection) {
  if (!connection || !connection->isAlive()) throw X11Failure::connection;
  // Cursor images and their notices are XFIXES 2.0 and later.
  if (!connection->extensions().xfixes.present || connection->extensions().xfixes.majorVersion < 2)
    throw X11Failure::extension;
  auto monitor = std::make_shared<X11CursorMonitor>(std::move(connection));
  x11::SigpipeGuard guard;
  xcb_connection_t* c = monitor->connection_->raw();
  x11::Reply<xcb_generic_error_t> error(xcb_request_check(
      c, xcb_xfixes_select_cursor_input_checked(c, monitor->connection_->root(),
                                                XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR)));
  if (error || !monitor->connection_->isAlive()) throw X11Failure::connection;
  return monitor;
}

X11CursorMonitor::X11CursorMonitor(std::shared_ptr<X11Connection> connection) : connection_(std::move(connection)) {}

void X11CursorMonitor::drainEvents() {
  const uint8_t notify = connection_->extensions().xfixes.firstEvent + XCB_XFIXES_CURSOR_NOTIFY;
  while (auto event = connection_->nextEvent())
    if ((event->response_type & 0x7f) == notify) changed_ = true;
}

bool X11CursorMonitor::hasChanged(bool roundTrip) {
  if (roundTrip) connection_->sync();
  drainEvents();
  return changed_;
}

int X11CursorMonitor::eventDescriptor() const { return connection_->fileDescriptor(); }

std::optional<X11CursorImage> X11CursorMonitor::current() {
  x11::SigpipeGuard guard;
  xcb_connection_t* c = connection_->raw();
  // Notices up to now are answered by this picture.
  drainEvents();
  changed_ = false;
  x11::Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
      xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!reply) {
    changed_ = true;
    return std::nullopt;
  }
  const size_t count = size_t{reply->width} * reply->height;
  if (static_cast<size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(reply.get())) < count) return std::nullopt;
  X11CursorImage out;
  out.image.width = reply->width;
  out.image.height = reply->height;
  out.image.rgba = rgbaFromPremultipliedARGB(xcb_xfixes_get_cursor_image_cursor_image(reply.get()), count);
  out.hotX = reply->xhot;
  out.hotY = reply->yhot;
  out.x = reply->x;
  out.y = reply->y;
  out.serial = reply->cursor_serial;
  return out;
}

}  // namespace vx
