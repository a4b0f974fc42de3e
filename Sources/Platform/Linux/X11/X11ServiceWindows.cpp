// The desktop's windows, clipboard, desktops and screen lock over the X11 pieces.
//
// Each display is a server of its own, so the window services reach every online display
// through one connection per display, made when first asked and let go when the display
// goes offline or its connection breaks. The clipboard and the desktops are the main
// display's: they follow it when another display becomes main, and the change count keeps
// growing across the move.
//
// The logic adds and removes desktops through the desktop bar it reads by accessibility
// and opens as an application, and switches with Control and the arrow keys, as the Mac's
// window server offers them. Here the window manager's EWMH desktops stand behind the same
// three: a bar whose add button and thumbnails change the number of desktops, shown while
// it is "open", and Control-Left and Control-Right taken as switches wherever a manager
// offers desktops (reaching the programs otherwise). The workspace tells of switches however
// they happen.
#include "Foundation/VXLog.hpp"
#include "Platform/KeyCodes.hpp"
#include "Platform/Linux/X11/X11Accessibility.hpp"
#include "Platform/Linux/X11/X11Connection.hpp"
#include "Platform/Linux/X11/X11Pasteboard.hpp"
#include "Platform/Linux/X11/X11SessionLock.hpp"
#include "Platform/Linux/X11/X11ServicesInternal.hpp"
#include "Platform/Linux/X11/X11WindowList.hpp"
#include "Platform/Linux/X11/X11WindowServer.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace vx::x11 {
namespace {

// The names the logic looks the desktop bar up by.
constexpr const char* barBundleIdentifier = "com.apple.dock";
constexpr const char* barApplicationPath = "/System/Applications/Mission Control.app";
// No process has this id (Linux's pid_max stays far below it).
constexpr int32_t barPID = std::numeric_limits<int32_t>::max();

// One connection per online display for the window services, which read no events on it.
class ScreenConnections final : public std::enable_shared_from_this<ScreenConnections> {
 public:
  explicit ScreenConnections(std::shared_ptr<X11Desktop> desktop) : desktop_(std::move(desktop)) {}

  void start() {
    desktop_->onOffline([weak = weak_from_this()](DisplayID id) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mutex_);
      self->connections_.erase(id);
    });
  }

  // The online displays, main first; a display that cannot be reached is left out.
  std::vector<X11Screen> screens() {
    std::vector<X11Screen> out;
    for (const auto& d : desktop_->online())
      if (auto c = of(d)) out.push_back({c, d.bounds.origin, d.scale > 0 ? d.scale : 1});
    return out;
  }

  std::shared_ptr<X11Connection> of(const X11DisplayRecord& display) {
    if (!display.server) return nullptr;
    std::lock_guard lock(mutex_);
    auto& c = connections_[display.id];
    if (c && c->isAlive()) return c;
    c.reset();
    try {
      c = X11Connection::connect(display.server->displayName(), display.server->cookie());
    } catch (X11Failure) {
      vxLog("X11: the window services cannot reach display " + std::to_string(display.id));
    }
    return c;
  }

  std::optional<X11DisplayRecord> mainDisplay() { return desktop_->display(desktop_->mainDisplay()); }

 private:
  const std::shared_ptr<X11Desktop> desktop_;
  std::mutex mutex_;
  std::map<DisplayID, std::shared_ptr<X11Connection>> connections_;
};

// The main display's X11WindowServer, made again when the main display changes.
class MainDesktops final {
 public:
  explicit MainDesktops(std::shared_ptr<ScreenConnections> screens) : screens_(std::move(screens)) {}

  std::shared_ptr<X11WindowServer> server() {
    auto main = screens_->mainDisplay();
    if (!main) return nullptr;
    auto connection = screens_->of(*main);
    if (!connection) return nullptr;
    std::lock_guard lock(mutex_);
    if (server_ && display_ == main->id && connection_ == connection) return server_;
    display_ = main->id;
    connection_ = connection;
    try {
      server_ = makeX11WindowServer(connection);
    } catch (X11Failure) {
      server_.reset();  // the server went meanwhile: the next call tries again
    }
    return server_;
  }

  // The desktops of the main display: (count, current), absent without a manager's.
  std::optional<std::pair<uint32_t, uint32_t>> managed() {
    auto s = server();
    auto desktops = s ? s->desktops() : std::nullopt;
    if (!desktops || !desktops->managed) return std::nullopt;
    return std::pair{desktops->count, desktops->current};
  }

