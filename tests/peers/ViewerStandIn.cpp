// A stand-in for the viewer app: connects to the host with the one identity and key of a
// pairing (StandInPairing.hpp) over the framed connection, asks for a desktop with its hello,
// decodes every video message with libavcodec, sends what it is told to, and prints what
// comes back: "got <kind>" for each message other than video, "closed: <reason>" at the end.
// Arguments:
//   --pairing FILE   the pairing (as the menu-app stand-in made it)
//   --port N         the host's port (default the session port), on 127.0.0.1
//   --desktop N      the desktop slot to ask for (default 0)
//   --client NAME    the viewer's name in the hello (default "Stand-in")
//   --size WxH       the desktop's size in points (default 1280x800)
//   --scale N        points to pixels (default 1)
//   --fps N          frames per second asked for (default 60)
//   --mbps N         the bit rate asked for (default: the host's)
//   --capture WxH    a stream size below the pixel size
//   --require-444    fail (status 3) unless the stream decodes as 4:4:4
//   --seconds S      watch for S seconds once the helloAck of a desktop (not the lock
//                    screen's) came, then report, send disconnect and close (default:
//                    until the host closes)
//   --frames N       with --seconds: past them, go on watching until N video messages came
//                    (at most a minute more), so that a slow machine still sees N frames
//   --png FILE       write the last decoded picture there at the end
//   --move X,Y       once the first picture is decoded, move the mouse there (0 to 1 of the
//                    desktop's width and height)
//   --type TEXT      then type the text (letters, digits, spaces, "/", ".", "-"; a line feed
//                    presses Return)
//   --act-on-usr1    send the move, the text and what follows when SIGUSR1 comes (once the
//                    first picture is decoded), instead of at the first picture: for a test
//                    that waits until the desktop's program is ready for them
//   --ping-every MS  ping the host this often (one ping at the start in any case)
//   --visibility V   then report the desktop hidden (0), shown (1) or focused (2)
//   --keyframe       then ask for a key frame
//   --rate KBPS      then ask for this bit rate
//   --unlock PASS    on the lock screen (notice 3 and a picture of it), a second later send
//                    unlock with the password; repeated, the next one follows each notice 2
//   --png-locked F   write the lock screen's picture there just before the first unlock
//   --lock-if-lost   ask the host to lock the Mac when the connection is lost
//   --wrong-key      use another key than the pairing's
//   --commands FILE  on each SIGUSR1, run the file's commands, one a line, each followed by
//                    "done <command>": "visibility V", "clipboard-interest V" (0 to 2),
//                    "clipboard TEXT" (sent as clipboardToHost), "add-space",
//                    "switch-space N", "fps" (prints "fps window <f> over <n> frames,
//                    captured <f> fps, shortest gap <ms> ms" by arrival and by capture time for
//                    the frames since the last "fps"), "sync" (a ping; "synced" once its
//                    pong is back, when the host has handled what was sent before it),
//                    "remove-space N", "lock-now", "quit" (report, send disconnect and close)
//   --cursor-png FILE  write the PNG of each cursor message there
//   --repeat N       connect, send the hello and close N times, --parallel at once; print
//   --parallel M     "done <ok> <failed>" at the end (a connection counts as ok once its
//                    handshake completed)
//   --until-ack      with --repeat, each connection disconnects once its helloAck came (or
//                    closes after 10 seconds without one), so that the host gave each its desktop
// Besides "got <kind>", some messages are spelt out: "got spaces <JSON>", "got
// clipboardGrant <0|1>", "got clipboardToViewer text <text>" (or "png <w>x<h>") and "got
// cursor hot <x>,<y> size <w>x<h> png <bytes>".
// Its report, when the host answered the hello:
//   helloAck <pixelsWide>x<pixelsHigh> <codec>, source <source>
//   first picture <width>x<height> <4:4:4|4:2:0>  (again for each helloAck)
//   got locked <notice>; lock picture: <path>; sent unlock
//   frames received <n>, decoded <m>
//   fps <f>, bit rate <b> Mbps
//   latency capture to picture: median <a> ms, p99 <b> ms
//   round trip: <r> ms
//   picture: <path>
// Latency reads the capture times in the host's clock, moved by the offset that the pings
// measured (on one machine the two clocks are the same).
// Exits with status 0 when it was closed by the host, was told to stop or to repeat; 1 when
// the handshake never completed; 3 when a picture did not decode, was not 4:4:4 as required,
// or could not be written; 4 when no helloAck came within 10 seconds of the hello ("no
// helloAck").
#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/FileIO.hpp"
#include "Platform/ImageCoding.hpp"
#include "Platform/PixelBuffer.hpp"
#include "Platform/KeyCodes.hpp"
#include "Platform/Linux/LinuxServices.hpp"
#include "VXShared/Clipboard.hpp"
#include "VXShared/FramedConnection.hpp"
#include "VXShared/SessionSecurity.hpp"
#include "VXShared/Store.hpp"
#include "VXShared/Wire.hpp"
#include "VXShared/WireRecords.hpp"
#include "StandInPairing.hpp"
#include "support/HEVCTestDecoder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace vx;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string fixed(double v, int digits = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

