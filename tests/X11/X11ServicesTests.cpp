// The X11 desktop behind the platform interfaces: displays the host creates, their capture,
// posted input and the keyboard layout, each through the interface the logic uses.
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/Linux/X11/X11Services.hpp"
#include "X11/X11TestClient.hpp"
#include "support/RealTimeWait.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

using namespace vx;

namespace {

using vx::testing::Waiter;

// Checks displays, capture, posted input, the keyboard layout and the cursor against real Xvfb
// servers: a test client draws or receives on the server, and the services must report or cause
// the same. Descriptors made here feed the display service, and the fixture waits until a display
// is listed before streams are opened on it. Samples arrive on the output queue and stop errors
// through a handler; both meet the test in a Recorder, whose Waiter guards them and wakes the
// test.
VirtualDisplayDescriptor descriptorOf(uint32_t width, uint32_t height, uint32_t serial) {
  VirtualDisplayDescriptor d;
  d.queue = DispatchQueue::global(QoS::defaultQoS);
  d.name = "Remote " + std::to_string(serial);
  d.maxPixelsWide = width;
  d.maxPixelsHigh = height;
  d.vendorID = 0x7664;
  d.productID = 0x100 + serial;
  d.serialNum = serial;
  return d;
}

// Samples of one stream, as its output and stop handler saw them. The fixture ends its
// streams only at tear-down, after a test's recorder is gone: what they deliver then is
// dropped, through the link the handlers hold instead of the recorder.
struct Recorder {
  // The recorder and its streams' handlers share this, so it lives until the last of them lets go.
  // The mutex is held for a whole delivery: the destructor waits for one in progress, and later
  // ones find `to` null and do nothing.
  struct Link {
    std::mutex mutex;
    Recorder* to = nullptr;
  };
  Waiter waiter;
  std::vector<CaptureSample> samples;
  std::optional<CaptureError> stoppedWith;
  std::shared_ptr<Link> link = std::make_shared<Link>();

  Recorder() { link->to = this; }
  ~Recorder() {
    std::lock_guard lock(link->mutex);
    link->to = nullptr;
  }
  // A copy would share the link, and its destructor would cut the original off from its streams.
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Runs `f` on the recorder under its lock, unless it is gone.
  template <class F>
  static void reach(const std::shared_ptr<Link>& link, F f) {
    std::lock_guard lock(link->mutex);
    if (Recorder* r = link->to) r->waiter.update([&] { f(*r); });
  }

