#include "Platform/Linux/X11/X11Accessibility.hpp"

#include "Platform/Linux/X11/X11Internal.hpp"
#include "Platform/Linux/X11/X11Properties.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vx {
namespace {

// An application (no window) or one of its top-level windows on one display.
class X11AXElement final : public AXElement {
 public:
  X11AXElement(int32_t pid, std::weak_ptr<X11Connection> connection, Point origin, double scale, xcb_window_t window)
      : pid(pid), connection(std::move(connection)), origin(origin), scale(scale > 0 ? scale : 1), window(window) {}
  const int32_t pid;
  const std::weak_ptr<X11Connection> connection;
  const Point origin;  // of the display's root, in global points
  const double scale;  // the display's pixels per point
  const xcb_window_t window;
};

const X11AXElement* x11Element(const AXElementRef& element) {
  return dynamic_cast<const X11AXElement*>(element.get());
}

bool fits16(double v) {
  return std::isfinite(v) && v >= std::numeric_limits<int16_t>::min() && v <= std::numeric_limits<int16_t>::max();
}

// _NET_MOVERESIZE_WINDOW: north-west gravity (the frame's corner goes where asked), the
// fields given, from a pager.
constexpr uint32_t northWestGravity = 1;
constexpr uint32_t hasX = 1 << 8, hasY = 1 << 9, hasWidth = 1 << 10, hasHeight = 1 << 11;
constexpr uint32_t fromPager = 2 << 12;

class X11Accessibility final : public Accessibility {
 public:
  explicit X11Accessibility(X11Screens screens) : screens_(std::move(screens)) {}

  bool isProcessTrusted() override { return true; }

  AXElementRef applicationElement(int32_t pid) override {
    return std::make_shared<X11AXElement>(pid, std::weak_ptr<X11Connection>(), Point{}, 1, XCB_WINDOW_NONE);
  }

  // The X server answers for the applications, so there is nothing to wait for; the value
  // is only checked.
  int32_t setMessagingTimeout(const AXElementRef& element, double seconds) override {
    if (!x11Element(element) || !(seconds >= 0)) return AXError::illegalArgument;
    return AXError::success;
  }

  AXRead copyAttributeValue(const AXElementRef& element, const std::string& attribute) override {
    const auto* e = x11Element(element);
    if (!e) return {AXError::illegalArgument, {}};
    if (e->window == XCB_WINDOW_NONE) {
      if (attribute != AXAttribute::windows) return {AXError::attributeUnsupported, {}};
      std::vector<AXElementRef> out;
      for (const auto& screen : screens_()) {
        if (!screen.connection || !screen.connection->isAlive()) continue;
        auto& atoms = atoms_.of(screen.connection);
        for (const auto& w : x11::topLevels(screen.connection->raw(), atoms, screen.connection->root()))
          if (w.pid == e->pid && !w.overrideRedirect)
            out.push_back(std::make_shared<X11AXElement>(e->pid, screen.connection, screen.origin, screen.scale, w.client));
      }
      return {AXError::success, std::move(out)};
    }
    if (attribute != AXAttribute::position && attribute != AXAttribute::size) return {AXError::attributeUnsupported, {}};
    auto connection = e->connection.lock();
    if (!connection || !connection->isAlive()) return {AXError::cannotComplete, {}};
    auto w = x11::readTopLevel(connection->raw(), atoms_.of(connection), connection->root(), e->window);
    if (!w) return {AXError::invalidUIElement, {}};
    if (attribute == AXAttribute::position)
      return {AXError::success, Point{w->frameBounds.origin.x / e->scale + e->origin.x,
                                      w->frameBounds.origin.y / e->scale + e->origin.y}};
    return {AXError::success, Size{w->frameBounds.size.width / e->scale, w->frameBounds.size.height / e->scale}};
  }