  bool switchBy(int delta) {
    auto s = server();
    auto desktops = s ? s->desktops() : std::nullopt;
    if (!desktops || !desktops->managed) return false;
    const int64_t to = int64_t(desktops->current) + delta;
    // At either end the key does nothing, as on the Mac.
    if (to < 0 || to >= int64_t(desktops->count)) return true;
    return s->switchTo(uint64_t(to) + 1);
  }

 private:
  const std::shared_ptr<ScreenConnections> screens_;
  std::mutex mutex_;
  DisplayID display_ = 0;
  std::shared_ptr<X11Connection> connection_;
  std::shared_ptr<X11WindowServer> server_;
};

class DesktopsService final : public WindowServer {
 public:
  explicit DesktopsService(std::shared_ptr<MainDesktops> desktops) : desktops_(std::move(desktops)) {}
  std::optional<int32_t> mainConnection() override { return X11WindowServer::mainConnectionID; }
  // Before any display is online there are no desktops to tell of: nothing is answered.
  std::optional<nlohmann::json> managedDisplaySpaces(int32_t connection) override {
    auto s = desktops_->server();
    if (!s) return std::nullopt;
    return s->managedDisplaySpaces(connection);
  }
  std::optional<uint64_t> activeSpace(int32_t connection) override {
    auto s = desktops_->server();
    if (!s) return std::nullopt;
    return s->activeSpace(connection);
  }

 private:
  const std::shared_ptr<MainDesktops> desktops_;
};

// MARK: The clipboard

class MainPasteboard final : public Pasteboard {
 public:
  explicit MainPasteboard(std::shared_ptr<ScreenConnections> screens) : screens_(std::move(screens)) {}

  int64_t changeCount() override {
    std::lock_guard lock(mutex_);
    auto p = boundLocked();
    return p ? countLocked(*p) : last_;
  }
  std::optional<std::vector<std::string>> types() override {
    std::lock_guard lock(mutex_);
    auto p = boundLocked();
    if (!p) return std::nullopt;
    return p->types();
  }
  std::optional<std::vector<PasteboardItem>> items() override {
    std::lock_guard lock(mutex_);
    auto p = boundLocked();
    if (!p) return std::nullopt;
    return p->items();
  }
  std::optional<PasteboardAccess> accessBehavior() override { return std::nullopt; }
  int64_t prepareForNewContents(bool currentHostOnly) override {
    std::lock_guard lock(mutex_);
    auto p = boundLocked();
    if (!p) return last_;
    p->prepareForNewContents(currentHostOnly);
    return countLocked(*p);
  }
  bool write(const std::vector<PasteboardItem>& items) override {
    std::lock_guard lock(mutex_);
    auto p = boundLocked();
    return p && p->write(items);
  }

 private:
  int64_t countLocked(Pasteboard& p) {
    last_ = std::max(last_, offset_ + p.changeCount());
    return last_;
  }

  // The main display's pasteboard; a new main display is a new clipboard, and so a change.
  std::shared_ptr<Pasteboard> boundLocked() {
    auto main = screens_->mainDisplay();
    const DisplayID id = main && main->server ? main->id : 0;
    if (id == display_) return pasteboard_;
    display_ = id;
    pasteboard_.reset();
    ++last_;
    if (id == 0) return nullptr;
    try {
      const auto& server = *main->server;
      // A look reads twice (the types, then the items) on the caller's queue, the main one:
      // both together stay far inside its watchdog's limit.
      X11PasteboardOptions options;
      options.transferTimeout = std::chrono::seconds(4);
      pasteboard_ = makeX11Pasteboard(X11Connection::connect(server.displayName(), server.cookie()),
                                      X11Connection::connect(server.displayName(), server.cookie()), options);
      offset_ = last_ - pasteboard_->changeCount();
    } catch (X11Failure failure) {
      vxLog("X11: no clipboard on display " + std::to_string(id) + " (" + std::to_string(static_cast<int>(failure)) +
            ")");
    }
    return pasteboard_;
  }

  const std::shared_ptr<ScreenConnections> screens_;
  std::mutex mutex_;
  DisplayID display_ = 0;
  std::shared_ptr<Pasteboard> pasteboard_;
  int64_t offset_ = 0;  // added to the bound pasteboard's own count
  int64_t last_ = 0;    // the count last answered
};

// MARK: The desktop bar

struct BarState {
  std::atomic<bool> open{false};
};