std::optional<std::pair<int64_t, int64_t>> pairOf(const std::string& text, char separator) {
  auto at = text.find(separator);
  if (at == std::string::npos) return std::nullopt;
  return std::pair{std::stoll(text.substr(0, at)), std::stoll(text.substr(at + 1))};
}

// The key of the ANSI layout that types the character; upper case is the same key with
// shift held.
std::optional<uint16_t> keyFor(char c) {
  static const std::pair<char, uint16_t> keys[] = {
      {'a', KeyCode::a},      {'b', KeyCode::b},      {'c', KeyCode::c},      {'d', KeyCode::d},
      {'e', KeyCode::e},      {'f', KeyCode::f},      {'g', KeyCode::g},      {'h', KeyCode::h},
      {'i', KeyCode::i},      {'j', KeyCode::j},      {'k', KeyCode::k},      {'l', KeyCode::l},
      {'m', KeyCode::m},      {'n', KeyCode::n},      {'o', KeyCode::o},      {'p', KeyCode::p},
      {'q', KeyCode::q},      {'r', KeyCode::r},      {'s', KeyCode::s},      {'t', KeyCode::t},
      {'u', KeyCode::u},      {'v', KeyCode::v},      {'w', KeyCode::w},      {'x', KeyCode::x},
      {'y', KeyCode::y},      {'z', KeyCode::z},      {'0', KeyCode::digit0}, {'1', KeyCode::digit1},
      {'2', KeyCode::digit2}, {'3', KeyCode::digit3}, {'4', KeyCode::digit4}, {'5', KeyCode::digit5},
      {'6', KeyCode::digit6}, {'7', KeyCode::digit7}, {'8', KeyCode::digit8}, {'9', KeyCode::digit9},
      {' ', KeyCode::space},  {'/', KeyCode::slash},  {'.', KeyCode::period}, {'-', KeyCode::minus},
      {'\n', KeyCode::returnKey}};
  for (auto [ch, code] : keys)
    if (ch == c) return code;
  return std::nullopt;
}

struct Options {
  int64_t pointsWide = 1280, pointsHigh = 800, scale = 1, fps = 60;
  std::optional<int64_t> mbps;
  std::optional<std::pair<int64_t, int64_t>> capture;
  bool require444 = false;
  std::optional<double> seconds;
  uint64_t frames = 0;
  std::string png;
  std::optional<std::pair<double, double>> moveTo;
  std::string typeText;
  int pingEveryMs = 0;
  std::optional<int> visibility;
  bool keyframe = false;
  std::optional<uint32_t> rateKbps;
  bool actOnSignal = false;
  std::vector<std::string> unlockPasswords;
  std::string lockedPNG;
  bool lockIfLost = false;
  std::string commands;
  std::string cursorPNG;
};

