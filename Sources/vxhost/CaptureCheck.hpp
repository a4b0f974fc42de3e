// Does a captured frame show the display it was asked for, or does it look like another
// active display? Frames and display pictures are compared as 48 × 27 grey thumbnails; the
// check names another display only when the frame is clearly unlike its own (a mean
// difference above 22 grey levels) and nearly the same as the other (below 7).
//
// Stateless; any queue. The session runs it on its work queue with the last captured buffer.
#pragma once

#include "Foundation/Bytes.hpp"
#include "Foundation/Geometry.hpp"
#include "Platform/PixelBuffer.hpp"
#include "Platform/ScreenCapture.hpp"

#include <optional>
#include <string_view>

namespace vx::CaptureCheck {

inline constexpr int thumbnailWidth = 48;
inline constexpr int thumbnailHeight = 27;
inline constexpr size_t thumbnailBytes = size_t(thumbnailWidth) * thumbnailHeight;
// The display-picture function, looked up by this name at every use.
inline constexpr std::string_view imageFunctionName = "CGDisplayCreateImage";
inline constexpr size_t maxDisplays = 16;

struct Result {
  std::optional<DisplayID> wrong;  // the display the frame shows instead
  double own = 0;                  // distance to the expected display's picture
  double other = 0;                // distance to the closest other display's; -1 without one
  bool operator==(const Result&) const = default;
};

// 1296 grey values, rows of 48, of a BGRA buffer (premultiplied alpha); nothing for no buffer.
std::optional<Bytes> thumbnail(const PixelBufferRef& buffer);
// The mean absolute difference over the shorter length; 0 when either is empty.
double distance(ByteSpan a, ByteSpan b);
// Nothing when the check cannot be made: no thumbnail of the frame, no picture function, or
// no picture of the expected display.
std::optional<Result> check(DisplayPictures& pictures, const PixelBufferRef& frame, DisplayID expected);

}  // namespace vx::CaptureCheck
