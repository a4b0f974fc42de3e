// The desktops of the main X display in the window server's shape: the EWMH desktops where a
// window manager offers them (_NET_NUMBER_OF_DESKTOPS, _NET_CURRENT_DESKTOP), one desktop
// otherwise. Desktop n (from 0) has the space identifier n + 1 and the uuid
// "X11-DESKTOP-<n + 1>", the first none, so that a desktop's key outlives restarts of the
// manager. Switching, adding and removing ask the manager as pagers do; the manager's
// answer shows in the next read. EWMH removes only from the end: a desktop in the middle is
// removed by moving the later desktops' windows down first. Any thread.
#pragma once

#include "Platform/Linux/X11/X11Connection.hpp"
#include "Platform/WindowServer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vx {

namespace x11 {
class Atoms;
}

class X11WindowServer final : public WindowServer {
 public:
  // The only connection it answers for.
  static constexpr int32_t mainConnectionID = 1;

  std::optional<int32_t> mainConnection() override { return mainConnectionID; }
  // One display entry ("Display Identifier" "Main") with the "Spaces" and "Current Space";
  // null for another connection or once the server has gone.
  std::optional<nlohmann::json> managedDisplaySpaces(int32_t connection) override;
  // 0 for another connection or once the server has gone.
  std::optional<uint64_t> activeSpace(int32_t connection) override;

  // Shows the desktop; false without a manager's desktops or for an identifier not listed.
  bool switchTo(uint64_t spaceID);
  // One desktop more at the end; false without a manager's desktops.
  bool addDesktop();
  // The last desktop removed (the manager moves its windows); false without a manager's
  // desktops or when one is left.
  bool removeDesktop();
  // Desktop `index` (from 0) removed: the windows of the later desktops move down one, its
  // own to the desktop before it (the next, for the first), then the last desktop goes.
  // False as above, and for an index not listed.
  bool removeDesktop(uint32_t index);

  struct Desktops {
    uint32_t count = 1;
    uint32_t current = 0;  // from 0
    bool managed = false;  // a manager offers them
  };
  // The desktops now; absent once the server has gone.
  std::optional<Desktops> desktops() { return read(); }

  // Internal: made by the factory.
  explicit X11WindowServer(std::shared_ptr<X11Connection> connection);
  ~X11WindowServer() override;

 private:
  std::optional<Desktops> read();

  const std::shared_ptr<X11Connection> connection_;
  const std::unique_ptr<x11::Atoms> atoms_;
};

// The uuid of desktop `index` (from 0); empty for the first.
std::string x11DesktopUUID(uint32_t index);

// On a connection of its own (it reads no events).
std::shared_ptr<X11WindowServer> makeX11WindowServer(std::shared_ptr<X11Connection> connection);

}  // namespace vx