  // Idle samples are kept too, so the size of the list is not the number of frames. No lock is
  // taken here; within waitFor or update the list cannot grow meanwhile, as reach adds to it under
  // the same waiter.
  size_t completes() const {
    size_t n = 0;
    for (const auto& s : samples) n += status(s) == FrameStatus::complete;
    return n;
  }
  static int64_t status(const CaptureSample& s) { return s.attachments->at(0).at(FrameInfo::status).get<int64_t>(); }
  // Searches from the newest back and passes over idle samples, so the last picture is still found
  // after the stream has gone idle.
  std::optional<CaptureSample> lastComplete() const {
    for (auto it = samples.rbegin(); it != samples.rend(); ++it)
      if (status(*it) == FrameStatus::complete) return *it;
    return std::nullopt;
  }
};

class X11ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_XVFB();
    makeDesktop({});
  }
  // Streams are let go before the displays they capture, and the displays before settling, which
  // waits for their servers.
  void TearDown() override {
    streams.clear();
    displays.clear();
    if (desktop) desktop->settle();
  }
  void makeDesktop(X11DesktopOptions options) {
    desktop = X11Desktop::make(std::move(options));
    services = desktop->services({});
  }

  // A display made as the logic makes one, waited for until it is listed.
  std::shared_ptr<VirtualDisplay> addDisplay(uint32_t width, uint32_t height, uint32_t serial, bool hiDPI = false) {
    auto display = services.displays->createVirtualDisplay(descriptorOf(width, height, serial));
    EXPECT_TRUE(display);
    if (!display) return nullptr;
    // 1280 x 800 pixels with hiDPI is applied as a mode of 640 x 400 points.
    const uint32_t factor = hiDPI ? 2 : 1;
    EXPECT_TRUE(display->applySettings({hiDPI, {{width / factor, height / factor, 60}}}));
    // The limit of 10 s turns a display that never appears into a failed test instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!listed(display->displayID()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(listed(display->displayID()));
    displays.push_back(display);
    return display;
  }
  bool listed(DisplayID id) {
    auto online = services.displays->onlineDisplays(16);
    return std::find(online.begin(), online.end(), id) != online.end();
  }
  // Needs a listed display. The caller shares ownership of the server, so a test that wants it
  // stopped gives up its own pointer as well.
  std::shared_ptr<XvfbServer> serverOf(DisplayID id) { return desktop->display(id)->server; }

  // A running stream of the display into `recorder`.
  CaptureStreamRef stream(DisplayID id, Recorder& recorder, StreamConfiguration config) {
    auto s = services.screenCapture->makeStream({id, {}}, config, [link = recorder.link](CaptureError error) {
      Recorder::reach(link, [&](Recorder& r) { r.stoppedWith = error; });
    });
    EXPECT_EQ(s->addStreamOutput(StreamOutputType::screen, output,
                                 [link = recorder.link](const CaptureSample& sample, StreamOutputType) {
                                   Recorder::reach(link, [&](Recorder& r) { r.samples.push_back(sample); });
                                 }),
              std::nullopt);
    // `done` is kept apart from `error` because an empty error means success and would look the
    // same before the answer came. Both change in one update, so the waiting thread sees them
    // together.
    Waiter started;
    bool done = false;
    std::optional<CaptureError> error;
    s->startCapture([&](std::optional<CaptureError> e) {
      started.update([&] {
        error = e;
        done = true;
      });
    });
    EXPECT_TRUE(started.waitFor([&] { return done; }));
    EXPECT_EQ(error, std::nullopt);
    streams.push_back(s);
    return s;
  }
  static StreamConfiguration configOf(int32_t width, int32_t height, int32_t fps = 60) {
    StreamConfiguration c;
    c.width = width;
    c.height = height;
    c.pixelFormat = pixelFormatBGRA;
    c.minimumFrameInterval = MediaTime::make(1, fps);
    return c;
  }

  // Returns the exit status, or -1 when the program is not found or gives no result, so callers
  // compare with 0.
  int runTool(const XvfbServer& server, const std::string& program, const std::vector<std::string>& arguments) {
    auto path = XvfbServer::findExecutable(program);
    if (!path) return -1;
    auto env = server.clientEnvironment();
    env.push_back("PATH=/usr/bin:/bin");
    auto result = makeLinuxProcessLauncher()->run(*path, arguments, env);
    return result ? result->status : -1;
  }

  // Takes the optional that the event makers return, and fails the test on an empty one before it
  // is dereferenced. The assertion leaves only this helper; the test body goes on.
  void post(std::optional<PlatformEvent> e) {
    ASSERT_TRUE(e);
    services.eventPosting->post(*e);
  }
  // With text the event carries the characters to type; without it the key's place and the flags
  // decide.
  void key(uint16_t code, bool down, uint64_t flags = 0, std::u16string text = {}) {
    auto e = services.eventPosting->keyboardEvent(std::nullopt, code, down);
    ASSERT_TRUE(e);
    e->flags = flags;
    e->unicodeString = std::move(text);
    post(e);
  }
  // A modifier travels as a flagsChanged event whose flags are the state after the change: shift
  // going down passes shift, going up passes 0.
  void modifier(uint16_t code, bool down, uint64_t flags) {
    auto e = services.eventPosting->keyboardEvent(std::nullopt, code, down);
    ASSERT_TRUE(e);
    e->type = EventType::flagsChanged;
    e->flags = flags;
    post(e);
  }

  QueueRef output = DispatchQueue::makeSerial("x11.services.output");
  std::shared_ptr<X11Desktop> desktop;
  PlatformServices services;
  std::vector<std::shared_ptr<VirtualDisplay>> displays;
  std::vector<CaptureStreamRef> streams;
};