// What the decoder's queue measures; read on the main queue under the lock.
struct Pictures {
  std::mutex mutex;
  uint64_t decoded = 0, failed = 0;
  std::vector<double> latenciesMs;
  std::optional<test::DecodedPicture> last;  // the newest with its pixels
  std::atomic<int> waiting{0};               // frames handed to the decoder's queue
  bool firstSaid = false;
  bool not444 = false;
};

struct Run {
  static constexpr Nanos helloAckWait = std::chrono::seconds(10);

  PlatformServices services;
  standin::Pairing pairing;
  Options options;
  uint16_t port = vxDefaultPort;
  int64_t desktop = 0;
  std::string client = "Stand-in";
  int repeat = 0, parallel = 1;
  bool untilAck = false;
  int started = 0, finished = 0, ok = 0, failed = 0;
  bool talkative = true;
  int status = 1;

  // The watching connection's state, on the main queue.
  std::shared_ptr<FramedConnection> watched;
  bool acked = false, actionsSent = false, reported = false, pictured = false, signalled = false;
  bool watchedLongEnough = false;
  bool lockStreamed = false, unlockScheduled = false;
  size_t unlocksSent = 0;
  uint64_t received = 0, receivedBytes = 0;
  uint64_t firstVideoNs = 0, lastVideoNs = 0;
  // The frames of the "fps" command's window.
  uint64_t windowFrames = 0, windowStartNs = 0;
  // The same window by the host's capture times, which a loaded link cannot bunch.
  uint64_t windowFirstCaptureNs = 0, windowLastCaptureNs = 0, windowShortestGapNs = 0;
  bool syncing = false;
  std::optional<uint64_t> bestRoundTripNs;
  std::atomic<int64_t> clockOffsetNs{0};  // the host's clock minus ours
  std::shared_ptr<DispatchTimer> pinger;

  // Decoding keeps off the main queue, so that messages are taken while a picture decodes.
  QueueRef decodeQueue = DispatchQueue::makeSerial("standin.decode", QoS::userInteractive);
  std::shared_ptr<test::HEVCTestDecoder> decoder = std::make_shared<test::HEVCTestDecoder>();
  std::shared_ptr<Pictures> pictures = std::make_shared<Pictures>();

  Bytes helloBytes() const {
    Hello hello(options.pointsWide, options.pointsHigh, options.scale, options.fps, client, desktop);
    hello.lockClientID = pairing.identity;
    hello.lockOwner = VXStore::make(services)->lockOwner(pairing.key, pairing.identity);
    hello.clipboardVersion = 1;
    hello.mbps = options.mbps;
    if (options.lockIfLost) hello.lockIfLost = true;
    if (options.capture) {
      hello.captureWide = options.capture->first;
      hello.captureHigh = options.capture->second;
    }
    return hello.encoded();
  }

  static void ping(FramedConnection& c) {
    ByteWriter w;
    w.u64(Dispatch::nowNs());
    c.send(Msg::ping, w.data);
  }

  // The pong with the shortest round trip sets the offset between the clocks.
  void pong(ByteSpan payload) {
    ByteReader r(payload);
    const uint64_t sentNs = r.u64(), hostNs = r.u64();
    if (r.failed) return;
    const uint64_t roundTrip = Dispatch::nowNs() - sentNs;
    if (syncing) {
      syncing = false;
      say("synced");
    }
    if (bestRoundTripNs && *bestRoundTripNs <= roundTrip) return;
    bestRoundTripNs = roundTrip;
    clockOffsetNs = int64_t(hostNs) - int64_t(sentNs + roundTrip / 2);
  }

