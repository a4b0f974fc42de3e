// Pictures of an X display's root window, through MIT-SHM: the server writes each picture
// straight into shared memory that is reused from grab to grab. DAMAGE tells whether
// anything changed since the last grab; libswscale scales when the asked size differs from
// the display's, keeping the aspect ratio with black bars (letterbox).
//
// One user at a time (the session's work queue); frames may be released on any thread.
#pragma once

#include "Foundation/Geometry.hpp"
#include "Platform/Linux/X11/X11Connection.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace vx {

struct X11Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const X11Size&) const = default;
};

enum class X11CaptureStatus {
  complete,  // a new picture
  idle,      // nothing changed since the last grab (when unchanged screens are skipped)
  failed,    // this grab failed; a later one may work
  stopped,   // the server is gone: no grab will work again
};

// One picture: rows top to bottom, 4 bytes per pixel in the order blue, green, red, X. The
// fourth byte is X's padding, not alpha: it holds whatever the drawing left there (read it
// as FFmpeg's BGR0). Its memory stays valid and untouched until the last reference goes.
struct X11Frame {
  const uint8_t* pixels = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
  // Where the display's picture lies in the frame, in fractions of its width and height; the
  // rest is black. The whole frame, (0, 0, 1, 1), when the sizes match.
  Rect contentRect{{0, 0}, {1, 1}};
  // The display's size in pixels.
  X11Size displaySize;
  // Dispatch clock when the picture was read.
  uint64_t captureTimeNs = 0;
};

struct X11Grab {
  X11CaptureStatus status = X11CaptureStatus::failed;
  // Set exactly when the status is complete.
  std::shared_ptr<const X11Frame> frame;
};

struct X11CaptureOptions {
  // The frames' size; absent for the display's own size (no scaling, no copy).
  std::optional<X11Size> outputSize;
  // When set, a grab after which nothing changed answers idle without reading the screen.
  bool skipUnchanged = false;
  // Threads of the scaler.
  int scalingThreads = 4;
};

// The letterbox of a `source` picture in an `output` frame: the largest rectangle of the
// source's aspect ratio, centred, in whole pixels (at least one).
struct X11Letterbox {
  uint32_t x = 0;
  uint32_t y = 0;
  X11Size size;
  // The same in fractions of the output.
  Rect contentRect;
};
X11Letterbox letterbox(X11Size source, X11Size output);

class X11ScreenCapture final {
 public:
  // Throws X11Failure::extension without MIT-SHM 1.2 or DAMAGE, X11Failure::pixelFormat
  // unless the root window is 24 bits deep in 32-bit little-endian pixels, and
  // X11Failure::connection when the server is gone.
  static std::shared_ptr<X11ScreenCapture> make(std::shared_ptr<X11Connection> connection,
                                                X11CaptureOptions options = {});
  ~X11ScreenCapture();
  X11ScreenCapture(const X11ScreenCapture&) = delete;
  X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

  // Reads the screen unless nothing changed and unchanged screens are skipped. The first
  // grab always reads.
  X11Grab grab();
  // Whether anything changed since the last grab, from the events that have arrived; with
  // `roundTrip`, after a round trip, so that every change the server made before counts.
  bool hasChanged(bool roundTrip = false);
  // The connection's descriptor: readable when a change arrives (see X11Connection).
  int eventDescriptor() const;
  X11Size displaySize() const { return display_; }
  X11Size outputSize() const { return output_; }

  // Internal: the free memory of frames, which frames hand back when they go.
  struct Pool;
  // Internal: made by `make`.
  X11ScreenCapture(std::shared_ptr<X11Connection> connection, X11CaptureOptions options);

 private:
  void setUp();
  bool readGeometry();
  void drainEvents();
  X11Grab read();

  std::shared_ptr<X11Connection> connection_;
  X11CaptureOptions options_;
  X11Size display_;
  X11Size output_;
  uint32_t damage_ = 0;
  bool changed_ = true;
  // Requests issued from this sequence on come after the last reset of the damage.
  uint32_t resetSequence_ = 0;
  std::shared_ptr<Pool> pool_;
  struct Scaler;
  std::unique_ptr<Scaler> scaler_;
};

}  // namespace vx