TEST_F(X11ServicesTest, EachVirtualDisplayIsAServerOfItsSizeListedFromTheHostsRecord) {
  desktop.reset();
  X11DesktopOptions options;
  options.sessionCommand = {"sleep", "60"};
  makeDesktop(options);
  auto& d = *services.displays;
  for (const char* cls : {VirtualDisplayClass::descriptor, VirtualDisplayClass::display, VirtualDisplayClass::settings,
                          VirtualDisplayClass::mode})
    EXPECT_TRUE(d.hasClass(cls));
  EXPECT_EQ(d.createVirtualDisplay(descriptorOf(0, 1080, 9)), nullptr);

  auto first = addDisplay(1920, 1080, 7);
  const DisplayID a = first->displayID();
  EXPECT_EQ(d.onlineDisplays(16), std::vector<DisplayID>{a});
  EXPECT_EQ(d.mainDisplay(), a);
  EXPECT_EQ(d.bounds(a), (Rect{{0, 0}, {1920, 1080}}));
  EXPECT_EQ(d.vendorNumber(a), 0x7664u);
  EXPECT_EQ(d.modelNumber(a), 0x107u);
  EXPECT_EQ(d.serialNumber(a), 7u);
  EXPECT_TRUE(d.uuid(a));
  auto server = serverOf(a);
  test::TestClient client(*server);
  EXPECT_EQ(client.connection().screen().width_in_pixels, 1920);
  EXPECT_EQ(client.connection().screen().height_in_pixels, 1080);
  EXPECT_TRUE(server->commandPid()) << "the configured command runs on the display";
  EXPECT_FALSE(first->applySettings({false, {{1280, 720, 60}}})) << "the server keeps its size";

  // A hiDPI display is half as many points; the next one goes to the right.
  auto second = addDisplay(1280, 800, 8, true);
  const DisplayID b = second->displayID();
  EXPECT_EQ(d.onlineDisplays(16), (std::vector<DisplayID>{a, b}));
  EXPECT_EQ(d.onlineDisplays(1), std::vector<DisplayID>{a});
  EXPECT_EQ(d.bounds(b), (Rect{{1920, 0}, {640, 400}}));

  // Dropping the main display stops its server; the other becomes main at (0, 0).
  const pid_t pid = server->serverPid();
  server.reset();
  displays.erase(displays.begin());
  first.reset();
  desktop->settle();
  // Signal 0 only asks whether the process exists. A dead child that was not yet reaped would
  // still count, so -1 proves both.
  EXPECT_EQ(kill(pid, 0), -1) << "the server was stopped and reaped";
  EXPECT_EQ(d.onlineDisplays(16), std::vector<DisplayID>{b});
  EXPECT_EQ(d.mainDisplay(), b);
  EXPECT_EQ(d.bounds(b), (Rect{{0, 0}, {640, 400}}));
  EXPECT_EQ(d.bounds(a), Rect{});
  EXPECT_EQ(d.serialNumber(a), 0u);

  auto begin = d.beginConfiguration();
  ASSERT_TRUE(begin.configuration);
  EXPECT_EQ(begin.configuration->setOrigin(b, 100, 50), DisplayError::success);
  // Naming the gone display is refused, yet the same configuration still completes for the other.
  EXPECT_EQ(begin.configuration->setOrigin(a, 0, 0), DisplayError::illegalArgument);
  EXPECT_EQ(begin.configuration->mirror(b, 0), DisplayError::success);
  EXPECT_EQ(begin.configuration->complete(DisplayConfiguration::Option::forSession), DisplayError::success);
  EXPECT_EQ(d.bounds(b), (Rect{{0, 0}, {640, 400}})) << "the only display stays main at the origin";
}

