// The facets of the X11 desktop's services, as X11Services.cpp puts them together.
#pragma once

#include "Platform/Linux/X11/X11Services.hpp"

#include <memory>

namespace vx::x11 {

std::shared_ptr<Displays> makeDisplays(std::shared_ptr<X11Desktop> desktop);
std::shared_ptr<ScreenCaptureService> makeScreenCapture(std::shared_ptr<X11Desktop> desktop, int scalingThreads);
std::shared_ptr<DisplayPictures> makeDisplayPictures(std::shared_ptr<X11Desktop> desktop);

// Event posting and the keyboard layout share the displays' input connections.
struct InputServices {
  std::shared_ptr<EventPosting> eventPosting;
  std::shared_ptr<KeyboardLayout> keyboardLayout;
};
InputServices makeInput(std::shared_ptr<X11Desktop> desktop);
// The main display's cursor.
std::shared_ptr<SystemCursor> makeSystemCursor(std::shared_ptr<X11Desktop> desktop);

// The windows, clipboard, desktops and screen lock; event posting is `input` with the
// desktop switches and the desktop bar's opening taken out, the workspace `workspace` with
// the desktop changes of the X11 desktop.
struct WindowServices {
  std::shared_ptr<WindowList> windowList;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<Pasteboard> pasteboard;
  std::shared_ptr<WindowServer> windowServer;
  std::shared_ptr<SessionLock> sessionLock;
  std::shared_ptr<EventPosting> eventPosting;
  std::shared_ptr<Workspace> workspace;
};
WindowServices makeWindowServices(std::shared_ptr<X11Desktop> desktop, std::shared_ptr<EventPosting> input,
                                  std::shared_ptr<Workspace> workspace);

}  // namespace vx::x11
