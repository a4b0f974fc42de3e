// What the window, desktop and clipboard services share: atoms by name, window properties
// read whole, the window manager's part of the root (EWMH) and the top-level windows it
// manages.
#pragma once

#include "Foundation/Geometry.hpp"
#include "Platform/Linux/X11/X11Connection.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vx::x11 {

// Atoms interned once per connection; any thread.
class Atoms final {
 public:
  explicit Atoms(xcb_connection_t* connection) : connection_(connection) {}
  // XCB_ATOM_NONE when the server is gone.
  xcb_atom_t get(const std::string& name);
  // The atom's name; empty when the server cannot tell.
  std::string name(xcb_atom_t atom);

 private:
  xcb_connection_t* connection_;
  std::mutex mutex_;
  std::map<std::string, xcb_atom_t> byName_;
  std::map<xcb_atom_t, std::string> byAtom_;
};

// The atoms of each connection a service has met; a connection that went is forgotten.
class AtomsByConnection final {
 public:
  Atoms& of(const std::shared_ptr<X11Connection>& connection);

 private:
  struct Entry {
    std::weak_ptr<X11Connection> connection;
    std::unique_ptr<Atoms> atoms;
  };
  std::mutex mutex_;
  std::map<const X11Connection*, Entry> entries_;
};

struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  uint8_t format = 0;
  std::vector<uint8_t> data;  // as the server sent it (32-bit items in host order)

  std::vector<uint32_t> cardinals() const;
  std::optional<uint32_t> cardinal() const;
};

// The whole property, read in pieces that fit any request size; absent when the window or
// the property does not exist (or the server is gone), or it grows past `maxBytes`.
std::optional<Property> getProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, bool remove = false,
                                    size_t maxBytes = size_t{64} << 20);

// The window manager that says it follows EWMH: its check window, when it is alive.
std::optional<xcb_window_t> ewmhManager(xcb_connection_t* c, Atoms& atoms, xcb_window_t root);
// Whether the manager supports the hint (in the root's _NET_SUPPORTED).
bool ewmhSupports(xcb_connection_t* c, Atoms& atoms, xcb_window_t root, const std::string& hint);
// A client message to the root window as pagers send them.
void sendRootMessage(xcb_connection_t* c, xcb_window_t root, xcb_atom_t type, xcb_window_t window,
                     const std::vector<uint32_t>& data);

// A top-level window as the list and the accessibility services see it.
struct TopLevel {
  xcb_window_t client = 0;   // the application's window
  xcb_window_t frame = 0;    // its ancestor that is a child of the root (the client without a manager)
  Rect frameBounds;          // the frame's outer rectangle on the root, its border included
  Rect clientBounds;         // the client's rectangle on the root
  bool viewable = false;
  bool overrideRedirect = false;
  std::optional<int32_t> pid;         // _NET_WM_PID
  std::optional<std::string> owner;   // the class part of WM_CLASS
  std::vector<xcb_atom_t> types;      // _NET_WM_WINDOW_TYPE
};

// The top-level windows, front to back: the manager's stacking (or client) list where an
// EWMH manager runs, the root's input-output children otherwise. Windows that vanish
// while being read are left out.
std::vector<TopLevel> topLevels(xcb_connection_t* c, Atoms& atoms, xcb_window_t root);
// One window read as `topLevels` reads it; absent once it has gone.
std::optional<TopLevel> readTopLevel(xcb_connection_t* c, Atoms& atoms, xcb_window_t root, xcb_window_t client);

}  // namespace vx::x11
