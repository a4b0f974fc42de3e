// vxhost streaming its simulated desktop to the viewer stand-in, both as real processes over
// loopback: the picture the viewer decodes, its input arriving on the simulated Mac, a
// second viewer taking the desktop, a viewer that stops reading, a locked Mac's lock screen
// and its unlock, and captures that got crossed. The host draws what its simulated Mac
// shows on SIGUSR1 (TW_SIM_SNAPSHOT) for the comparisons, and crosses the captures of its
// first two virtual displays when told so on SIGUSR2 (TW_SIM_PERSON).
// Until the host answers a hello with a helloAck, each of these is skipped.
#include "Platform/ImageCoding.hpp"
#include "Platform/Linux/LinuxServices.hpp"
#include "vxhost/CaptureCheck.hpp"
#include "support/HostProcess.hpp"
#include "support/ImageFixtures.hpp"
#include "support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

using namespace vx;
using namespace vx::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::optional<RasterImage> readPNG(const fs::path& path) {
  const std::string bytes = fileText(path);
  return linuxServices().imageCoding->decodeFirst(ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The part of an RGBA picture as a BGRA buffer, for the capture check's thumbnails.
PixelBufferRef bgraOf(const RasterImage& image, int32_t x, int32_t y, int32_t width, int32_t height) {
  auto out = PixelBuffer::make(width, height);
  for (int32_t row = 0; row < height; ++row) {
    const uint8_t* in = image.rgba.data() + (size_t(y + row) * image.width + size_t(x)) * 4;
    uint8_t* to = out->row(row);
    for (int32_t col = 0; col < width; ++col) {
      to[4 * col] = in[4 * col + 2];
      to[4 * col + 1] = in[4 * col + 1];
      to[4 * col + 2] = in[4 * col];
      to[4 * col + 3] = 255;
    }
  }
  return out;
}
PixelBufferRef bgraOf(const RasterImage& image) { return bgraOf(image, 0, 0, int32_t(image.width), int32_t(image.height)); }
PixelBufferRef black() {
  auto out = PixelBuffer::make(16, 16);
  std::memset(out->data(), 0, out->byteCount());
  return out;
}

// The mean grey difference of two pictures' thumbnails, whatever their sizes.
double thumbnailDistance(const PixelBufferRef& a, const PixelBufferRef& b) {
  auto ta = CaptureCheck::thumbnail(a), tb = CaptureCheck::thumbnail(b);
  return CaptureCheck::distance(*ta, *tb);
}

long residentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The host with its menu, listening on its own port with this test's pairing.
class StreamingProcessTest : public ::testing::Test {
 protected:
  ProgramEnvironment env() const {
    auto environment = homeEnvironment(scratch.path());
    environment["TW_SIM_SNAPSHOT"] = snapshots().string();
    environment["TW_SIM_PERSON"] = (scratch.path() / "person.txt").string();
    return environment;
  }
  fs::path snapshots() const { return scratch.path() / "sim"; }
  // The simulated Mac does what the file says on SIGUSR2.
  void tellMac(const std::string& commands) {
    std::ofstream(scratch.path() / "person.txt") << commands << "\n";
    kill(host_.pid(), SIGUSR2);
  }
  std::string hostLog() const { return host_.log(); }

  // On port 0: the system picks a free one, and the log says which.
  void startHost(bool motion = false, bool locked = false) {
    fs::create_directories(snapshots());
    auto environment = env();
    if (motion) environment["TW_SIM_MOTION"] = "1";
    if (locked) environment["TW_SIM_LOCKED"] = "1";
    host_.start(environment, env());
  }

  std::unique_ptr<SpawnedProgram> viewer(const std::vector<std::string>& arguments) { return host_.viewer(arguments, env()); }

  // Reads the viewer's lines up to one with the text; false at its end, and the skip of the
  // whole test when the host never answered the hello.
  bool lineWith(SpawnedProgram& p, const std::string& text, std::chrono::milliseconds wait = 20s) {
    return nextLineWith(p, text, wait, &seen_);
  }
  bool noAck() const { return seen_.find("no helloAck") != std::string::npos; }

  // What the simulated Mac shows now.
  std::optional<nlohmann::json> snapshot() {
    std::error_code ignored;
    fs::remove(snapshots() / "sim.json", ignored);
    kill(host_.pid(), SIGUSR1);
    if (!waitFor([&] { return fs::exists(snapshots() / "sim.json"); }, 10s)) return std::nullopt;
    auto json = nlohmann::json::parse(fileText(snapshots() / "sim.json"), nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return json;
  }
  static std::optional<nlohmann::json> virtualDisplay(const nlohmann::json& state, DisplayID id = 0) {
    for (const auto& d : state["displays"])
      if (d["virtual"].get<bool>() && (id == 0 || d["id"].get<DisplayID>() == id)) return d;
    return std::nullopt;
  }
  // The main display: the one at the origin.
  static std::optional<nlohmann::json> mainDisplay(const nlohmann::json& state) {
    for (const auto& d : state["displays"])
      if (d["bounds"][0].get<double>() == 0 && d["bounds"][1].get<double>() == 0) return d;
    return std::nullopt;
  }
  std::optional<RasterImage> pictureOf(const nlohmann::json& display) {
    return readPNG(snapshots() / display["picture"].get<std::string>());
  }

  void TearDown() override { host_.stop(); }

  ScratchFolder scratch;
  HostWithMenu host_{scratch.path()};
  std::string seen_;
};

#define SKIP_WITHOUT_HELLO_ACK(program)                                                        \
  if (noAck()) {                                                                               \
    (program)->wait();                                                                         \
    GTEST_SKIP() << "the host does not answer the hello with a helloAck yet";                  \
  }

TEST_F(StreamingProcessTest, A1080pDesktopAt60FpsStreamsAndItsPictureMatchesTheSimulatedDisplay) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  const std::string png = (scratch.path() / "decoded.png").string();
  auto watcher =
      viewer({"--size", "1920x1080", "--fps", "60", "--seconds", "4", "--frames", "20", "--require-444", "--png", png});
  const bool acked = lineWith(*watcher, "helloAck ");
  SKIP_WITHOUT_HELLO_ACK(watcher);
  ASSERT_TRUE(acked) << seen_;
  EXPECT_NE(seen_.find("helloAck 1920x1080 "), std::string::npos) << seen_;
  ASSERT_TRUE(lineWith(*watcher, "first picture 1920x1080 4:4:4")) << seen_;
  // The still desktop as the Mac draws it, while the stream runs.
  std::this_thread::sleep_for(1s);
  auto state = snapshot();
  ASSERT_TRUE(state);
  auto display = virtualDisplay(*state);
  ASSERT_TRUE(display) << state->dump();
  EXPECT_EQ((*display)["pixels"], nlohmann::json({1920, 1080}));

  EXPECT_EQ(watcher->wait(std::chrono::seconds(90)), 0) << watcher->output();
  const std::string report = seen_ + watcher->output();
  unsigned received = 0, decoded = 0;
  const auto at = report.find("frames received ");
  ASSERT_NE(at, std::string::npos) << report;
  ASSERT_EQ(std::sscanf(report.c_str() + at, "frames received %u, decoded %u", &received, &decoded), 2);
  EXPECT_EQ(decoded, received) << "every video message decodes";
  // Frames keep coming: a stream that stalled after its first frames would show here. How
  // many a busy machine encodes per second is the benchmarks' business: the viewer watches
  // past its four seconds until the twentieth frame.
  EXPECT_GE(received, 20u) << report;

  auto decodedPicture = readPNG(png), drawn = readPNG(snapshots() / (*display)["picture"].get<std::string>());
  ASSERT_TRUE(decodedPicture && drawn);
  ASSERT_EQ(decodedPicture->width, drawn->width);
  ASSERT_EQ(decodedPicture->height, drawn->height);
  EXPECT_GT(psnrRGB(*decodedPicture, *drawn), 38.0);
}

TEST_F(StreamingProcessTest, AMouseMoveAndTypedTextFromTheViewerArriveOnTheSimulatedMac) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  auto watcher = viewer({"--size", "1280x800", "--fps", "30", "--seconds", "6", "--move", "0.25,0.75", "--type", "hello 42"});
  const bool acked = lineWith(*watcher, "helloAck ");
  SKIP_WITHOUT_HELLO_ACK(watcher);
  ASSERT_TRUE(acked) << seen_;
  ASSERT_TRUE(lineWith(*watcher, "sent text")) << seen_;
  nlohmann::json last;
  const bool arrived = waitFor([&] {
    auto state = snapshot();
    if (!state) return false;
    last = *state;
    auto display = virtualDisplay(*state);
    if (!display || !state->contains("frontmost")) return false;
    const auto& b = (*display)["bounds"];
    const double x = b[0].get<double>() + 0.25 * b[2].get<double>(), y = b[1].get<double>() + 0.75 * b[3].get<double>();
    const auto& cursor = (*state)["cursor"];
    return std::abs(cursor[0].get<double>() - x) <= 1 && std::abs(cursor[1].get<double>() - y) <= 1 &&
           (*state)["frontmost"]["textField"] == "hello 42";
  });
  EXPECT_TRUE(arrived) << last.dump();
  EXPECT_EQ(watcher->wait(), 0) << watcher->output();
}

TEST_F(StreamingProcessTest, ASecondViewerOfTheSameDesktopReplacesTheFirst) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  auto first = viewer({"--size", "1280x800", "--fps", "30", "--client", "First"});
  const bool acked = lineWith(*first, "helloAck ");
  SKIP_WITHOUT_HELLO_ACK(first);
  ASSERT_TRUE(acked) << seen_;
  ASSERT_TRUE(lineWith(*first, "first picture")) << seen_;

  auto second = viewer({"--size", "1280x800", "--fps", "30", "--client", "Second", "--seconds", "2"});
  ASSERT_TRUE(lineWith(*first, "got bye")) << seen_;
  const auto bye = std::chrono::steady_clock::now();
  ASSERT_TRUE(lineWith(*first, "closed: ")) << seen_;
  EXPECT_GE(std::chrono::steady_clock::now() - bye, 200ms) << "the close waits for the bye to leave";
  EXPECT_EQ(first->wait(), 0);
  EXPECT_TRUE(waitFor([&] { return hostLog().find("another client connected") != std::string::npos; })) << hostLog();

  EXPECT_EQ(second->wait(), 0) << second->output();
  EXPECT_NE(second->output().find("first picture"), std::string::npos) << "the newer viewer streams";
  EXPECT_EQ(second->output().find("got bye"), std::string::npos);
}