  void video(ByteSpan payload) {
    auto frame = VideoFrame::decode(payload);
    if (!frame) return say("got video that does not decode");
    const uint64_t now = Dispatch::nowNs();
    if (received++ == 0) firstVideoNs = now;
    if (windowFrames++ == 0) {
      windowStartNs = now;
      windowFirstCaptureNs = frame->captureNs;
      windowShortestGapNs = 0;
    } else if (frame->captureNs > windowLastCaptureNs) {
      const uint64_t gap = frame->captureNs - windowLastCaptureNs;
      if (windowShortestGapNs == 0 || gap < windowShortestGapNs) windowShortestGapNs = gap;
    }
    windowLastCaptureNs = frame->captureNs;
    lastVideoNs = now;
    receivedBytes += payload.size();
    if (watchedLongEnough && received >= options.frames) DispatchQueue::main()->async([this] { finish(); });
    pictures->waiting.fetch_add(1);
    decodeQueue->async([this, frame = std::move(*frame), decoder = decoder, pictures = pictures] {
      // Behind the stream, only the newest picture needs its pixels.
      const bool newest = pictures->waiting.fetch_sub(1) == 1;
      auto picture = decoder->decode(frame.parameterSets, frame.payload, newest);
      const double latencyMs = double(int64_t(Dispatch::nowNs()) - (int64_t(frame.captureNs) - clockOffsetNs)) / 1e6;
      bool first = false;
      {
        std::lock_guard lock(pictures->mutex);
        if (!picture) {
          ++pictures->failed;
          return;
        }
        ++pictures->decoded;
        pictures->latenciesMs.push_back(latencyMs);
        if (!picture->is444) pictures->not444 = true;
        if (picture->bgra) {
          first = !pictures->firstSaid;
          pictures->firstSaid = true;
          pictures->last = std::move(picture);
        }
      }
      if (first) DispatchQueue::main()->async([this] { firstPicture(); });
    });
  }

  void firstPicture() {
    {
      std::lock_guard lock(pictures->mutex);
      say("first picture " + std::to_string(pictures->last->width) + "x" + std::to_string(pictures->last->height) +
          (pictures->last->is444 ? " 4:4:4" : " 4:2:0"));
    }
    maybeUnlock();
    pictured = true;
    act();
  }

  // The actions go once, after the first picture and, when asked, after SIGUSR1.
  void act() {
    if (!pictured || (options.actOnSignal && !signalled)) return;
    if (actionsSent || !watched || watched->isClosed()) return;
    actionsSent = true;
    auto& c = *watched;
    if (options.moveTo) {
      InputEvent::Mouse move;
      move.kind = MouseKind::move;
      move.x = options.moveTo->first;
      move.y = options.moveTo->second;
      c.send(Msg::input, InputEvent(move).encoded());
      say("sent mouse move");
    }
    if (!options.typeText.empty()) {
      for (char ch : options.typeText) {
        const bool upper = ch >= 'A' && ch <= 'Z';
        auto key = keyFor(upper ? char(ch - 'A' + 'a') : ch);
        if (!key) continue;
        const uint64_t flags = upper ? ModifierFlag::shift : 0;
        if (upper) c.send(Msg::input, InputEvent(InputEvent::FlagsChanged{KeyCode::shift, ModifierFlag::shift}).encoded());
        c.send(Msg::input, InputEvent(InputEvent::Key{true, *key, flags, false}).encoded());
        c.send(Msg::input, InputEvent(InputEvent::Key{false, *key, flags, false}).encoded());
        if (upper) c.send(Msg::input, InputEvent(InputEvent::FlagsChanged{KeyCode::shift, 0}).encoded());
      }
      say("sent text");
    }
    if (options.visibility) {
      c.send(Msg::visibility, Bytes{uint8_t(*options.visibility)});
      say("sent visibility " + std::to_string(*options.visibility));
    }
    if (options.keyframe) {
      c.send(Msg::keyframeRequest, {});
      say("sent key-frame request");
    }
    if (options.rateKbps) {
      ByteWriter w;
      w.u32(*options.rateKbps);
      c.send(Msg::rate, w.data);
      say("sent rate " + std::to_string(*options.rateKbps));
    }
  }

