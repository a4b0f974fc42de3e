// The top-level windows of the X displays as the window list answers: the manager's client
// list where an EWMH window manager runs, the root's children otherwise, with the owner's
// process (_NET_WM_PID), the layer (0 for normal windows) and the frame's rectangle in
// global points. Any thread.
#pragma once

#include "Foundation/Geometry.hpp"
#include "Platform/Linux/X11/X11Connection.hpp"
#include "Platform/WindowList.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace vx {

// One X display as the window services see it: a connection of their own (they select no
// events), where its root lies in global points, and its pixels per point.
struct X11Screen {
  std::shared_ptr<X11Connection> connection;
  Point origin;
  double scale = 1;
};
// The displays now, main display first; asked on every call, as displays come and go.
using X11Screens = std::function<std::vector<X11Screen>()>;

// Layers the list gives windows that are not normal application windows.
namespace X11WindowLayer {
inline constexpr int64_t normal = 0;
inline constexpr int64_t floating = 3;  // utility, toolbar and other typed windows
inline constexpr int64_t dock = 20;
inline constexpr int64_t popUp = 101;  // override-redirect windows: menus, tooltips
inline constexpr int64_t desktop = -2147483623;
}  // namespace X11WindowLayer

std::shared_ptr<WindowList> makeX11WindowList(X11Screens screens);

}  // namespace vx