class BarElement final : public AXElement {
 public:
  enum class Kind { application, root, display, spaces, add, list, thumbnail };
  BarElement(Kind kind, uint32_t index = 0) : kind(kind), index(index) {}
  const Kind kind;
  const uint32_t index;  // a thumbnail's desktop, from 0
};

class DesktopAccessibility final : public Accessibility {
 public:
  DesktopAccessibility(std::shared_ptr<Accessibility> windows, std::shared_ptr<MainDesktops> desktops,
                       std::shared_ptr<ScreenConnections> screens, std::shared_ptr<BarState> bar)
      : windows_(std::move(windows)), desktops_(std::move(desktops)), screens_(std::move(screens)), bar_(std::move(bar)) {}

  bool isProcessTrusted() override { return windows_->isProcessTrusted(); }
  AXElementRef applicationElement(int32_t pid) override {
    if (pid == barPID) return std::make_shared<BarElement>(BarElement::Kind::application);
    return windows_->applicationElement(pid);
  }
  int32_t setMessagingTimeout(const AXElementRef& element, double seconds) override {
    if (bar(element)) return seconds >= 0 ? AXError::success : AXError::illegalArgument;
    return windows_->setMessagingTimeout(element, seconds);
  }
  AXRead copyAttributeValue(const AXElementRef& element, const std::string& attribute) override {
    if (const auto* e = bar(element)) return read(*e, attribute);
    return windows_->copyAttributeValue(element, attribute);
  }
  int32_t setAttributeValue(const AXElementRef& element, const std::string& attribute, const AXValue& value) override {
    if (bar(element)) return AXError::attributeUnsupported;
    return windows_->setAttributeValue(element, attribute, value);
  }
  int32_t performAction(const AXElementRef& element, const std::string& action) override {
    const auto* e = bar(element);
    if (!e) return windows_->performAction(element, action);
    if (!bar_->open) return AXError::invalidUIElement;
    auto server = desktops_->server();
    if (!server) return AXError::cannotComplete;
    if (e->kind == BarElement::Kind::add && action == AXAction::press)
      return server->addDesktop() ? AXError::success : AXError::cannotComplete;
    if (e->kind == BarElement::Kind::thumbnail && action == AXAction::removeDesktop) {
      auto desktops = desktops_->managed();
      if (!desktops || e->index >= desktops->first) return AXError::invalidUIElement;
      return server->removeDesktop(e->index) ? AXError::success : AXError::cannotComplete;
    }
    return AXError::actionUnsupported;
  }
  std::optional<int32_t> runningApplicationPID(const std::string& bundleIdentifier) override {
    if (bundleIdentifier == barBundleIdentifier) return barPID;
    return windows_->runningApplicationPID(bundleIdentifier);
  }

 private:
  using Kind = BarElement::Kind;

  static const BarElement* bar(const AXElementRef& element) { return dynamic_cast<const BarElement*>(element.get()); }

  static AXElementRef make(Kind kind, uint32_t index = 0) { return std::make_shared<BarElement>(kind, index); }

  AXRead read(const BarElement& e, const std::string& attribute) {
    const bool open = bar_->open;
    if (e.kind != Kind::application && !open) return {AXError::invalidUIElement, {}};
    if (attribute == AXAttribute::identifier) {
      switch (e.kind) {
        case Kind::application: return {AXError::success, std::string()};
        case Kind::root: return {AXError::success, std::string("mc")};
        case Kind::display: return {AXError::success, std::string("mc.display")};
        case Kind::spaces: return {AXError::success, std::string("mc.spaces")};
        case Kind::add: return {AXError::success, std::string("mc.spaces.add")};
        case Kind::list: return {AXError::success, std::string("mc.spaces.list")};
        case Kind::thumbnail: return {AXError::success, std::string()};
      }
    }
    if (attribute == AXAttribute::role)
      return {AXError::success, std::string(e.kind == Kind::application ? "AXApplication"
                                            : e.kind == Kind::add || e.kind == Kind::thumbnail ? "AXButton"
                                                                                               : "AXGroup")};
    if (attribute == AXAttribute::description)
      return {AXError::success, e.kind == Kind::thumbnail ? "Desktop " + std::to_string(e.index + 1) : std::string()};
    if (attribute == AXAttribute::children) {
      std::vector<AXElementRef> out;
      switch (e.kind) {
        case Kind::application:
          if (open) out.push_back(make(Kind::root));
          break;
        case Kind::root:
          out.push_back(make(Kind::display));
          break;
        case Kind::display:
          out.push_back(make(Kind::spaces));
          break;
        case Kind::spaces:
          out.push_back(make(Kind::add));
          out.push_back(make(Kind::list));
          break;
        case Kind::list:
          for (uint32_t i = 0; i < count(); ++i) out.push_back(make(Kind::thumbnail, i));
          break;
        default:
          break;
      }
      return {AXError::success, std::move(out)};
    }
    if (attribute == AXAttribute::displayID && e.kind == Kind::display) {
      auto main = screens_->mainDisplay();
      if (!main) return {AXError::noValue, {}};
      return {AXError::success, int64_t(main->id)};
    }
    if (e.kind == Kind::thumbnail && (attribute == AXAttribute::position || attribute == AXAttribute::size)) {
      auto frame = thumbnail(e.index);
      if (!frame) return {AXError::invalidUIElement, {}};
      if (attribute == AXAttribute::position) return {AXError::success, frame->origin};
      return {AXError::success, frame->size};
    }
    return {AXError::attributeUnsupported, {}};
  }