  // The lock screen is shown: a second later (a few refined frames on), its picture and
  // the first password.
  void maybeUnlock() {
    if (unlockScheduled || !lockStreamed || options.unlockPasswords.empty()) return;
    {
      std::lock_guard lock(pictures->mutex);
      if (!pictures->last) return;
    }
    unlockScheduled = true;
    DispatchQueue::main()->asyncAfter(std::chrono::seconds(1), [this] {
      if (!watched || watched->isClosed()) return;
      if (!options.lockedPNG.empty()) {
        DispatchSemaphore drained(0);
        decodeQueue->async([&] { drained.signal(); });
        drained.wait(std::chrono::seconds(60));
        std::lock_guard lock(pictures->mutex);
        if (pictures->last && writePNG(*pictures->last->bgra, options.lockedPNG)) say("lock picture: " + options.lockedPNG);
        else say("no lock picture written");
      }
      sendUnlock();
    });
  }
  void sendUnlock() {
    if (unlocksSent >= options.unlockPasswords.size() || !watched || watched->isClosed()) return;
    const std::string& password = options.unlockPasswords[unlocksSent++];
    watched->send(Msg::unlock, ByteSpan(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
    say("sent unlock");
  }
  void lockNotice(ByteSpan payload) {
    if (payload.size() != 1) return say("got locked without its notice");
    say("got locked " + std::to_string(payload[0]));
    if (payload[0] == 3) {
      lockStreamed = true;
      maybeUnlock();
    }
    if (payload[0] == 2 && unlocksSent > 0) sendUnlock();
  }

  void runCommands() {
    if (!watched || watched->isClosed()) return;
    auto& c = *watched;
    std::ifstream in(options.commands);
    std::string line;
    while (std::getline(in, line)) {
      const auto space = line.find(' ');
      const std::string verb = line.substr(0, space);
      const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      if (verb == "visibility" || verb == "clipboard-interest" || verb == "switch-space") {
        const Msg kind = verb == "visibility" ? Msg::visibility
                         : verb == "switch-space" ? Msg::switchSpace
                                                  : Msg::clipboardInterest;
        c.send(kind, Bytes{uint8_t(std::stoi(rest))});
      } else if (verb == "clipboard") {
        auto value = ClipboardValue::make(ClipboardValue::Kind::text, Bytes(rest.begin(), rest.end()));
        if (!value || !c.sendClipboard(value->packet())) say("clipboard not sent");
      } else if (verb == "add-space") {
        c.send(Msg::addSpace, {});
      } else if (verb == "remove-space") {
        c.send(Msg::removeSpace, Bytes{uint8_t(std::stoi(rest))});
      } else if (verb == "lock-now") {
        c.send(Msg::lockNow, {});
      } else if (verb == "quit") {
        say("done " + line);
        report();
        c.send(Msg::disconnect, {});
        return c.close("done");
      } else if (verb == "fps") {
        const double spanS = windowFrames > 1 ? double(lastVideoNs - windowStartNs) / 1e9 : 0;
        const double capturedS =
            windowFrames > 1 && windowLastCaptureNs > windowFirstCaptureNs
                ? double(windowLastCaptureNs - windowFirstCaptureNs) / 1e9
                : 0;
        say("fps window " + fixed(spanS > 0 ? double(windowFrames - 1) / spanS : 0) + " over " +
            std::to_string(windowFrames) + " frames, captured " +
            fixed(capturedS > 0 ? double(windowFrames - 1) / capturedS : 0) + " fps, shortest gap " +
            fixed(double(windowShortestGapNs) / 1e6) + " ms");
        windowFrames = 0;
      } else if (verb == "sync") {
        syncing = true;
        ping(c);
      } else {
        say("unknown command " + line);
        continue;
      }
      say("done " + line);
    }
  }

  void spelledOut(Msg kind, ByteSpan payload) {
    std::string line = "got " + std::string(msgName(kind));
    if (kind == Msg::error || kind == Msg::spaces) line += (kind == Msg::error ? ": " : " ") + std::string(payload.begin(), payload.end());
    if (kind == Msg::clipboardGrant && payload.size() == 1) line += " " + std::to_string(payload[0]);
    if (kind == Msg::clipboardToViewer) {
      auto value = ClipboardValue::fromPacket(payload);
      if (value && value->kind() == ClipboardValue::Kind::text)
        line += " text " + std::string(value->bytes().begin(), value->bytes().end());
      auto image = value && value->kind() == ClipboardValue::Kind::png ? services.imageCoding->decodeFirst(value->bytes())
                                                                       : std::nullopt;
      if (image) line += " png " + std::to_string(image->width) + "x" + std::to_string(image->height);
    }
    if (kind == Msg::cursor) {
      auto shape = CursorShape::decode(payload);
      if (!shape) return say("got cursor that does not decode");
      line += " hot " + fixed(shape->hotX) + "," + fixed(shape->hotY) + " size " + fixed(shape->pointsWide) + "x" +
              fixed(shape->pointsHigh) + " png " + std::to_string(shape->png.size());
      if (!options.cursorPNG.empty()) {
        const std::string partial = options.cursorPNG + ".partial";
        std::ofstream(partial, std::ios::binary).write(reinterpret_cast<const char*>(shape->png.data()),
                                                       std::streamsize(shape->png.size()));
        std::rename(partial.c_str(), options.cursorPNG.c_str());
      }
    }
    say(line);
  }

  void helloAck(ByteSpan payload) {
    auto ack = HelloAck::decode(payload);
    if (!ack) return say("got helloAck that does not decode");
    acked = true;
    say("helloAck " + std::to_string(ack->pixelsWide) + "x" + std::to_string(ack->pixelsHigh) + " " + ack->codec +
        ", source " + ack->source);
    {
      // Each stream's first picture is told.
      std::lock_guard lock(pictures->mutex);
      pictures->firstSaid = false;
    }
    if (ack->source == "lock screen") return ping(*watched);
    ping(*watched);
    std::weak_ptr<FramedConnection> weak = watched;
    if (options.pingEveryMs > 0) {
      const auto every = std::chrono::milliseconds(options.pingEveryMs);
      pinger = DispatchTimer::make(DispatchQueue::main(), every, every, Nanos(0), [weak] {
        if (auto c = weak.lock(); c && !c->isClosed()) ping(*c);
      });
    }
    if (options.seconds) {
      DispatchQueue::main()->asyncAfter(Nanos(int64_t(*options.seconds * 1e9)), [this] {
        watchedLongEnough = true;
        if (received >= options.frames) return finish();
        DispatchQueue::main()->asyncAfter(std::chrono::seconds(60), [this] { finish(); });
      });
    }
  }

  // Reports, sends disconnect and closes, once.
  void finish() {
    if (!watched || watched->isClosed()) return;
    report();
    watched->send(Msg::disconnect, {});
    watched->close("done");
  }

  // Waits for the decoder to finish what it was given, then prints the numbers, once.
  void report() {
    if (reported || !acked) return;
    reported = true;
    if (pinger) pinger->cancel();
    DispatchSemaphore drained(0);
    decodeQueue->async([&] { drained.signal(); });
    drained.wait(std::chrono::seconds(60));
    std::lock_guard lock(pictures->mutex);
    say("frames received " + std::to_string(received) + ", decoded " + std::to_string(pictures->decoded));
    const double spanS = received > 1 ? double(lastVideoNs - firstVideoNs) / 1e9 : 0;
    const double fps = spanS > 0 ? double(received - 1) / spanS : 0;
    const double mbps = spanS > 0 ? double(receivedBytes) * 8 / spanS / 1e6 : 0;
    say("fps " + fixed(fps) + ", bit rate " + fixed(mbps, 2) + " Mbps");
    auto latencies = pictures->latenciesMs;
    if (!latencies.empty()) {
      std::sort(latencies.begin(), latencies.end());
      const double median = latencies[latencies.size() / 2];
      const double p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
      say("latency capture to picture: median " + fixed(median) + " ms, p99 " + fixed(p99) + " ms");
    }
    if (bestRoundTripNs) say("round trip: " + fixed(double(*bestRoundTripNs) / 1e6, 2) + " ms");
    if (pictures->failed > 0 || (options.require444 && (pictures->not444 || pictures->decoded == 0))) {
      say(pictures->failed > 0 ? "some pictures did not decode" : "the stream is not 4:4:4");
      status = 3;
    }
    if (!options.png.empty()) {
      if (pictures->last && writePNG(*pictures->last->bgra, options.png)) {
        say("picture: " + options.png);
      } else {
        say("no picture written");
        status = 3;
      }
    }
  }

  bool writePNG(const PixelBuffer& bgra, const std::string& path) const {
    const RasterImage image = opaqueRGBA(bgra);
    auto png = services.imageCoding->encodePNG(image);
    if (!png) return false;
    // Whole or not at all, for whoever watches the path.
    const std::string partial = path + ".partial";
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool written = writeAll(fd, *png);
    ::close(fd);
    return written && ::rename(partial.c_str(), path.c_str()) == 0;
  }

  void connectOnce() {
    ++started;
    KeyList keys;
    keys.emplace_back(pairing.identity, SecretBytes(pairing.key));
    auto net = services.net->connect("127.0.0.1", port, vxTLSParameters(keys));
    auto conn = FramedConnection::make(net, DispatchQueue::main(), ConnectionSide::viewer, std::move(keys));
    if (repeat == 0) watched = conn;
    auto ready = std::make_shared<bool>(false);
    std::weak_ptr<FramedConnection> weak = conn;
    conn->onReady = [this, weak, ready] {
      *ready = true;
      auto c = weak.lock();
      if (!c) return;
      c->send(Msg::hello, helloBytes());
      if (talkative) say("sent hello");
      if (repeat > 0 && !untilAck) return c->close("done");
      if (repeat > 0) {
        DispatchQueue::main()->asyncAfter(helloAckWait, [weak] {
          if (auto c = weak.lock(); c && !c->isClosed()) c->close("no helloAck");
        });
        return;
      }
      DispatchQueue::main()->asyncAfter(helloAckWait, [this, weak] {
        auto c = weak.lock();
        if (acked || !c || c->isClosed()) return;
        say("no helloAck");
        status = 4;
        c->close("no helloAck");
      });
    };
    conn->onMessage = [this, weak](Msg kind, ByteSpan payload) {
      if (repeat > 0 && untilAck && kind == Msg::helloAck) {
        if (auto c = weak.lock()) {
          c->send(Msg::disconnect, {});
          c->close("done");
        }
      }
      if (!talkative) return;
      if (kind == Msg::video) return video(payload);
      if (kind == Msg::pong) return pong(payload);
      if (kind == Msg::helloAck) return helloAck(payload);
      if (kind == Msg::locked) return lockNotice(payload);
      spelledOut(kind, payload);
    };
    // The connection keeps itself until it is closed; the callback lets it go.
    conn->onClosed = [this, conn, ready](const std::string& reason) mutable {
      ++finished;
      (*ready ? ok : failed)++;
      if (repeat == 0) {
        report();
        if (talkative) say("closed: " + reason);
        if (status != 3 && status != 4) status = *ready ? 0 : 1;
        Dispatch::stopMain();
      } else if (started < repeat) {
        connectOnce();
      } else if (finished == repeat) {
        say("done " + std::to_string(ok) + " " + std::to_string(failed));
        status = 0;
        Dispatch::stopMain();
      }
      DispatchQueue::main()->async([c = std::move(conn)] {});
    };
    conn->start();
  }
};

int usage() {
  say("usage: tw_viewer_standin --pairing FILE [--port N] [--desktop N] [--client NAME] [--size WxH] [--scale N] "
      "[--fps N] [--mbps N] [--capture WxH] [--require-444] [--seconds S [--frames N]] [--png FILE] [--move X,Y] [--type TEXT] "
      "[--ping-every MS] [--visibility V] [--keyframe] [--rate KBPS] [--act-on-usr1] [--unlock PASS]... [--png-locked FILE] "
      "[--lock-if-lost] [--wrong-key] [--commands FILE] [--cursor-png FILE] "
      "[--repeat N --parallel M [--until-ack]]");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Run run;
  run.services = linuxServices();
  std::string pairingPath;
  bool wrongKey = false;
  Options& o = run.options;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      const bool value = i + 1 < argc;
      if (a == "--pairing" && value) pairingPath = argv[++i];
      else if (a == "--port" && value) run.port = static_cast<uint16_t>(std::stoi(argv[++i]));
      else if (a == "--desktop" && value) run.desktop = std::stoi(argv[++i]);
      else if (a == "--client" && value) run.client = argv[++i];
      else if (a == "--repeat" && value) run.repeat = std::stoi(argv[++i]);
      else if (a == "--parallel" && value) run.parallel = std::stoi(argv[++i]);
      else if (a == "--wrong-key") wrongKey = true;
      else if (a == "--until-ack") run.untilAck = true;
      else if (a == "--size" && value) {
        auto size = pairOf(argv[++i], 'x');
        if (!size) return usage();
        std::tie(o.pointsWide, o.pointsHigh) = *size;
      } else if (a == "--capture" && value) {
        o.capture = pairOf(argv[++i], 'x');
        if (!o.capture) return usage();
      } else if (a == "--scale" && value) o.scale = std::stoi(argv[++i]);
      else if (a == "--fps" && value) o.fps = std::stoi(argv[++i]);
      else if (a == "--mbps" && value) o.mbps = std::stoi(argv[++i]);
      else if (a == "--require-444") o.require444 = true;
      else if (a == "--seconds" && value) o.seconds = std::stod(argv[++i]);
      else if (a == "--frames" && value) o.frames = std::stoull(argv[++i]);
      else if (a == "--png" && value) o.png = argv[++i];
      else if (a == "--move" && value) {
        const std::string text = argv[++i];
        const auto comma = text.find(',');
        if (comma == std::string::npos) return usage();
        o.moveTo = std::pair{std::stod(text.substr(0, comma)), std::stod(text.substr(comma + 1))};
      } else if (a == "--type" && value) o.typeText = argv[++i];
      else if (a == "--ping-every" && value) o.pingEveryMs = std::stoi(argv[++i]);
      else if (a == "--visibility" && value) o.visibility = std::stoi(argv[++i]);
      else if (a == "--keyframe") o.keyframe = true;
      else if (a == "--rate" && value) o.rateKbps = uint32_t(std::stoul(argv[++i]));
      else if (a == "--act-on-usr1") o.actOnSignal = true;
      else if (a == "--unlock" && value) o.unlockPasswords.push_back(argv[++i]);
      else if (a == "--png-locked" && value) o.lockedPNG = argv[++i];
      else if (a == "--lock-if-lost") o.lockIfLost = true;
      else if (a == "--commands" && value) o.commands = argv[++i];
      else if (a == "--cursor-png" && value) o.cursorPNG = argv[++i];
      else return usage();
    }
  } catch (const std::exception&) {
    return usage();
  }
  auto pairing = standin::readPairing(pairingPath);
  if (!pairing) return say("no pairing"), 2;
  run.pairing = std::move(*pairing);
  if (wrongKey) run.pairing.key = run.services.crypto->randomBytes(32);
  run.talkative = run.repeat == 0;
  // Ctrl-C and SIGTERM report what came so far, then close.
  auto stop = [&run] {
    if (!run.watched || run.watched->isClosed()) return Dispatch::stopMain();
    run.report();
    run.watched->send(Msg::disconnect, {});
    run.watched->close("stopped");
  };
  auto signals = std::vector{SignalSource::make(SIGTERM, DispatchQueue::main(), stop),
                             SignalSource::make(SIGINT, DispatchQueue::main(), stop)};
  if (!o.commands.empty() || o.actOnSignal)
    signals.push_back(SignalSource::make(SIGUSR1, DispatchQueue::main(), [&run] {
      if (run.options.actOnSignal && !run.signalled) {
        run.signalled = true;
        run.act();
      }
      if (!run.options.commands.empty()) run.runCommands();
    }));
  DispatchQueue::main()->async([&] {
    const int first = run.repeat > 0 ? std::min(run.parallel, run.repeat) : 1;
    for (int i = 0; i < first; ++i) run.connectOnce();
  });
  Dispatch::runMain();
  signals.clear();
  return run.status;
}
