#include "Platform/Linux/X11/X11Services.hpp"

#include "Foundation/VXLog.hpp"
#include "Platform/Linux/X11/X11Connection.hpp"
#include "Platform/Linux/X11/X11ServicesInternal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <utility>

namespace vx {

struct X11Desktop::Display {
  X11DisplayRecord record;
  bool online = false;
  QueueRef queue;  // where the termination handler runs
  std::function<void()> terminationHandler;
  ReadSourceRef exitWatch;
};

namespace {

// What Xvfb accepts as a screen size.
constexpr uint32_t maxSide = 16384;

std::string uuidFor(DisplayID id) {
  char text[40];
  std::snprintf(text, sizeof text, "58310D15-0000-4000-8000-%012X", id);
  return text;
}

// The server goes on the desktop's queue, where its stop may block.
void stopOn(const QueueRef& queue, std::shared_ptr<XvfbServer> server) {
  if (!server) return;
  queue->async([server = std::move(server)]() mutable {
    server->stop();
    server.reset();
  });
}

}  // namespace

X11DesktopOptions x11DesktopOptionsFromEnvironment() {
  X11DesktopOptions options;
  if (const char* command = std::getenv(x11SessionCommandVariable)) {
    std::istringstream words(command);
    for (std::string word; words >> word;) options.sessionCommand.push_back(word);
  }
  return options;
}

std::shared_ptr<X11Desktop> X11Desktop::make(X11DesktopOptions options) {
  return std::make_shared<X11Desktop>(PassKey(), std::move(options));
}

X11Desktop::X11Desktop(PassKey, X11DesktopOptions options)
    : options_(std::move(options)), queue_(DispatchQueue::makeSerial("x11.desktop", QoS::userInitiated)) {}

X11Desktop::~X11Desktop() { stopAll(); }

void X11Desktop::stopAll() {
  std::vector<std::shared_ptr<Display>> displays;
  {
    std::lock_guard lock(mutex_);
    displays.swap(displays_);
    main_ = 0;
  }
  // Streams and input may still hold a server, and a dropped one may still wait for its
  // stop on the desktop's queue: each one stops now all the same.
  for (auto& d : displays) {
    d->exitWatch.reset();
    if (d->record.server) d->record.server->stop();
  }
  displays.clear();
  std::vector<std::weak_ptr<XvfbServer>> stopping;
  {
    std::lock_guard lock(mutex_);
    stopping.swap(stopping_);
  }
  for (auto& w : stopping)
    if (auto server = w.lock()) server->stop();
}

PlatformServices X11Desktop::services(PlatformServices base) {
  auto self = shared_from_this();
  base.displays = x11::makeDisplays(self);
  base.screenCapture = x11::makeScreenCapture(self, options_.scalingThreads);
  base.displayPictures = x11::makeDisplayPictures(self);
  auto input = x11::makeInput(self);
  base.eventPosting = input.eventPosting;
  base.keyboardLayout = input.keyboardLayout;
  auto windows = x11::makeWindowServices(self, base.eventPosting, base.workspace);
  base.windowList = windows.windowList;
  base.accessibility = windows.accessibility;
  base.pasteboard = windows.pasteboard;
  base.windowServer = windows.windowServer;
  base.sessionLock = windows.sessionLock;
  base.eventPosting = windows.eventPosting;
  base.workspace = windows.workspace;
  base.systemCursor = x11::makeSystemCursor(self);
  return base;
}

std::vector<X11DisplayRecord> X11Desktop::online() const {
  std::lock_guard lock(mutex_);
  std::vector<X11DisplayRecord> out;
  for (const auto& d : displays_)
    if (d->online && d->record.id == main_) out.push_back(d->record);
  for (const auto& d : displays_)
    if (d->online && d->record.id != main_) out.push_back(d->record);
  return out;
}

std::optional<X11DisplayRecord> X11Desktop::display(DisplayID id) const {
  std::lock_guard lock(mutex_);
  for (const auto& d : displays_)
    if (d->online && d->record.id == id) return d->record;
  return std::nullopt;
}

std::optional<X11DisplayRecord> X11Desktop::displayAt(Point point) const {
  std::lock_guard lock(mutex_);
  for (const auto& d : displays_)
    if (d->online && d->record.bounds.contains(point)) return d->record;
  return std::nullopt;
}

DisplayID X11Desktop::mainDisplay() const {
  std::lock_guard lock(mutex_);
  return main_;
}

void X11Desktop::settle() { queue_->sync([] {}); }

void X11Desktop::onOffline(std::function<void(DisplayID)> handler) {
  std::lock_guard lock(mutex_);
  offline_.push_back(std::move(handler));
}

DisplayID X11Desktop::create(const VirtualDisplayDescriptor& descriptor) {
  const uint32_t width = descriptor.maxPixelsWide, height = descriptor.maxPixelsHigh;
  if (width == 0 || height == 0 || width > maxSide || height > maxSide) return 0;
  auto display = std::make_shared<Display>();
  DisplayID id;
  {
    std::lock_guard lock(mutex_);
    id = nextID_++;
    auto& r = display->record;
    r.id = id;
    r.name = descriptor.name;
    r.pixels = {width, height};
    r.bounds = {{0, 0}, {double(width), double(height)}};
    r.vendor = descriptor.vendorID;
    r.model = descriptor.productID;
    r.serial = descriptor.serialNum;
    r.uuid = uuidFor(id);
    display->queue = descriptor.queue;
    display->terminationHandler = descriptor.terminationHandler;
    displays_.push_back(display);
  }
  XvfbOptions server = options_.server;
  server.width = width;
  server.height = height;
  queue_->async([weak = weak_from_this(), id, server] {
    std::shared_ptr<XvfbServer> started;
    try {
      started = XvfbServer::start(server);
    } catch (X11Failure failure) {
      vxLog("X11: display " + std::to_string(id) + " could not start its server (" +
            std::to_string(static_cast<int>(failure)) + ")");
    }
    auto self = weak.lock();
    if (!self) return;
    if (started) {
      self->started(id, std::move(started));
    } else {
      self->ended(id);
    }
  });
  return id;
}

void X11Desktop::started(DisplayID id, std::shared_ptr<XvfbServer> server) {
  const auto find = [&] {
    auto it = std::find_if(displays_.begin(), displays_.end(), [&](const auto& d) { return d->record.id == id; });
    return it == displays_.end() ? nullptr : *it;
  };
  {
    std::lock_guard lock(mutex_);
    if (!find()) return;  // dropped while it started: the server ends here
  }
  // The command runs before the display is listed, so that whoever sees it sees it all.
  if (!options_.sessionCommand.empty() && !server->startCommand(options_.sessionCommand))
    vxLog("X11: could not start " + options_.sessionCommand.front() + " on display " + std::to_string(id));
  auto watch = server->watchExit(queue_, [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->ended(id);
  });
  std::unique_lock lock(mutex_);
  auto display = find();
  if (!display) {
    lock.unlock();  // the server stops outside the lock
    return;
  }
  double right = 0;
  bool any = false;
  for (const auto& d : displays_)
    if (d->online) {
      right = any ? std::max(right, d->record.bounds.maxX()) : d->record.bounds.maxX();
      any = true;
    }
  display->record.bounds.origin = {any ? right : 0, 0};
  display->record.server = server;
  display->exitWatch = std::move(watch);
  display->online = true;
  chooseMain();
  vxLog("X11: display " + std::to_string(id) + " online on " + server->displayName() + ", " +
        std::to_string(server->width()) + "x" + std::to_string(server->height()));
}

std::shared_ptr<X11Desktop::Display> X11Desktop::take(DisplayID id,
                                                     std::vector<std::function<void(DisplayID)>>& handlers) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(displays_.begin(), displays_.end(), [&](const auto& d) { return d->record.id == id; });
  if (it == displays_.end()) return nullptr;
  auto display = *it;
  displays_.erase(it);
  chooseMain();
  handlers = offline_;
  return display;
}