TEST_F(X11ServicesTest, CapturesTheDrawnPictureByteForByteOnlyWhenItChanges) {
  auto display = addDisplay(1920, 1080, 1);
  const DisplayID id = display->displayID();
  auto server = serverOf(id);
  test::TestClient client(*server);
  const Bytes pattern = test::testPattern(1920, 1080, 5);
  client.putImage(0, 0, 1920, 1080, pattern);

  bool listedForCapture = false;
  Waiter content;
  services.screenCapture->shareableContent(false, false, [&](std::vector<ShareableDisplay> all, auto error) {
    content.update([&] {
      // Becomes true only for the one right answer; an error or another list ends in the wait's
      // timeout.
      listedForCapture = !error && all.size() == 1 && all[0] == ShareableDisplay{id, {{0, 0}, {1920, 1080}}, 1920, 1080};
    });
  });
  EXPECT_TRUE(content.waitFor([&] { return listedForCapture; }));

  Recorder r;
  stream(id, r, configOf(1920, 1080));
  ASSERT_TRUE(r.waiter.waitFor([&] { return r.completes() >= 1; }));
  {
    auto sample = *r.lastComplete();
    const PixelBuffer& b = *sample.imageBuffer;
    ASSERT_EQ(b.width(), 1920);
    ASSERT_EQ(b.height(), 1080);
    Bytes expected = pattern;
    for (size_t i = 3; i < expected.size(); i += 4) expected[i] = 0xFF;  // the padding byte reads as opaque
    bool same = true;
    // Rows are compared one by one, 1920 * 4 = 7680 bytes each, because a row's address comes from
    // the buffer, which may pad its rows.
    for (int32_t y = 0; y < 1080 && same; ++y) same = std::memcmp(b.row(y), &expected[size_t(y) * 1920 * 4], 1920 * 4) == 0;
    EXPECT_TRUE(same);
    const auto& info = sample.attachments->at(0);
    EXPECT_EQ(info.at(FrameInfo::contentRect),
              (nlohmann::json{{"X", 0.0}, {"Y", 0.0}, {"Width", 1920.0}, {"Height", 1080.0}}));
    EXPECT_EQ(info.at(FrameInfo::scaleFactor), 1.0);
  }

  // Nothing changes: the stream tells it is idle, once, and sends no frame.
  ASSERT_TRUE(r.waiter.waitFor([&] { return Recorder::status(r.samples.back()) == FrameStatus::idle; }));
  // At 60 frames a second 150 ms is about nine intervals, time enough for a repeated frame or a
  // second idle notice to show. The two samples are the frame and the idle notice.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  r.waiter.update([&] {
    EXPECT_EQ(r.completes(), 1u);
    EXPECT_EQ(r.samples.size(), 2u);
    EXPECT_FALSE(r.samples.back().imageBuffer);
  });

  // A change wakes it.
  client.fill(10, 20, 30, 40, 0x00123456);
  ASSERT_TRUE(r.waiter.waitFor([&] { return r.completes() == 2; }));
  r.waiter.update([&] {
    const PixelBuffer& b = *r.lastComplete()->imageBuffer;
    // The filled area covers x 10 to 39 and y 20 to 59, so (15, 25) lies inside. The drawn 0x00 in
    // the top byte reads as 0xFF.
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(b.row(25) + 15 * 4), 0xFF123456u);
  });
}

