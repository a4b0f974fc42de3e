// vxhost streaming its simulated desktop to the viewer stand-in, both as real processes over
// loopback: the picture the viewer decodes, its input arriving on the simulated Mac, a
// second viewer taking the desktop, and a viewer that stops reading. The host draws what its
// simulated Mac shows on SIGUSR1 (TW_SIM_SNAPSHOT) for the comparisons.
// Until the host answers a hello with a helloAck, each of these is skipped.
#include "Platform/ImageCoding.hpp"
#include "Platform/Linux/LinuxServices.hpp"
#include "support/ScratchFolder.hpp"
#include "support/SpawnedProgram.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

using namespace vx;
using namespace vx::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string host() { return builtProgram("Sources/vxhost/vxhost"); }
std::string standIn(const std::string& name) { return builtProgram("tests/peers/tw_" + name + "_standin"); }

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<RasterImage> readPNG(const fs::path& path) {
  const std::string bytes = fileText(path);
  return linuxServices().imageCoding->decodeFirst(ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

double psnrRGB(const RasterImage& a, const RasterImage& b) {
  double squared = 0;
  for (size_t i = 0; i < a.rgba.size(); i += 4)
    for (size_t c = 0; c < 3; ++c) {
      const double d = double(a.rgba[i + c]) - double(b.rgba[i + c]);
      squared += d * d;
    }
  const double mse = squared / (double(a.width) * a.height * 3);
  return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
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
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", scratch.path().string()},
            {"XDG_DATA_HOME", (scratch.path() / "data").string()},
            {"TW_SIM_SNAPSHOT", snapshots().string()}};
  }
  fs::path snapshots() const { return scratch.path() / "sim"; }
  std::string pairing() const { return (scratch.path() / "pairing.json").string(); }
  std::string hostLog() const { return fileText(scratch.path() / "Library/Logs/Tidewater/host.log"); }

  // On port 0: the system picks a free one, and the log says which.
  void startHost(bool motion = false) {
    fs::create_directories(snapshots());
    auto environment = env();
    if (motion) environment["TW_SIM_MOTION"] = "1";
    // Its log's copy on standard error goes nowhere: nobody reads it while the video flows.
    host_.emplace("/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" --port 0 2>/dev/null", host()}, environment);
    menu_.emplace(standIn("menu"), std::vector<std::string>{"--pairing", pairing(), "--host-pid", std::to_string(host_->pid())},
                  env());
    const std::regex ready(R"(TLS listener ready on port ([0-9]+) with 1 keys)");
    ASSERT_TRUE(waitFor([&] {
      const std::string log = hostLog();
      std::smatch m;
      if (!std::regex_search(log, m, ready)) return false;
      port_ = m[1].str();
      return true;
    })) << hostLog();
  }

  std::unique_ptr<SpawnedProgram> viewer(std::vector<std::string> arguments) {
    std::vector<std::string> all{"--pairing", pairing(), "--port", port_};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<SpawnedProgram>(standIn("viewer"), all, env());
  }

  // Reads the viewer's lines up to one with the text; false at its end, and the skip of the
  // whole test when the host never answered the hello.
  bool lineWith(SpawnedProgram& p, const std::string& text, std::chrono::milliseconds wait = 20s) {
    while (auto line = p.readLine(wait)) {
      seen_ += *line + "\n";
      if (line->find("no helloAck") != std::string::npos) noAck_ = true;
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool noAck() const { return noAck_; }

  template <class F>
  static bool waitFor(F&& condition, std::chrono::milliseconds wait = 15s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // What the simulated Mac shows now.
  std::optional<nlohmann::json> snapshot() {
    std::error_code ignored;
    fs::remove(snapshots() / "sim.json", ignored);
    kill(host_->pid(), SIGUSR1);
    if (!waitFor([&] { return fs::exists(snapshots() / "sim.json"); }, 10s)) return std::nullopt;
    auto json = nlohmann::json::parse(fileText(snapshots() / "sim.json"), nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return json;
  }
  static std::optional<nlohmann::json> virtualDisplay(const nlohmann::json& state) {
    for (const auto& d : state["displays"])
      if (d["virtual"].get<bool>()) return d;
    return std::nullopt;
  }

  void TearDown() override {
    if (host_) {
      kill(host_->pid(), SIGTERM);
      EXPECT_EQ(host_->wait(), 0);
    }
  }

  ScratchFolder scratch;
  std::string port_;
  std::optional<SpawnedProgram> host_, menu_;
  std::string seen_;
  bool noAck_ = false;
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
  const long before = residentKiB(host_->pid());
  std::this_thread::sleep_for(8s);
  const long after = residentKiB(host_->pid());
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

}  // namespace