void X11Desktop::ended(DisplayID id) {
  std::vector<std::function<void(DisplayID)>> handlers;
  auto display = take(id, handlers);
  if (!display) return;
  vxLog("X11: the server of display " + std::to_string(id) + " ended");
  display->exitWatch.reset();
  // On the desktop's queue already; a stream may still hold the server, whose files go now.
  if (display->record.server) display->record.server->stop();
  display->record.server.reset();
  for (auto& h : handlers) h(id);
  if (display->terminationHandler && display->queue) display->queue->async(display->terminationHandler);
}

void X11Desktop::drop(DisplayID id) {
  std::vector<std::function<void(DisplayID)>> handlers;
  auto display = take(id, handlers);
  if (!display) return;
  display->exitWatch.reset();
  for (auto& h : handlers) h(id);
  if (display->record.server) {
    std::lock_guard lock(mutex_);
    std::erase_if(stopping_, [](const auto& w) { return w.expired(); });
    stopping_.push_back(display->record.server);
  }
  stopOn(queue_, std::move(display->record.server));
}

bool X11Desktop::applySettings(DisplayID id, const VirtualDisplaySettings& settings) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(displays_.begin(), displays_.end(), [&](const auto& d) { return d->record.id == id; });
  if (it == displays_.end()) return false;
  if (settings.modes.empty()) return true;
  // The server keeps the size it started with: a mode must fill it exactly.
  const VirtualDisplayMode& mode = settings.modes.front();
  const uint32_t factor = settings.hiDPI ? 2 : 1;
  auto& r = (*it)->record;
  if (mode.width * factor != r.pixels.width || mode.height * factor != r.pixels.height) return false;
  r.scale = factor;
  r.bounds.size = {double(mode.width), double(mode.height)};
  return true;
}

void X11Desktop::arrange(const std::map<DisplayID, Point>& origins) {
  std::lock_guard lock(mutex_);
  for (auto& d : displays_) {
    auto o = origins.find(d->record.id);
    if (d->online && o != origins.end()) d->record.bounds.origin = o->second;
  }
  for (const auto& d : displays_)
    if (d->online && d->record.bounds.origin == Point{0, 0}) {
      main_ = d->record.id;
      break;
    }
  chooseMain();
}