  uint32_t count() {
    auto desktops = desktops_->managed();
    return desktops ? desktops->first : 1;
  }

  // The thumbnails in a row centred along the top of the main display, each an eighth of
  // its height in the display's shape.
  std::optional<Rect> thumbnail(uint32_t index) {
    auto main = screens_->mainDisplay();
    const uint32_t n = count();
    if (!main || index >= n) return std::nullopt;
    const Rect& b = main->bounds;
    const double height = std::max(1.0, b.size.height / 8), width = height * b.size.width / std::max(1.0, b.size.height);
    const double gap = 16, row = n * width + (n - 1) * gap;
    return Rect{{b.origin.x + (b.size.width - row) / 2 + index * (width + gap), b.origin.y + 12}, {width, height}};
  }

  const std::shared_ptr<Accessibility> windows_;
  const std::shared_ptr<MainDesktops> desktops_;
  const std::shared_ptr<ScreenConnections> screens_;
  const std::shared_ptr<BarState> bar_;
};

// MARK: Event posting

class DesktopEventPosting final : public EventPosting {
 public:
  DesktopEventPosting(std::shared_ptr<EventPosting> input, std::shared_ptr<MainDesktops> desktops,
                      std::shared_ptr<BarState> bar)
      : input_(std::move(input)), desktops_(std::move(desktops)), bar_(std::move(bar)) {}

  std::optional<EventSourceID> makeSource() override { return input_->makeSource(); }
  std::optional<PlatformEvent> keyboardEvent(std::optional<EventSourceID> source, uint16_t keyCode, bool down) override {
    return input_->keyboardEvent(source, keyCode, down);
  }
  std::optional<PlatformEvent> mouseEvent(std::optional<EventSourceID> source, EventType type, Point at,
                                          uint32_t button) override {
    return input_->mouseEvent(source, type, at, button);
  }
  std::optional<PlatformEvent> scrollWheelEvent(std::optional<EventSourceID> source, ScrollUnit unit, int32_t wheel1,
                                                int32_t wheel2) override {
    return input_->scrollWheelEvent(source, unit, wheel1, wheel2);
  }

  void post(const PlatformEvent& event) override {
    if (takenAsSwitch(event)) return;
    input_->post(event);
  }

  std::optional<Point> cursorPosition() override { return input_->cursorPosition(); }
  Rect displayBounds(DisplayID display) override { return input_->displayBounds(display); }
  uint64_t combinedFlags() override { return input_->combinedFlags(); }
  bool isButtonDown(uint32_t button) override { return input_->isButtonDown(button); }
  std::optional<std::string> frontmostApplicationName() override { return input_->frontmostApplicationName(); }
  bool openApplication(const std::string& path) override {
    if (path != barApplicationPath) return input_->openApplication(path);
    // As the Mac's does, opening it while it is open closes it.
    bar_->open = !bar_->open;
    return true;
  }

 private:
  // Control with an arrow switches desktops; the key's release goes where its press went.
  bool takenAsSwitch(const PlatformEvent& e) {
    if (e.type != EventType::keyDown && e.type != EventType::keyUp) return false;
    if (e.keyCode != KeyCode::leftArrow && e.keyCode != KeyCode::rightArrow) return false;
    std::lock_guard lock(mutex_);
    if (e.type == EventType::keyUp) return taken_.erase(e.keyCode) > 0;
    constexpr uint64_t others = ModifierFlag::shift | ModifierFlag::option | ModifierFlag::command;
    if (!(e.flags & ModifierFlag::control) || (e.flags & others)) return false;
    if (!desktops_->switchBy(e.keyCode == KeyCode::rightArrow ? 1 : -1)) return false;
    taken_.insert(e.keyCode);
    return true;
  }