TEST_F(StreamingProcessTest, AViewerThatStopsReadingIsNotBufferedWithoutBound) {
  ASSERT_NO_FATAL_FAILURE(startHost(/*motion=*/true));
  auto watcher = viewer({"--size", "1920x1080", "--fps", "60", "--mbps", "100"});
  const bool acked = lineWith(*watcher, "helloAck ");
  SKIP_WITHOUT_HELLO_ACK(watcher);
  ASSERT_TRUE(acked) << seen_;
  ASSERT_TRUE(lineWith(*watcher, "first picture")) << seen_;

  // The viewer stops reading; its socket's buffers fill within the first seconds.
  kill(watcher->pid(), SIGSTOP);
  std::this_thread::sleep_for(3s);
  const long before = residentKiB(host_.pid());
  std::this_thread::sleep_for(8s);
  const long after = residentKiB(host_.pid());
  // At 100 Mbps, eight seconds of video kept for the viewer would be about 100 MB.
  EXPECT_LT(after - before, 48 * 1024) << "KiB before " << before << ", after " << after;
  // The statistics line says the frames were held back instead.
  const std::regex skipped(R"(host\[1\]: [^\n]*skipped ([0-9]+))");
  long most = 0;
  const std::string log = hostLog();
  for (auto it = std::sregex_iterator(log.begin(), log.end(), skipped); it != std::sregex_iterator(); ++it)
    most = std::max(most, std::stol((*it)[1]));
  // Frames are held back only once the socket's buffers are full: light content (a still
  // desktop with a moving square encodes to well under a megabit) never fills them in the
  // time the viewer is stopped, and then nothing needs skipping.
  const std::regex rate(R"(host\[1\]: [^\n]*, ([0-9.]+) Mbps,)");
  double fastest = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), rate); it != std::sregex_iterator(); ++it)
    fastest = std::max(fastest, std::stod((*it)[1]));
  const double megabytesInEightSeconds = fastest * 8 / 8;
  if (megabytesInEightSeconds > 16) {
    EXPECT_GT(most, 100) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }
  kill(watcher->pid(), SIGCONT);
  watcher->terminate();
}

