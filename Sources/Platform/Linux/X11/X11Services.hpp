// The real Linux desktop behind the platform services: virtual displays as Xvfb servers the
// host starts, their capture, input and keyboard layout.
//
// The desktop keeps its own record of the displays: each one the host creates is a server
// of exactly its size in pixels, started on the desktop's own queue (a start blocks for a
// moment) and listed once it accepts connections; dropping the display stops its server
// there too. The list, bounds, numbers and UUIDs come from that record. Displays are laid
// out side by side in global points, the main one (the first online) at (0, 0).
//
// Events go to the display under their location; keys go to the display that had the last
// pointer event (the main display before any). The keyboard layout is that display's XKB
// keymap.
//
// The windows, clipboard, desktops and screen lock are the X ones too (X11ServiceWindows.cpp).
//
// Environment: VX_X11_SESSION_COMMAND names a program (with arguments, split at spaces) to
// start on each new display, such as a terminal or a session script.
#pragma once

#include "Foundation/Geometry.hpp"
#include "Platform/Linux/X11/X11ScreenCapture.hpp"
#include "Platform/Linux/X11/XvfbServer.hpp"
#include "Platform/Services.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

inline constexpr const char* x11SessionCommandVariable = "VX_X11_SESSION_COMMAND";

// The errors of the desktop's capture.
namespace X11CaptureError {
inline constexpr std::string_view domain = "X11";
inline constexpr int64_t displayGone = 1;   // the display is not online, or its server ended
inline constexpr int64_t unavailable = 2;   // the server lacks what capture needs
}  // namespace X11CaptureError

struct X11DesktopOptions {
  // Started on each new display; empty for none.
  std::vector<std::string> sessionCommand;
  // The server program and its time limits; the size is each display's own.
  XvfbOptions server;
  int scalingThreads = 4;
};

// The options the environment gives (VX_X11_SESSION_COMMAND).
X11DesktopOptions x11DesktopOptionsFromEnvironment();

// A display as the desktop's record has it.
struct X11DisplayRecord {
  DisplayID id = 0;
  std::string name;
  Rect bounds;          // global points
  X11Size pixels;       // the server's size
  double scale = 1;     // pixels per point
  uint32_t vendor = 0;
  uint32_t model = 0;
  uint32_t serial = 0;
  std::string uuid;
  std::shared_ptr<XvfbServer> server;  // set once online
};

class X11Desktop final : public std::enable_shared_from_this<X11Desktop> {
 public:
  static std::shared_ptr<X11Desktop> make(X11DesktopOptions options = x11DesktopOptionsFromEnvironment());
  // Stops every server still running.
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  // `base` with the displays, capture, display pictures, event posting, keyboard layout,
  // windows, clipboard, desktops, screen lock and cursor of this desktop in place of its own.
  PlatformServices services(PlatformServices base);

  // The online displays, main first.
  std::vector<X11DisplayRecord> online() const;
  std::optional<X11DisplayRecord> display(DisplayID id) const;
  DisplayID mainDisplay() const;
  // Waits until the servers' starts and stops asked for so far are done.
  void settle();
  // Takes every display offline and stops its server now: for a host about to exit without
  // running destructors, so that no server or authority file stays behind.
  void stopAll();

  // Internal: for the services of the desktop.
  struct Display;
  DisplayID create(const VirtualDisplayDescriptor& descriptor);
  bool applySettings(DisplayID id, const VirtualDisplaySettings& settings);
  void drop(DisplayID id);
  // Applies origins in global points; the display that lands at (0, 0) becomes main.
  void arrange(const std::map<DisplayID, Point>& origins);
  // The display whose bounds hold `point` (global points), if any.
  std::optional<X11DisplayRecord> displayAt(Point point) const;
  // Told, on the desktop's queue, when a display goes offline.
  void onOffline(std::function<void(DisplayID)> handler);

  struct PassKey {
    explicit PassKey() = default;
  };
  X11Desktop(PassKey, X11DesktopOptions options);

 private:
  void started(DisplayID id, std::shared_ptr<XvfbServer> server);
  void ended(DisplayID id);
  // Takes the display off the list, with the handlers to tell; nothing when it is not there.
  std::shared_ptr<Display> take(DisplayID id, std::vector<std::function<void(DisplayID)>>& handlers);
  void chooseMain();

  const X11DesktopOptions options_;
  const QueueRef queue_;  // starts and stops servers
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Display>> displays_;  // in the order they were created
  std::vector<std::weak_ptr<XvfbServer>> stopping_;  // dropped, their stop not yet run
  DisplayID main_ = 0;
  DisplayID nextID_ = 1;
  std::vector<std::function<void(DisplayID)>> offline_;
};

// The X11 desktop's services over `base`, with a desktop of its own.
PlatformServices x11Services(PlatformServices base, X11DesktopOptions options = x11DesktopOptionsFromEnvironment());

}  // namespace vx
