// One client connection to an X display, with the extensions the desktop uses queried once.
//
// The connection authenticates with the display's own MIT-MAGIC-COOKIE-1, never with the
// user's authority file. When the server goes away nothing crashes: requests become no-ops,
// replies are absent, `isAlive` turns false, and every object built on the connection
// answers with its failure value.
//
// Events go to whoever reads them: give each object that consumes events (a capture, a
// cursor monitor, a keyboard layout) a connection of its own. xcb itself is thread-safe;
// the objects built on a connection are for one user at a time unless they say otherwise.
#pragma once

#include "Foundation/SecretBytes.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace vx {

// Thrown as the value by the X11 desktop's factories: `throw X11Failure::connection;`.
enum class X11Failure {
  serverMissing,  // no X server program to start
  serverStart,    // the server did not start, or ended before it was ready
  privateFiles,   // the private folder or the authority file could not be made
  connection,     // the display refused the connection, or it is gone
  extension,      // the display lacks an extension (or version) the object needs
  pixelFormat,    // the screen's pixels are not 32-bit little-endian of depth 24 or 32
  resources,      // shared memory, identifiers or memory ran out
};

struct X11Extension {
  bool present = false;
  uint8_t majorOpcode = 0;
  uint8_t firstEvent = 0;
  uint8_t firstError = 0;
  uint32_t majorVersion = 0;
  uint32_t minorVersion = 0;
};

// What the display offers, as it answered at connection time.
struct X11Extensions {
  X11Extension shm;     // MIT-SHM; file-descriptor passing needs 1.2
  X11Extension damage;  // DAMAGE
  X11Extension xfixes;  // XFIXES; cursor images and notifications need 2.0 or later
  X11Extension xtest;   // XTEST
  X11Extension xkb;     // XKEYBOARD, set up for libxkbcommon
  X11Extension randr;   // RANDR
  // The XKB device of the core keyboard; -1 without XKB.
  int32_t coreKeyboard = -1;
};

struct X11EventDeleter {
  void operator()(xcb_generic_event_t* event) const { std::free(event); }
};
using X11Event = std::unique_ptr<xcb_generic_event_t, X11EventDeleter>;

class X11Connection final {
 public:
  // Connects to `display` (":N") on screen 0. Throws X11Failure::connection when the display
  // is unreachable or refuses the cookie.
  static std::shared_ptr<X11Connection> connect(const std::string& display, const SecretBytes& cookie);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  // For the requests of the objects built on this connection.
  xcb_connection_t* raw() const { return connection_; }
  const xcb_screen_t& screen() const { return *screen_; }
  xcb_window_t root() const { return screen_->root; }
  const std::string& displayName() const { return display_; }
  const X11Extensions& extensions() const { return extensions_; }

  // Readable when the server sent something: the descriptor for a dispatch read source.
  // Replies that a call waits for may pull events off the socket too, so whoever reads
  // events also drains them after its own calls.
  int fileDescriptor() const;
  // False once the server has gone or the connection broke; stays false.
  bool isAlive() const;
  // Sends what is buffered. False when the connection is lost.
  bool flush();
  // One round trip: once it returns, every event the server sent before has arrived. False
  // when the connection is lost.
  bool sync();
  // The next event, read from the socket or already queued; null when there is none or the
  // connection is lost. Errors of unchecked requests arrive here too (response type 0).
  X11Event nextEvent();

  // Internal: made by `connect`.
  X11Connection(xcb_connection_t* connection, std::string display);

 private:
  void queryExtensions();

  xcb_connection_t* connection_;
  std::string display_;
  const xcb_screen_t* screen_ = nullptr;
  X11Extensions extensions_;
};

}  // namespace vx
