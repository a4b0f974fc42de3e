// Other applications' windows on the X displays through the accessibility interface: an
// application is its process id, its "AXWindows" the top-level windows that carry that
// _NET_WM_PID (on screen or not), and "AXPosition" and "AXSize" the frame's rectangle in
// global points, set through the window manager (_NET_MOVERESIZE_WINDOW) where one
// runs and on the window itself otherwise. A window stays on its own display (its own
// server): a position on another display puts it at the same place on its own. X lets any
// client move windows, so the process is always trusted. Any thread.
#pragma once

#include "Platform/Accessibility.hpp"
#include "Platform/Linux/X11/X11WindowList.hpp"

#include <memory>

namespace vx {

std::shared_ptr<Accessibility> makeX11Accessibility(X11Screens screens);

}  // namespace vx
