// The simulated Mac's screen capture and display pictures: the capture section of the model
// (what each display's picture shows, the streams that run, and what a test makes the
// system do or refuse), the picture of a display as a scene a test can read, and the
// ScreenCaptureService and DisplayPictures facets the host uses.
//
// Pictures are drawn, not loaded: each display shows its own background colour, a menu bar,
// its label, the windows a test put on it and, when asked, a square that moves with time;
// while the screen is locked the main display shows the lock screen instead (simLockPicture).
// What should be where is the scene (simPicture): the same rectangles the drawing paints,
// so a test can compare a captured or decoded picture with it.
#pragma once

#include "Platform/ScreenCapture.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vx {

class SimModel;
struct SimState;

// BGRA as a little-endian word, opaque.
constexpr uint32_t simColour(uint8_t r, uint8_t g, uint8_t b) {
  return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | 0xFF000000u;
}

// A window of another application as the picture shows it, in the display's own points.
struct SimPictureWindow {
  Rect frame;
  uint32_t colour = simColour(250, 250, 250);
  std::string title;
  bool operator==(const SimPictureWindow&) const = default;
};

// A display's picture as a test sets it; what is not set comes from the display.
struct SimPictureSettings {
  std::optional<uint32_t> background;  // else one of a palette, by display identifier
  std::optional<std::string> label;    // else "DISPLAY <id>"
  std::vector<SimPictureWindow> windows;
  bool motion = false;  // a square that moves across the lower part of the display
  double scale = 1;     // pixels per point of the display's image
  bool operator==(const SimPictureSettings&) const = default;
};

struct SimSceneRect {
  Rect rect;  // display points
  uint32_t colour = 0;
  bool operator==(const SimSceneRect&) const = default;
};

// What a display shows at one instant: rectangles painted in order, in the display's points;
// the first covers the whole display. Those before `staticCount` do not change with time.
struct SimScene {
  Size size;
  std::vector<SimSceneRect> rects;
  size_t staticCount = 0;

  // The colour the drawing gives the point.
  uint32_t colourAt(Point p) const;
  // Paints the scene scaled into the pixels (x, y, width, height) of the buffer, the rects
  // from `first` on; the rest of the buffer stays as it was.
  void draw(PixelBuffer& buffer, int32_t x, int32_t y, int32_t width, int32_t height, size_t first = 0) const;
  bool operator==(const SimScene&) const = default;
};

// The letterbox of a picture of `source` points in a frame of `width` × `height` pixels: the
// largest rectangle of the source's aspect ratio, centred, in whole pixels.
struct SimLetterbox {
  int32_t x = 0, y = 0, width = 0, height = 0;
};
SimLetterbox simLetterbox(Size source, int32_t width, int32_t height);

// A stream as the Mac sees it.
struct SimStreamRecord {
  uint64_t id = 0;
  DisplayID display = 0;
  StreamConfiguration configuration;
  bool running = false;
  uint64_t framesDelivered = 0;  // samples handed to outputs, complete or not
  std::optional<CaptureError> failWith;  // the Mac stops the stream with this at its next frame
};

// How one of the next samples of a display's streams comes out.
struct SimFrameTweak {
  std::optional<nlohmann::json> attachments;  // replaces the sample's own; null: none at all
  bool invalid = false;
  bool noImage = false;
  std::optional<MediaTime> presentationTime;
  std::optional<StreamOutputType> as;  // handed to the screen outputs as another type

  static SimFrameTweak status(int64_t frameStatus);
  static SimFrameTweak at(MediaTime time);
};

struct SimCaptureState {
  std::map<DisplayID, SimPictureSettings> pictures;
  // What the window server tells beyond the display section; absent: made from the display.
  std::map<DisplayID, DisplayFacts> facts;

  // A display is listed in the shareable content only from this lookup on (1: the first).
  std::map<DisplayID, uint64_t> listedFrom;
  uint64_t contentLookups = 0;

  // What the system refuses.
  std::optional<CaptureError> contentError;
  std::optional<CaptureError> outputError;
  std::optional<CaptureError> startError;
  std::optional<CaptureError> updateError;
  std::optional<CaptureError> stopError;
  bool imageFunctionPresent = true;
  std::set<DisplayID> withoutImage;  // displays whose image cannot be had
  uint64_t imagesTaken = 0;

  // Applied to the next samples of any stream of the display, one a sample.
  std::map<DisplayID, std::deque<SimFrameTweak>> tweaks;

  std::vector<SimStreamRecord> streams;
  uint64_t nextStreamID = 1;
  // Streams that show another display's picture than their own, by stream: what a capture
  // gone astray looks like. Streams made later show their own display again.
  std::map<uint64_t, DisplayID> shows;
  // Every stream of a display, those made later too, shows this other display's picture.
  std::map<DisplayID, DisplayID> showsInstead;

  SimStreamRecord* stream(uint64_t id);
  std::vector<const SimStreamRecord*> runningOn(DisplayID display) const;
  // Every running stream of the display stops with the error at its next frame.
  void failStreams(DisplayID display, const CaptureError& error);
  // The running streams of each display show the other's picture from their next frame on.
  void crossStreams(DisplayID a, DisplayID b);
};

// The picture of an online display at a dispatch-clock instant; absent for a display that
// is not online.
std::optional<SimScene> simPicture(const SimState& state, DisplayID display, uint64_t atNs);
// The lock screen as a display of this size shows it: a near-black background that no
// desktop of the palette comes close to, even in grey, with the word "LOCKED", the user's
// picture and name, and the password field with a dot for each character typed.
SimScene simLockPicture(const SimState& state, Size size);
// The background of the lock screen.
inline constexpr uint32_t simLockBackground = simColour(10, 12, 20);
// The display's size in pixels, as its image has it.
std::optional<std::pair<int32_t, int32_t>> simPixelSize(const SimState& state, DisplayID display);

class SimScreenCapture final : public ScreenCaptureService {
 public:
  explicit SimScreenCapture(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}

  void shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly, ContentHandler handler) override;
  CaptureStreamRef makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                              StopHandler didStop) override;
  DisplayFacts displayFacts(DisplayID display) override;

 private:
  const std::shared_ptr<SimModel> model_;
};

class SimDisplayPictures final : public DisplayPictures {
 public:
  // The one function of its kind the simulated Mac has.
  static constexpr std::string_view imageFunctionName = "CGDisplayCreateImage";

  explicit SimDisplayPictures(std::shared_ptr<SimModel> model) : model_(std::move(model)) {}

  std::optional<CreateImage> lookUpImageFunction(std::string_view name) override;
  std::vector<DisplayID> activeDisplays(size_t max) override;

 private:
  const std::shared_ptr<SimModel> model_;
};

// Draws the picture of a display at its pixel size, as its image shows it.
PixelBufferRef simDrawImage(const SimScene& scene, int32_t width, int32_t height);

}  // namespace vx