TEST_F(X11ServicesTest, ScalesIntoALetterboxAndTellsTheContentRectangle) {
  auto display = addDisplay(320, 200, 2);
  auto server = serverOf(display->displayID());
  test::TestClient client(*server);
  client.fill(0, 0, 320, 200, 0x00FFFFFF);

  Recorder r;
  // 320 x 200 fits 160 x 160 at half size, 160 x 100, which leaves (160 - 100) / 2 = 30 rows above
  // and below. Row 10 is thus in the bar and row 80 in the picture.
  auto s = stream(display->displayID(), r, configOf(160, 160));
  ASSERT_TRUE(r.waiter.waitFor([&] { return r.completes() >= 1; }));
  r.waiter.update([&] {
    auto sample = *r.lastComplete();
    const PixelBuffer& b = *sample.imageBuffer;
    ASSERT_EQ(b.width(), 160);
    ASSERT_EQ(b.height(), 160);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(b.row(10) + 80 * 4), 0xFF000000u) << "a black bar";
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(b.row(80) + 80 * 4), 0xFFFFFFFFu) << "the picture";
    EXPECT_EQ(sample.attachments->at(0).at(FrameInfo::contentRect),
              (nlohmann::json{{"X", 0.0}, {"Y", 30.0}, {"Width", 160.0}, {"Height", 100.0}}));
  });

  // A new size takes effect in the running stream.
  Waiter updated;
  bool done = false;
  s->updateConfiguration(configOf(320, 200, 30), [&](std::optional<CaptureError> e) {
    updated.update([&] { done = !e; });
  });
  ASSERT_TRUE(updated.waitFor([&] { return done; }));
  // Frames of the old size may still be the newest, so this waits for a wide one. The dereference
  // holds, since a complete frame is recorded already and none is removed.
  ASSERT_TRUE(r.waiter.waitFor([&] { return r.lastComplete()->imageBuffer->width() == 320; }));
}

TEST_F(X11ServicesTest, AServerKilledUnderARunningStreamEndsItWithTheStoppedError) {
  bool terminated = false;
  Waiter termination;
  // Made here and not by addDisplay, because the descriptor has to carry a termination handler.
  auto descriptor = descriptorOf(320, 200, 3);
  descriptor.terminationHandler = [&] { termination.update([&] { terminated = true; }); };
  auto display = services.displays->createVirtualDisplay(descriptor);
  ASSERT_TRUE(display);
  displays.push_back(display);
  const DisplayID id = display->displayID();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!listed(id) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  Recorder r;
  stream(id, r, configOf(320, 200));
  ASSERT_TRUE(r.waiter.waitFor([&] { return r.completes() >= 1; }));
  ASSERT_EQ(kill(serverOf(id)->serverPid(), SIGKILL), 0);
  ASSERT_TRUE(r.waiter.waitFor([&] { return r.stoppedWith.has_value(); }));
  r.waiter.update([&] {
    EXPECT_EQ(r.stoppedWith->domain, X11CaptureError::domain);
    EXPECT_EQ(r.stoppedWith->code, X11CaptureError::displayGone);
  });
  // The stream's error and the display's termination are awaited separately, so their order does
  // not matter.
  EXPECT_TRUE(termination.waitFor([&] { return terminated; }));
  EXPECT_FALSE(listed(id));
  EXPECT_EQ(services.displays->bounds(id), Rect{});
  // A stream of a display that is gone does not start.
  auto again = services.screenCapture->makeStream({id, {}}, configOf(320, 200), [](CaptureError) {});
  Waiter w;
  std::optional<CaptureError> error;
  again->startCapture([&](std::optional<CaptureError> e) { w.update([&] { error = e; }); });
  ASSERT_TRUE(w.waitFor([&] { return error.has_value(); }));
  EXPECT_EQ(error->code, X11CaptureError::displayGone);
}