  int32_t setAttributeValue(const AXElementRef& element, const std::string& attribute, const AXValue& value) override {
    const auto* e = x11Element(element);
    if (!e || e->window == XCB_WINDOW_NONE) return AXError::illegalArgument;
    const auto* p = std::get_if<Point>(&value);
    const auto* z = std::get_if<Size>(&value);
    if (attribute == AXAttribute::position) {
      if (!p) return AXError::illegalArgument;
    } else if (attribute == AXAttribute::size) {
      if (!z) return AXError::illegalArgument;
    } else {
      return AXError::attributeUnsupported;
    }
    auto connection = e->connection.lock();
    if (!connection || !connection->isAlive()) return AXError::cannotComplete;
    xcb_connection_t* c = connection->raw();
    auto& atoms = atoms_.of(connection);
    // A window that went while the caller held it is gone for good.
    auto w = x11::readTopLevel(c, atoms, connection->root(), e->window);
    if (!w) return AXError::invalidUIElement;

    // What the frame adds around the client, which the manager keeps when it resizes.
    const double extraWidth = w->frameBounds.size.width - w->clientBounds.size.width;
    const double extraHeight = w->frameBounds.size.height - w->clientBounds.size.height;
    double x = 0, y = 0, width = 0, height = 0;
    if (p) {
      x = std::round((p->x - e->origin.x) * e->scale);
      y = std::round((p->y - e->origin.y) * e->scale);
      if (!fits16(x) || !fits16(y)) return AXError::illegalArgument;
      // Each display is a server of its own, and no window leaves its server: a corner on
      // another display is taken at the same place on this one (measured from the global
      // origin, the main display's corner), kept on the screen.
      const double rootWidth = connection->screen().width_in_pixels;
      const double rootHeight = connection->screen().height_in_pixels;
      if (!(x >= 0 && x < rootWidth && y >= 0 && y < rootHeight)) {
        x = std::clamp(std::round(p->x * e->scale), 0.0, std::max(0.0, rootWidth - 1));
        y = std::clamp(std::round(p->y * e->scale), 0.0, std::max(0.0, rootHeight - 1));
      }
    } else {
      width = std::round(z->width * e->scale - extraWidth);
      height = std::round(z->height * e->scale - extraHeight);
      if (!(width >= 1 && height >= 1 && width <= 32767 && height <= 32767)) return AXError::illegalArgument;
    }

    x11::SigpipeGuard guard;
    if (w->frame != w->client &&
        x11::ewmhSupports(c, atoms, connection->root(), "_NET_MOVERESIZE_WINDOW")) {
      const uint32_t flags = northWestGravity | fromPager | (p ? hasX | hasY : hasWidth | hasHeight);
      x11::sendRootMessage(c, connection->root(), atoms.get("_NET_MOVERESIZE_WINDOW"), e->window,
                           {flags, static_cast<uint32_t>(static_cast<int32_t>(x)),
                            static_cast<uint32_t>(static_cast<int32_t>(y)), static_cast<uint32_t>(width),
                            static_cast<uint32_t>(height)});
      return connection->isAlive() ? AXError::success : AXError::cannotComplete;
    }
    // Without a manager (or one that takes no such message) the window itself is moved;
    // a window that went in the meantime answers with an error.
    uint16_t mask = 0;
    uint32_t values[2];
    if (p) {
      mask = XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
      values[0] = static_cast<uint32_t>(static_cast<int32_t>(x));
      values[1] = static_cast<uint32_t>(static_cast<int32_t>(y));
    } else {
      mask = XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
      values[0] = static_cast<uint32_t>(width);
      values[1] = static_cast<uint32_t>(height);
    }
    x11::Reply<xcb_generic_error_t> error(xcb_request_check(c, xcb_configure_window_checked(c, e->window, mask, values)));
    if (!connection->isAlive()) return AXError::cannotComplete;
    if (error) return error->error_code == XCB_WINDOW ? AXError::invalidUIElement : AXError::cannotComplete;
    return AXError::success;
  }

 private:
  const X11Screens screens_;
  x11::AtomsByConnection atoms_;
};

}  // namespace

std::shared_ptr<Accessibility> makeX11Accessibility(X11Screens screens) {
  return std::make_shared<X11Accessibility>(std::move(screens));
}

}  // namespace vx