  const std::shared_ptr<EventPosting> input_;
  const std::shared_ptr<MainDesktops> desktops_;
  const std::shared_ptr<BarState> bar_;
  std::mutex mutex_;
  std::set<uint16_t> taken_;
};

// MARK: The workspace

// Tells the main queue when the main display's current desktop changes; read on a queue of
// its own, as the X server sends nothing that the services' connections would read.
class DesktopWatch final : public Observation, public std::enable_shared_from_this<DesktopWatch> {
 public:
  static constexpr Nanos pollPeriod = std::chrono::milliseconds(250);

  DesktopWatch(std::shared_ptr<MainDesktops> desktops, std::function<void()> handler)
      : desktops_(std::move(desktops)),
        handler_(std::move(handler)),
        queue_(DispatchQueue::makeSerial("x11.desktops.watch", QoS::utility)) {}

  // The desktop shown now is read at once: a switch right after the call is a change.
  void start() {
    last_ = current();
    queue_->async(weakly(shared_from_this(), [](DesktopWatch& w) {
      w.timer_ = DispatchTimer::make(w.queue_, pollPeriod, pollPeriod, Nanos(0),
                                     weakly(w.shared_from_this(), [](DesktopWatch& again) { again.tick(); }));
    }));
  }
  void remove() override {
    removed_ = true;
    queue_->async([self = shared_from_this()] {
      if (self->timer_) self->timer_->cancel();
      self->timer_.reset();
    });
  }

 private:
  std::optional<uint32_t> current() {
    auto desktops = desktops_->managed();
    if (!desktops) return std::nullopt;
    return desktops->second;
  }
  void tick() {
    auto now = current();
    if (now == last_) return;
    last_ = now;
    DispatchQueue::main()->async([weak = weak_from_this()] {
      auto self = weak.lock();
      if (self && !self->removed_) self->handler_();
    });
  }

  const std::shared_ptr<MainDesktops> desktops_;
  const std::function<void()> handler_;
  const QueueRef queue_;
  std::atomic<bool> removed_{false};
  // On queue_.
  TimerRef timer_;
  std::optional<uint32_t> last_;
};

// The base workspace's answers, with the desktop changes of the X11 desktop.
class DesktopWorkspace final : public Workspace {
 public:
  DesktopWorkspace(std::shared_ptr<Workspace> base, std::shared_ptr<MainDesktops> desktops)
      : base_(std::move(base)), desktops_(std::move(desktops)) {}
  std::optional<std::string> localizedComputerName() override {
    return base_ ? base_->localizedComputerName() : std::nullopt;
  }
  bool reduceMotion() override { return base_ && base_->reduceMotion(); }
  std::string operatingSystemVersionString() override { return base_ ? base_->operatingSystemVersionString() : ""; }
  ObservationRef observeActiveDesktopChanges(std::function<void()> handler) override {
    auto watch = std::make_shared<DesktopWatch>(desktops_, std::move(handler));
    watch->start();
    return watch;
  }
  bool openURL(const std::string& url) override { return base_ && base_->openURL(url); }

 private:
  const std::shared_ptr<Workspace> base_;
  const std::shared_ptr<MainDesktops> desktops_;
};

}  // namespace

WindowServices makeWindowServices(std::shared_ptr<X11Desktop> desktop, std::shared_ptr<EventPosting> input,
                                  std::shared_ptr<Workspace> workspace) {
  auto screens = std::make_shared<ScreenConnections>(std::move(desktop));
  screens->start();
  auto desktops = std::make_shared<MainDesktops>(screens);
  auto bar = std::make_shared<BarState>();
  const X11Screens list = [screens] { return screens->screens(); };
  WindowServices out;
  out.windowList = makeX11WindowList(list);
  out.accessibility = std::make_shared<DesktopAccessibility>(makeX11Accessibility(list), desktops, screens, bar);
  out.pasteboard = std::make_shared<MainPasteboard>(screens);
  out.windowServer = std::make_shared<DesktopsService>(desktops);
  out.eventPosting = std::make_shared<DesktopEventPosting>(std::move(input), desktops, bar);
  out.sessionLock = makeX11SessionLock();
  out.workspace = std::make_shared<DesktopWorkspace>(std::move(workspace), desktops);
  return out;
}

}  // namespace vx::x11