void X11Desktop::chooseMain() {
  const auto isOnline = [&](DisplayID id) {
    return std::any_of(displays_.begin(), displays_.end(), [&](const auto& d) { return d->online && d->record.id == id; });
  };
  if (!isOnline(main_)) {
    main_ = 0;
    for (const auto& d : displays_)
      if (d->online) {
        main_ = d->record.id;
        break;
      }
  }
  // The main display lies at (0, 0); the others keep their places around it.
  Point o{0, 0};
  for (const auto& d : displays_)
    if (d->online && d->record.id == main_) o = d->record.bounds.origin;
  if (o == Point{0, 0}) return;
  for (auto& d : displays_) {
    d->record.bounds.origin.x -= o.x;
    d->record.bounds.origin.y -= o.y;
  }
}

namespace x11 {
namespace {

class X11VirtualDisplay final : public VirtualDisplay {
 public:
  X11VirtualDisplay(std::shared_ptr<X11Desktop> desktop, DisplayID id) : desktop_(std::move(desktop)), id_(id) {}
  ~X11VirtualDisplay() override { desktop_->drop(id_); }
  DisplayID displayID() const override { return id_; }
  bool applySettings(const VirtualDisplaySettings& settings) override { return desktop_->applySettings(id_, settings); }

 private:
  const std::shared_ptr<X11Desktop> desktop_;
  const DisplayID id_;
};

class X11Configuration final : public DisplayConfiguration {
 public:
  explicit X11Configuration(std::shared_ptr<X11Desktop> desktop) : desktop_(std::move(desktop)) {}
  int32_t setOrigin(DisplayID display, int32_t x, int32_t y) override {
    if (done_ || !desktop_->display(display)) return DisplayError::illegalArgument;
    origins_[display] = {double(x), double(y)};
    return DisplayError::success;
  }
  int32_t mirror(DisplayID display, DisplayID master) override {
    if (done_ || !desktop_->display(display)) return DisplayError::illegalArgument;
    // Separate servers cannot show one another's picture; ending mirroring is always true.
    return master == 0 ? DisplayError::success : DisplayError::cannotComplete;
  }
  int32_t complete(Option) override {
    if (done_) return DisplayError::illegalArgument;
    done_ = true;
    desktop_->arrange(origins_);
    return DisplayError::success;
  }

 private:
  const std::shared_ptr<X11Desktop> desktop_;
  std::map<DisplayID, Point> origins_;
  bool done_ = false;
};

class X11Displays final : public Displays {
 public:
  explicit X11Displays(std::shared_ptr<X11Desktop> desktop) : desktop_(std::move(desktop)) {}

  bool hasClass(const std::string& name) override {
    static const std::set<std::string> known = {VirtualDisplayClass::descriptor, VirtualDisplayClass::display,
                                                VirtualDisplayClass::settings, VirtualDisplayClass::mode};
    return known.contains(name);
  }
  std::shared_ptr<VirtualDisplay> createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) override {
    const DisplayID id = desktop_->create(descriptor);
    if (id == 0) return nullptr;
    return std::make_shared<X11VirtualDisplay>(desktop_, id);
  }
  std::vector<DisplayID> onlineDisplays(uint32_t room) override {
    std::vector<DisplayID> out;
    for (const auto& d : desktop_->online())
      if (out.size() < room) out.push_back(d.id);
    return out;
  }
  std::vector<DisplayID> activeDisplays(uint32_t room) override { return onlineDisplays(room); }
  DisplayID mainDisplay() override { return desktop_->mainDisplay(); }
  Rect bounds(DisplayID display) override {
    auto d = desktop_->display(display);
    return d ? d->bounds : Rect{};
  }
  uint32_t vendorNumber(DisplayID display) override {
    auto d = desktop_->display(display);
    return d ? d->vendor : 0;
  }
  uint32_t modelNumber(DisplayID display) override {
    auto d = desktop_->display(display);
    return d ? d->model : 0;
  }
  uint32_t serialNumber(DisplayID display) override {
    auto d = desktop_->display(display);
    return d ? d->serial : 0;
  }
  std::optional<std::string> uuid(DisplayID display) override {
    auto d = desktop_->display(display);
    if (!d) return std::nullopt;
    return d->uuid;
  }
  DisplayID mirrorsDisplay(DisplayID) override { return 0; }
  DisplayConfigurationBegin beginConfiguration() override {
    return {DisplayError::success, std::make_shared<X11Configuration>(desktop_)};
  }

 private:
  const std::shared_ptr<X11Desktop> desktop_;
};

}  // namespace

std::shared_ptr<Displays> makeDisplays(std::shared_ptr<X11Desktop> desktop) {
  return std::make_shared<X11Displays>(std::move(desktop));
}

}  // namespace x11

PlatformServices x11Services(PlatformServices base, X11DesktopOptions options) {
  return X11Desktop::make(std::move(options))->services(std::move(base));
}

}  // namespace vx
