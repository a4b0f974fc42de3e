// vxhost on the X11 desktop (VX_PLATFORM=x11) as a real process, with the viewer stand-in
// over loopback: the desktop is an Xvfb server the host starts with an xterm on it; what the
// viewer decodes is compared with the server's own picture (xwd), a command typed in the
// viewer runs in the xterm, and the server, its cookie and the xterm are gone once the host is.
// Skipped where Xvfb, xterm or xwd is not installed.
#include "Platform/ImageCoding.hpp"
#include "Platform/Linux/LinuxServices.hpp"
#include "support/HostProcess.hpp"
#include "support/ImageFixtures.hpp"
#include "support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>
#include <vector>

using namespace vx;
using namespace vx::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool installed(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  for (size_t start = 0; start <= rest.size();) {
    const size_t end = std::min(rest.find(':', start), rest.size());
    if (end > start && access((rest.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

uint32_t bigEndian32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// An xwd file of a 24-bit true-colour screen as RGBA.
std::optional<RasterImage> readXWD(const std::string& bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (bytes.size() < 100) return std::nullopt;
  auto field = [&](int i) { return bigEndian32(p + 4 * i); };
  const uint32_t headerSize = field(0), version = field(1), width = field(4), height = field(5), byteOrder = field(7),
                 bitsPerPixel = field(11), bytesPerLine = field(12), redMask = field(14), greenMask = field(15),
                 blueMask = field(16), colours = field(19);
  if (version != 7 || bitsPerPixel != 32 || width == 0 || height == 0) return std::nullopt;
  const size_t start = size_t(headerSize) + size_t(colours) * 12;
  if (bytes.size() < start + size_t(bytesPerLine) * height || bytesPerLine < width * 4) return std::nullopt;
  const auto shiftOf = [](uint32_t mask) {
    int s = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++s;
    return s;
  };
  RasterImage image;
  image.width = width;
  image.height = height;
  image.rgba.resize(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* q = p + start + size_t(y) * bytesPerLine + size_t(x) * 4;
      const uint32_t v = byteOrder == 0 ? uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24
                                        : bigEndian32(q);
      uint8_t* out = image.rgba.data() + (size_t(y) * width + x) * 4;
      out[0] = uint8_t((v & redMask) >> shiftOf(redMask));
      out[1] = uint8_t((v & greenMask) >> shiftOf(greenMask));
      out[2] = uint8_t((v & blueMask) >> shiftOf(blueMask));
      out[3] = 255;
    }
  return image;
}

bool alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The processes whose parent is `parent`, with their names.
std::vector<std::pair<pid_t, std::string>> childrenOf(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> out;
  std::error_code ignored;
  for (auto it = fs::directory_iterator("/proc", ignored); it != fs::directory_iterator(); it.increment(ignored)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = fileText(it->path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      out.emplace_back(std::stoi(name), stat.substr(open + 1, close - open - 1));
  }
  return out;
}

// The host on the X11 desktop with its menu; each display it makes runs `session.sh`, which
// tells the test the display's name, cookie and the xterm's process, then becomes the xterm.
class X11DesktopProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "xterm", "xwd"})
      if (!installed(program)) GTEST_SKIP() << program << " is not installed";
    const fs::path session = scratch / "session.sh", shell = scratch / "shell.sh";
    std::ofstream(session) << "#!/bin/sh\n"
                           << "printf '%s\\n%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" $$ > " << (scratch / "display.partial")
                           << " && mv " << (scratch / "display.partial") << " " << (scratch / "display") << "\n"
                           << "exec xterm -geometry 80x24+0+0 -e /bin/sh " << shell << "\n";
    // The shell says when it runs, so that keys are sent only to a terminal that is there.
    std::ofstream(shell) << "touch " << (scratch / "ready") << "\nPS1='$ ' exec /bin/sh -i\n";
    fs::permissions(session, fs::perms::owner_all);
    fs::create_directories(scratch / "tmp");
  }

  ProgramEnvironment env() const {
    auto environment = homeEnvironment(scratch.path());
    environment.insert({{"VX_PLATFORM", "x11"},
                        {"VX_X11_SESSION_COMMAND", (scratch / "session.sh").string()},
                        // The servers' private folders land here, to be counted.
                        {"TMPDIR", (scratch / "tmp").string()},
                        {"ENV", std::nullopt},
                        {"DISPLAY", std::nullopt},
                        {"XAUTHORITY", std::nullopt}});
    return environment;
  }
  std::string hostLog() const { return host_.log(); }

  void startHost() { host_.start(env(), env()); }

  std::unique_ptr<SpawnedProgram> viewer(const std::vector<std::string>& arguments) { return host_.viewer(arguments, env()); }

  bool lineWith(SpawnedProgram& p, const std::string& text, std::chrono::milliseconds wait = 20s) {
    return lineWithin(p, text, wait, &seen_);
  }

  // What session.sh told: the display, its cookie file and the xterm's process.
  struct Session {
    std::string display, authority;
    pid_t terminal = -1;
  };
  std::optional<Session> session() const {
    std::istringstream lines(fileText(scratch / "display"));
    Session s;
    std::string pid;
    if (!std::getline(lines, s.display) || !std::getline(lines, s.authority) || !std::getline(lines, pid)) return std::nullopt;
    s.terminal = std::stoi(pid);
    return s;
  }

  // The server's picture of its whole screen, as xwd takes it.
  std::optional<RasterImage> xwd(const Session& s) const {
    SpawnedProgram grab("/bin/sh", {"-c", "exec xwd -root -silent"},
                        {{"DISPLAY", s.display}, {"XAUTHORITY", s.authority}});
    if (grab.wait(20s) != 0) return std::nullopt;
    return readXWD(grab.output());
  }

  void TearDown() override { host_.stop(); }

  ScratchFolder scratch;
  HostWithMenu host_{scratch.path()};
  std::string seen_;
};

TEST_F(X11DesktopProcessTest, AViewerSeesTheXtermTypesACommandIntoItAndTheHostLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  std::mt19937_64 random{std::random_device{}()};
  const fs::path touched = fs::temp_directory_path() / ("tw-x11-" + std::to_string(getpid()) + "-" + std::to_string(random() % 1000000000));
  const std::string png = (scratch / "decoded.png").string();
  auto watcher = viewer({"--size", "1920x1080", "--fps", "30", "--require-444", "--png", png, "--act-on-usr1", "--move",
                         "0.05,0.05", "--type", "touch " + touched.string() + "\n"});
  ASSERT_TRUE(lineWith(*watcher, "helloAck 1920x1080 ")) << seen_ << hostLog();
  ASSERT_TRUE(lineWith(*watcher, "first picture 1920x1080 4:4:4")) << seen_;

  // The terminal is up: its shell runs and its window shows on the server.
  ASSERT_TRUE(waitFor([&] { return fs::exists(scratch / "ready") && fs::exists(scratch / "display"); }, 20s)) << hostLog();
  const auto s = session();
  ASSERT_TRUE(s);
  EXPECT_NE(hostLog().find("online on " + s->display + ", 1920x1080"), std::string::npos) << hostLog();
  const auto notBlack = [&](const RasterImage& image) {
    size_t lit = 0;
    for (uint32_t y = 0; y < 100; ++y)
      for (uint32_t x = 0; x < 200; ++x) lit += image.rgba[(size_t(y) * image.width + x) * 4] > 128;
    return lit > 10000;
  };
  ASSERT_TRUE(waitFor([&] {
    auto picture = xwd(*s);
    return picture && picture->width == 1920 && picture->height == 1080 && notBlack(*picture);
  }, 20s));

  kill(watcher->pid(), SIGUSR1);
  ASSERT_TRUE(lineWith(*watcher, "sent text")) << seen_;
  const bool ran = waitFor([&] { return fs::exists(touched); }, 20s);
  std::error_code ignored;
  fs::remove(touched, ignored);
  EXPECT_TRUE(ran) << "the typed command ran in the xterm";

  // Once the screen is still, the stream's last picture is the server's.
  std::optional<RasterImage> still;
  ASSERT_TRUE(waitFor([&] {
    auto before = xwd(*s);
    std::this_thread::sleep_for(300ms);
    still = xwd(*s);
    return before && still && before->rgba == still->rgba;
  }, 20s));
  std::this_thread::sleep_for(1500ms);
  kill(watcher->pid(), SIGTERM);
  EXPECT_EQ(watcher->wait(), 0) << seen_ << watcher->output();
  const std::string decodedBytes = fileText(png);
  auto decoded = linuxServices().imageCoding->decodeFirst(
      ByteSpan(reinterpret_cast<const uint8_t*>(decodedBytes.data()), decodedBytes.size()));
  ASSERT_TRUE(decoded && still);
  ASSERT_EQ(decoded->width, still->width);
  ASSERT_EQ(decoded->height, still->height);
  const double psnr = psnrRGB(*decoded, *still);
  RecordProperty("psnr_dB", std::to_string(psnr));
  EXPECT_GT(psnr, 38.0);

  // After SIGTERM: no server, cookie or terminal is left. The server is looked for by its
  // process: its display number, and so its socket's path, may go to another test's server.
  std::vector<pid_t> servers;
  for (const auto& child : childrenOf(host_.pid()))
    if (child.second == "Xvfb") servers.push_back(child.first);
  EXPECT_EQ(servers.size(), 1u);
  host_.stop();
  EXPECT_FALSE(fs::exists(s->authority)) << s->authority;
  EXPECT_TRUE(waitFor([&] { return !alive(s->terminal); }, 10s)) << "the xterm outlived the host";
  EXPECT_TRUE(waitFor([&] { return std::none_of(servers.begin(), servers.end(), alive); }, 10s))
      << "the server outlived the host";
}

TEST_F(X11DesktopProcessTest, AKilledServerEndsOnlyItsSessionWithTheCaptureErrorAndTheHostServesOn) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  auto other = viewer({"--desktop", "1", "--size", "640x480", "--fps", "30", "--client", "Other"});
  ASSERT_TRUE(lineWith(*other, "first picture 640x480")) << seen_;
  auto watcher = viewer({"--size", "800x600", "--fps", "30"});
  ASSERT_TRUE(lineWith(*watcher, "first picture 800x600")) << seen_;
  std::vector<std::pair<pid_t, std::string>> servers;
  ASSERT_TRUE(waitFor([&] {
    servers.clear();
    for (const auto& child : childrenOf(host_.pid()))
      if (child.second == "Xvfb") servers.push_back(child);
    return servers.size() == 2;
  })) << servers.size();
  // The newer server is the watched desktop's.
  const pid_t killed = std::max(servers[0].first, servers[1].first);
  ASSERT_EQ(kill(killed, SIGKILL), 0);

  ASSERT_TRUE(lineWith(*watcher, "closed: ")) << seen_;
  EXPECT_EQ(watcher->wait(), 0);
  const std::string said = seen_.substr(seen_.find("first picture 800x600"));
  size_t errors = 0;
  for (size_t at = said.find("got error"); at != std::string::npos; at = said.find("got error", at + 1)) ++errors;
  EXPECT_EQ(errors, 1u) << said;
  EXPECT_NE(said.find("got error: Screen capture stopped: "), std::string::npos) << said;
  EXPECT_TRUE(waitFor([&] { return hostLog().find("X11: the server of display ") != std::string::npos; })) << hostLog();

  // The other desktop streams on, and the killed one's slot takes a viewer again.
  seen_.clear();
  auto again = viewer({"--size", "800x600", "--fps", "30", "--seconds", "1"});
  ASSERT_TRUE(lineWith(*again, "first picture 800x600")) << seen_ << hostLog();
  EXPECT_EQ(again->wait(), 0);
  EXPECT_TRUE(alive(other->pid()));
  kill(other->pid(), SIGTERM);
  EXPECT_EQ(other->wait(), 0);
  EXPECT_EQ(other->output().find("got error"), std::string::npos) << other->output();
  EXPECT_EQ(other->output().find("closed: stopped"), other->output().find("closed: ")) << other->output();
}

// Once the last session's slot is released, nothing of its displays is left.
TEST_F(X11DesktopProcessTest, TwoHundredSessionsLeaveNoServerCookieOrChildBehind) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  auto many = viewer({"--size", "320x240", "--repeat", "200", "--parallel", "4", "--until-ack"});
  EXPECT_EQ(many->wait(180s), 0);
  EXPECT_NE(many->output().find("done 200 0"), std::string::npos) << many->output();
  const auto log = hostLog();
  size_t started = 0;
  for (size_t at = log.find(" online on :"); at != std::string::npos; at = log.find(" online on :", at + 1)) ++started;
  // The slot's display is kept for the viewer's return, and the sessions came back in time.
  EXPECT_GE(started, 1u);
  EXPECT_LE(started, 200u);
  EXPECT_TRUE(waitFor([&] { return childrenOf(host_.pid()).empty() && folderEntries(scratch / "tmp") == 0; }, 30s))
      << childrenOf(host_.pid()).size() << " children, " << folderEntries(scratch / "tmp") << " private folders; "
      << started << " servers started";
}

}  // namespace