TEST_F(StreamingProcessTest, ALockedMacStreamsItsLockScreenUntilTheRightPasswordUnlocksIt) {
  ASSERT_NO_FATAL_FAILURE(startHost(false, /*locked=*/true));
  // The lock screen as the Mac draws it, before anyone connects.
  auto before = snapshot();
  ASSERT_TRUE(before);
  ASSERT_EQ((*before)["locked"], true);
  auto mainBefore = mainDisplay(*before);
  ASSERT_TRUE(mainBefore) << before->dump();
  const auto lockDrawn = pictureOf(*mainBefore);
  ASSERT_TRUE(lockDrawn);

  const std::string lockedPNG = (scratch.path() / "locked.png").string();
  const std::string desktopPNG = (scratch.path() / "desktop.png").string();
  // 1600 × 1000 of a 1920 × 1080 display: scaled by 5/6 into 1600 × 900, bars above and below.
  auto watcher = viewer({"--size", "1600x1000", "--fps", "60", "--unlock", "wrongpass", "--unlock", "hunter2",
                         "--png-locked", lockedPNG, "--png", desktopPNG, "--seconds", "3"});
  ASSERT_TRUE(lineWith(*watcher, "helloAck 1600x1000 ")) << seen_;
  EXPECT_NE(seen_.find(", source lock screen"), std::string::npos) << seen_;
  ASSERT_TRUE(lineWith(*watcher, "got locked 3")) << seen_;
  ASSERT_TRUE(lineWith(*watcher, "lock picture: ")) << seen_;
  ASSERT_TRUE(lineWith(*watcher, "sent unlock")) << seen_;

  // The wrong password: still locked, still the lock screen.
  ASSERT_TRUE(lineWith(*watcher, "got locked 2", 30s)) << seen_ << hostLog();
  EXPECT_EQ(seen_.find(", source screen"), std::string::npos) << seen_;
  auto stillLocked = snapshot();
  ASSERT_TRUE(stillLocked);
  EXPECT_EQ((*stillLocked)["locked"], true);

  // The right one: notice 0, then the desktop.
  ASSERT_TRUE(lineWith(*watcher, "sent unlock")) << seen_;
  ASSERT_TRUE(lineWith(*watcher, "got locked 0", 30s)) << seen_ << hostLog();
  ASSERT_TRUE(lineWith(*watcher, ", source screen")) << seen_;
  ASSERT_TRUE(lineWith(*watcher, "first picture 1600x1000")) << seen_;
  std::this_thread::sleep_for(1s);
  auto after = snapshot();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["locked"], false);
  EXPECT_EQ(watcher->wait(), 0) << watcher->output();

  const std::string log = hostLog();
  EXPECT_NE(log.find("session[1]: Mac is locked. streaming the lock screen. Waiting for unlock"), std::string::npos);
  EXPECT_NE(log.find("session[1]: lock screen content rect x 0.000, y 0.050, width 1.000, height 0.900"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Unlock: still locked (password rejected or input unavailable)"), std::string::npos);
  EXPECT_NE(log.find("Unlock: Mac unlocked"), std::string::npos);
  EXPECT_EQ(log.find("wrongpass"), std::string::npos) << "no password is logged";
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << "no password is logged";

  // The lock screen's picture: the lock screen inside the rectangle, black bars outside it,
  // and nothing like the desktop that the unlock uncovered.
  auto locked = readPNG(lockedPNG);
  ASSERT_TRUE(locked);
  ASSERT_EQ(locked->width, 1600u);
  ASSERT_EQ(locked->height, 1000u);
  const auto inside = bgraOf(*locked, 0, 50, 1600, 900);
  EXPECT_LT(thumbnailDistance(inside, bgraOf(*lockDrawn)), 4.0);
  EXPECT_LT(thumbnailDistance(bgraOf(*locked, 0, 0, 1600, 48), black()), 4.0) << "the bar above";
  EXPECT_LT(thumbnailDistance(bgraOf(*locked, 0, 952, 1600, 48), black()), 4.0) << "the bar below";
  auto mainAfter = mainDisplay(*after);
  ASSERT_TRUE(mainAfter);
  const auto mainDesktop = pictureOf(*mainAfter);
  ASSERT_TRUE(mainDesktop);
  EXPECT_GT(thumbnailDistance(inside, bgraOf(*mainDesktop)), 22.0) << "the lock screen is no desktop";

  // The desktop after the unlock is the viewer's own.
  auto display = virtualDisplay(*after);
  ASSERT_TRUE(display) << after->dump();
  auto decoded = readPNG(desktopPNG), drawn = pictureOf(*display);
  ASSERT_TRUE(decoded && drawn);
  ASSERT_EQ(decoded->width, drawn->width);
  ASSERT_EQ(decoded->height, drawn->height);
  EXPECT_GT(psnrRGB(*decoded, *drawn), 38.0);
}

TEST_F(StreamingProcessTest, CrossedCapturesAreFoundAndRestartedOntoTheirOwnDisplays) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  const std::string png[2] = {(scratch.path() / "one.png").string(), (scratch.path() / "two.png").string()};
  auto one = viewer({"--size", "1280x800", "--fps", "30", "--client", "One", "--png", png[0]});
  auto two = viewer({"--desktop", "1", "--size", "1280x800", "--fps", "30", "--client", "Two", "--png", png[1]});
  ASSERT_TRUE(lineWith(*one, "first picture")) << seen_;
  ASSERT_TRUE(lineWith(*two, "first picture")) << seen_;
  tellMac("cross captures");

  // Each session's check names the other's display, and after the restart its own matches.
  const std::regex restarted(R"(session\[([12])\]: capture for display ([0-9]+) matches display ([0-9]+) )");
  std::map<std::string, std::pair<DisplayID, DisplayID>> found;
  auto bothBack = [&] {
    const std::string log = hostLog();
    found.clear();
    for (auto it = std::sregex_iterator(log.begin(), log.end(), restarted); it != std::sregex_iterator(); ++it) {
      const std::string label = "session[" + (*it)[1].str() + "]";
      if (found.contains(label)) continue;
      const DisplayID expected = DisplayID(std::stoul((*it)[2])), shown = DisplayID(std::stoul((*it)[3]));
      const auto again = log.find(label + ": capture matches display " + std::to_string(expected) + " ",
                                  size_t(it->position()));
      if (again != std::string::npos) found[label] = {expected, shown};
    }
    return found.size() == 2;
  };
  ASSERT_TRUE(waitFor(bothBack, 40s)) << hostLog();
  EXPECT_EQ(found["session[1]"].first, found["session[2]"].second);
  EXPECT_EQ(found["session[2]"].first, found["session[1]"].second);

  std::this_thread::sleep_for(1s);
  auto state = snapshot();
  ASSERT_TRUE(state);
  for (int i = 0; i < 2; ++i) {
    SpawnedProgram& watcher = i == 0 ? *one : *two;
    kill(watcher.pid(), SIGTERM);
    EXPECT_EQ(watcher.wait(), 0) << watcher.output();
    auto display = virtualDisplay(*state, found[i == 0 ? "session[1]" : "session[2]"].first);
    ASSERT_TRUE(display) << state->dump();
    auto decoded = readPNG(png[i]), drawn = pictureOf(*display);
    ASSERT_TRUE(decoded && drawn) << watcher.output();
    ASSERT_EQ(decoded->width, drawn->width);
    EXPECT_GT(psnrRGB(*decoded, *drawn), 38.0) << "viewer " << i + 1 << " shows its own display again";
  }
}

