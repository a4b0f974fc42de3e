// Screen capture and display pictures: what the capture and the capture check rely on of the
// platform's capture service.
//
// The capture service lists the displays it can capture (shareable content) and makes
// streams of one display at a size and rate. A stream hands its samples (a BGRA pixel buffer,
// its presentation time and the frame's attachments) to an output on the queue the output
// was added with; it starts, changes its configuration and stops asynchronously, each
// reporting an error or none on the service's own queue, and it may stop by itself with an
// error, which it reports to the stop handler it was made with.
//
// Display pictures: the active displays and an image of a display, taken through a function
// that the running system may or may not have, looked up by name at each use.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/Geometry.hpp"
#include "Platform/PixelBuffer.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// An error as the platform reports it: a domain, a code and its localised description.
struct CaptureError {
  std::string domain;
  int64_t code = 0;
  std::string description;
  bool operator==(const CaptureError&) const = default;
};

// A display that can be captured. Width and height are in points.
struct ShareableDisplay {
  DisplayID displayID = 0;
  Rect frame;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const ShareableDisplay&) const = default;
};

// What the window server tells of a display besides its geometry. No UUID: the display has
// none that can be had.
struct DisplayFacts {
  std::optional<std::string> uuid;
  uint32_t model = 0;
  uint32_t serial = 0;
  bool operator==(const DisplayFacts&) const = default;
};

// A time as value / timescale seconds, as the media layer keeps it.
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;
  bool valid = false;

  static MediaTime make(int64_t value, int32_t timescale) { return {value, timescale, timescale > 0}; }
  // The same time in another timescale, rounded half away from zero; invalid (value 0) when
  // either this time or the timescale is.
  MediaTime converted(int32_t newTimescale) const {
    if (!valid || timescale <= 0 || newTimescale <= 0) return {};
    const long double exact = static_cast<long double>(value) * newTimescale / timescale;
    const long double rounded = std::round(exact);  // half away from zero
    if (!(rounded < 0x1p63L && rounded >= -0x1p63L)) return {};
    return make(static_cast<int64_t>(rounded), newTimescale);
  }
  bool operator==(const MediaTime&) const = default;
};

inline constexpr uint32_t pixelFormatBGRA = 0x42475241;  // "BGRA"

// The capture resolution a stream is asked for.
enum class CaptureResolution : int32_t { automatic = 0, best = 1, nominal = 2 };

struct StreamConfiguration {
  int32_t width = 0;  // pixels
  int32_t height = 0;
  uint32_t pixelFormat = 0;
  MediaTime minimumFrameInterval;  // invalid: as often as the display changes
  int32_t queueDepth = 3;
  bool showsCursor = true;
  std::string colorSpaceName;  // empty: the display's own
  bool scalesToFit = false;
  bool preservesAspectRatio = false;
  std::optional<uint32_t> backgroundColor;  // BGRA as a little-endian word; absent: the platform's
  CaptureResolution captureResolution = CaptureResolution::automatic;
  bool operator==(const StreamConfiguration&) const = default;
};

inline constexpr std::string_view colorSpaceSRGB = "sRGB";
inline constexpr uint32_t backgroundBlack = 0xFF000000u;

// A whole display, less the windows listed.
struct ContentFilter {
  DisplayID display = 0;
  std::vector<uint32_t> excludedWindows;
  bool operator==(const ContentFilter&) const = default;
};

// The frame information of a sample: the keys of its first attachment dictionary.
namespace FrameInfo {
inline constexpr std::string_view status = "status";            // an integer, FrameStatus
inline constexpr std::string_view contentRect = "contentRect";  // {"X","Y","Width","Height"} in points
inline constexpr std::string_view scaleFactor = "scaleFactor";  // points to pixels
}  // namespace FrameInfo

namespace FrameStatus {
inline constexpr int64_t complete = 0;
inline constexpr int64_t idle = 1;
inline constexpr int64_t blank = 2;
inline constexpr int64_t suspended = 3;
inline constexpr int64_t started = 4;
inline constexpr int64_t stopped = 5;
}  // namespace FrameStatus

enum class StreamOutputType { screen, audio, microphone };

// One sample as an output receives it. Nothing about the attachments' shape is promised.
struct CaptureSample {
  bool valid = true;
  PixelBufferRef imageBuffer;                 // may be null
  std::optional<nlohmann::json> attachments;  // the array of attachment dictionaries, if any
  MediaTime presentationTime;
};

class CaptureStream {
 public:
  using Completion = std::function<void(std::optional<CaptureError>)>;
  using SampleHandler = std::function<void(const CaptureSample& sample, StreamOutputType type)>;
  virtual ~CaptureStream() = default;

  // The handler receives this stream's samples of `type` on `queue`. An error when refused.
  virtual std::optional<CaptureError> addStreamOutput(StreamOutputType type, QueueRef queue,
                                                      SampleHandler handler) = 0;
  // Each reports its outcome once, on the service's own queue. A stream keeps itself alive
  // until its outcome is reported.
  virtual void startCapture(Completion done) = 0;
  virtual void updateConfiguration(StreamConfiguration configuration, Completion done) = 0;
  virtual void stopCapture(Completion done) = 0;
};
using CaptureStreamRef = std::shared_ptr<CaptureStream>;

class ScreenCaptureService {
 public:
  // Either the displays or the error.
  using ContentHandler = std::function<void(std::vector<ShareableDisplay> displays, std::optional<CaptureError>)>;
  // Told once, on the service's own queue, when the stream stops by itself.
  using StopHandler = std::function<void(CaptureError)>;
  virtual ~ScreenCaptureService() = default;

  // The displays that can be captured now; the handler runs once, on the service's queue.
  virtual void shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly, ContentHandler handler) = 0;
  virtual CaptureStreamRef makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                      StopHandler didStop) = 0;
  virtual DisplayFacts displayFacts(DisplayID display) = 0;
};

class DisplayPictures {
 public:
  // A picture of the whole display in BGRA at its pixel size; null when none can be had.
  using CreateImage = std::function<PixelBufferRef(DisplayID)>;
  virtual ~DisplayPictures() = default;

  // The function of that name in the running system; absent when it has none.
  virtual std::optional<CreateImage> lookUpImageFunction(std::string_view name) = 0;
  // The active displays, at most `max`, in the system's order.
  virtual std::vector<DisplayID> activeDisplays(size_t max) = 0;
};

}  // namespace vx