TEST_F(X11ServicesTest, PostedEventsMoveThePointerAndTypeIntoAClient) {
  auto left = addDisplay(320, 200, 4);
  auto right = addDisplay(320, 200, 5);
  auto leftServer = serverOf(left->displayID()), rightServer = serverOf(right->displayID());
  test::TestClient leftClient(*leftServer), rightClient(*rightServer);
  // Just the left display gets a window for keys and clicks; the right one is used for the pointer
  // alone.
  leftClient.openInputWindow();
  auto& events = *services.eventPosting;

  // The pointer goes to the display under the point, in its own pixels.
  post(events.mouseEvent(std::nullopt, EventType::mouseMoved, {100, 50}, MouseButton::left));
  EXPECT_EQ(events.cursorPosition(), (Point{100, 50}));
  EXPECT_EQ(leftClient.pointer(), (std::pair{100, 50}));
  post(events.mouseEvent(std::nullopt, EventType::mouseMoved, {330.5, 12}, MouseButton::left));
  // 330.5 comes out as 330, which the second display covers from 320 on, so its own pointer stands
  // at 330 - 320 = 10.
  EXPECT_EQ(events.cursorPosition(), (Point{330, 12}));
  EXPECT_EQ(rightClient.pointer(), (std::pair{10, 12}));
  EXPECT_EQ(events.displayBounds(right->displayID()), (Rect{{320, 0}, {320, 200}}));

  // Back on the left: a click, and keys go where the pointer is.
  post(events.mouseEvent(std::nullopt, EventType::leftMouseDown, {20, 30}, MouseButton::left));
  EXPECT_TRUE(events.isButtonDown(MouseButton::left));
  post(events.mouseEvent(std::nullopt, EventType::leftMouseUp, {20, 30}, MouseButton::left));
  EXPECT_FALSE(events.isButtonDown(MouseButton::left));
  EXPECT_EQ(leftClient.buttons(2), (std::vector<int>{1, -1}));

  modifier(KeyCode::shift, true, ModifierFlag::shift);
  EXPECT_EQ(events.combinedFlags(), ModifierFlag::shift);
  key(KeyCode::h, true, ModifierFlag::shift);
  key(KeyCode::h, false, ModifierFlag::shift);
  modifier(KeyCode::shift, false, 0);
  key(KeyCode::i, true);
  key(KeyCode::i, false);
  // Flags alone hold their modifier, as the key is typed with them.
  key(KeyCode::digit1, true, ModifierFlag::shift);
  key(KeyCode::digit1, false, ModifierFlag::shift);
  key(KeyCode::space, true);
  key(KeyCode::space, false);
  // Text the keymap has no key for comes through a spare keycode.
  key(0, true, 0, u"é✓");
  key(0, false, 0, u"é✓");
  // Six characters are awaited: the releases add none, and the `!` comes from the digit key with
  // shift held by its flags.
  EXPECT_EQ(leftClient.typedText(6), "Hi! é✓");
  EXPECT_EQ(events.combinedFlags(), 0u);
}

TEST_F(X11ServicesTest, AGermanKeymapGivesTheLayoutAndTypesUmlautAtAndSharpS) {
  auto display = addDisplay(320, 200, 6);
  auto server = serverOf(display->displayID());
  ASSERT_EQ(runTool(*server, "setxkbmap", {"-layout", "de"}), 0);

  auto layout = services.keyboardLayout->current();
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->name(), "German");
  struct Case {
    uint16_t code;
    uint32_t modifiers;
    std::u16string text;
  };
  // Key codes name places on a US keyboard, so the German keymap gives other characters there: y
  // at the place of z, ä at the quote key. Option reaches the level that holds @.
  const Case cases[] = {
      {KeyCode::quote, 0, u"ä"},
      {KeyCode::quote, LayoutModifier::shift, u"Ä"},
      {KeyCode::q, LayoutModifier::option, u"@"},
      {KeyCode::minus, 0, u"ß"},
      {KeyCode::z, 0, u"y"},
      {KeyCode::returnKey, 0, u"\r"},
  };
  for (const Case& c : cases) {
    uint32_t dead = 0;
    EXPECT_EQ(layout->translate(c.code, KeyAction::down, c.modifiers, 40, dead, 4), c.text) << c.code;
    EXPECT_EQ(dead, 0u);
  }
  // The acute key waits for the next key and makes one character with it.
  uint32_t dead = 0;
  // `dead` carries the accent from one call to the next. The first key gives no text and stores
  // U+00B4; e then takes it up, gives é and clears it.
  EXPECT_EQ(layout->translate(KeyCode::equal, KeyAction::down, 0, 40, dead, 4), u"");
  EXPECT_EQ(dead, uint32_t(U'\u00B4'));
  EXPECT_EQ(layout->translate(KeyCode::e, KeyAction::down, 0, 40, dead, 4), u"é");
  EXPECT_EQ(dead, 0u);
  EXPECT_EQ(layout->translate(KeyCode::equal, KeyAction::down, 0, 40, dead, 4), u"");
  // x has no form with an acute here, so the accent comes out as a character of its own before it.
  EXPECT_EQ(layout->translate(KeyCode::x, KeyAction::down, 0, 40, dead, 4), u"\u00B4x");
  // The last argument is the room for the text; 0 is refused even for a plain key.
  EXPECT_EQ(layout->translate(KeyCode::quote, KeyAction::down, 0, 40, dead, 0), std::nullopt) << "no room";

  // Typed as the lock screen types: each character's text, on the key the layout gave.
  test::TestClient client(*server);
  client.openInputWindow();
  post(services.eventPosting->mouseEvent(std::nullopt, EventType::mouseMoved, {5, 5}, MouseButton::left));
  key(KeyCode::quote, true, 0, u"ä");
  key(KeyCode::quote, false, 0, u"ä");
  key(KeyCode::q, true, ModifierFlag::option, u"@");
  key(KeyCode::q, false, ModifierFlag::option, u"@");
  key(KeyCode::minus, true, 0, u"ß");
  key(KeyCode::minus, false, 0, u"ß");
  // And as the viewer's keys arrive, by their places.
  key(KeyCode::quote, true);
  key(KeyCode::quote, false);
  EXPECT_EQ(client.typedText(4), "ä@ßä");
}