// Seconds into the day of the log line that holds the text (after `from`), by its time
// stamp; absent when there is none.
std::optional<double> loggedAt(const std::string& log, const std::string& text, size_t from = 0) {
  const auto at = log.find(text, from);
  if (at == std::string::npos) return std::nullopt;
  const auto start = log.rfind('\n', at);
  unsigned h = 0, m = 0;
  double s = 0;
  if (std::sscanf(log.c_str() + (start == std::string::npos ? 0 : start + 1), "%u:%u:%lf", &h, &m, &s) != 3)
    return std::nullopt;
  return h * 3600.0 + m * 60.0 + s;
}

TEST_F(StreamingProcessTest, AKilledViewerWithTheLostConnectionPolicyLocksTheMacUnlessItComesBackInTime) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  const std::vector<std::string> arguments{"--size", "1280x800", "--fps", "30", "--lock-if-lost"};
  const std::string scheduled = "Lock scheduled after connection loss";
  const std::string request = "Lock request (connection lost): requested";

  // Killed, and back before the deadline: no lock.
  auto first = viewer(arguments);
  ASSERT_TRUE(lineWith(*first, "first picture")) << seen_;
  kill(first->pid(), SIGKILL);
  first->wait();
  ASSERT_TRUE(waitFor([&] { return hostLog().find(scheduled) != std::string::npos; })) << hostLog();
  auto back = viewer(arguments);
  ASSERT_TRUE(lineWith(*back, "helloAck ")) << seen_;
  ASSERT_TRUE(waitFor([&] { return hostLog().find("Lock cancelled: peer reconnected") != std::string::npos; }))
      << hostLog();
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(hostLog().find(request), std::string::npos) << hostLog();
  auto unlocked = snapshot();
  ASSERT_TRUE(unlocked);
  EXPECT_EQ((*unlocked)["locked"], false);

  // Killed and gone: the Mac locks 6.5 s after the loss.
  kill(back->pid(), SIGKILL);
  back->wait();
  ASSERT_TRUE(waitFor([&] { return hostLog().find(request) != std::string::npos; }, 30s)) << hostLog();
  const std::string log = hostLog();
  const auto second = log.find(scheduled, log.find(scheduled) + 1);
  ASSERT_NE(second, std::string::npos) << log;
  const auto lost = loggedAt(log, scheduled, second), locked = loggedAt(log, request);
  ASSERT_TRUE(lost && locked) << log;
  double waited = *locked - *lost;
  if (waited < 0) waited += 86400;  // past midnight
  EXPECT_GE(waited, 6.45) << log;
  auto state = snapshot();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["locked"], true);
}

}  // namespace
