// The desktop's system cursor over X11CursorMonitor: the main display's XFIXES cursor, its
// picture as the one bitmap representation, with its hot spot and its size in points equal
// to its pixels. An unchanged cursor answers the same object and pixels, read once.
#include "Platform/Linux/X11/X11Connection.hpp"
#include "Platform/Linux/X11/X11CursorMonitor.hpp"
#include "Platform/Linux/X11/X11ServicesInternal.hpp"

#include <mutex>

namespace vx::x11 {
namespace {

class X11SystemCursor final : public SystemCursor {
 public:
  explicit X11SystemCursor(std::shared_ptr<X11Desktop> desktop) : desktop_(std::move(desktop)) {}

  std::optional<SystemCursorInfo> current() override {
    std::lock_guard lock(mutex_);
    auto display = desktop_->display(desktop_->mainDisplay());
    if (!display || !display->server) {
      forget();
      return std::nullopt;
    }
    if (display->id != display_ || !monitor_) {
      forget();
      try {
        monitor_ = X11CursorMonitor::make(X11Connection::connect(display->server->displayName(), display->server->cookie()));
      } catch (X11Failure) {
        return std::nullopt;
      }
      display_ = display->id;
    }
    if (last_ && !monitor_->hasChanged()) return last_;
    auto image = monitor_->current();
    if (!image) {
      // The server is gone, or will be: the next look connects again.
      forget();
      return std::nullopt;
    }
    if (last_ && image->serial == serial_) return last_;
    SystemCursorInfo info;
    info.object = std::make_shared<const uint32_t>(image->serial);
    info.hotSpot = {double(image->hotX), double(image->hotY)};
    info.size = {double(image->image.width), double(image->image.height)};
    CursorBitmap bitmap;
    bitmap.pixelsWide = image->image.width;
    bitmap.pixelsHigh = image->image.height;
    bitmap.bytesPerRow = int64_t(image->image.width) * 4;
    bitmap.data = std::make_shared<const Bytes>(std::move(image->image.rgba));
    info.representations.push_back(std::move(bitmap));
    serial_ = image->serial;
    last_ = std::move(info);
    return last_;
  }

  std::optional<CursorBitmap> render(const SystemCursorInfo& cursor) override {
    for (const auto& r : cursor.representations)
      if (r && r->data) return r;
    return std::nullopt;
  }

 private:
  void forget() {
    monitor_.reset();
    last_.reset();
    display_ = 0;
  }

  const std::shared_ptr<X11Desktop> desktop_;
  std::mutex mutex_;
  DisplayID display_ = 0;
  std::shared_ptr<X11CursorMonitor> monitor_;
  std::optional<SystemCursorInfo> last_;
  uint32_t serial_ = 0;
};

}  // namespace

std::shared_ptr<SystemCursor> makeSystemCursor(std::shared_ptr<X11Desktop> desktop) {
  return std::make_shared<X11SystemCursor>(std::move(desktop));
}

}  // namespace vx::x11