TEST_F(X11ServicesTest, TheSystemCursorIsTheOneAClientSetWithItsHotSpotAndSize) {
  auto display = addDisplay(320, 200, 8);
  ASSERT_TRUE(display);
  auto& cursor = *services.systemCursor;
  auto before = cursor.current();
  ASSERT_TRUE(before);
  auto again = cursor.current();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->object, before->object) << "an unchanged cursor is the same object";
  EXPECT_EQ(again->representations.at(0)->data, before->representations.at(0)->data) << "and its pixels are not read again";

  // A 12x12 square, red on the left and blue on the right, transparent around it.
  auto inSquare = [](int x, int y) { return x >= 2 && x < 14 && y >= 2 && y < 14; };
  auto leftHalf = [&](int x, int y) { return inSquare(x, y) && x < 8; };
  test::TestClient client(*serverOf(display->displayID()));
  // The second shape is the mask that leaves the rest transparent; inside it the first shape picks
  // the first colour over the second. Colour channels have 16 bits, so 0xFFFF comes back as 255.
  client.setRootCursor(leftHalf, inSquare, 5, 7, {0xFFFF, 0, 0}, {0, 0, 0xFFFF});
  std::optional<SystemCursorInfo> now;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The new cursor is known by its changed object. `now` can be empty in between, and after 10 s
  // the assertions below judge what was last read.
  do {
    now = cursor.current();
    if (now && now->object != before->object) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(now);
  ASSERT_NE(now->object, before->object);
  EXPECT_EQ(now->hotSpot, (Point{5, 7}));
  EXPECT_EQ(now->size, (Size{16, 16}));
  ASSERT_EQ(now->representations.size(), 1u);
  const auto bitmap = cursor.render(*now);
  ASSERT_TRUE(bitmap && bitmap->data);
  EXPECT_EQ(bitmap->pixelsWide, 16);
  EXPECT_EQ(bitmap->pixelsHigh, 16);
  // 16 * 4 = 64, so rows are unpadded and the whole image can be compared at once.
  EXPECT_EQ(bitmap->bytesPerRow, 64);
  Bytes expected;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const Bytes px = !inSquare(x, y) ? Bytes{0, 0, 0, 0} : leftHalf(x, y) ? Bytes{255, 0, 0, 255} : Bytes{0, 0, 255, 255};
      expected.insert(expected.end(), px.begin(), px.end());
    }
  EXPECT_EQ(*bitmap->data, expected);

  // Without a display there is no cursor.
  display.reset();
  displays.clear();
  desktop->settle();
  EXPECT_FALSE(cursor.current());
}

}  // namespace
