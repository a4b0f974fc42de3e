// vxhost with two viewer stand-ins as real processes over loopback: the desktops state both
// see, a desktop added through Mission Control and a switch to it, the clipboard owned by
// the focused viewer only, the other viewer's slower frames, and the system cursor sent to
// both. The viewers act on SIGUSR1 (their --commands file), the person at the simulated Mac
// on SIGUSR2 (TW_SIM_PERSON), and the host writes what its Mac shows on SIGUSR1
// (TW_SIM_SNAPSHOT).
#include "Platform/ImageCoding.hpp"
#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/Sim/SimCursor.hpp"
#include "support/HostProcess.hpp"
#include "support/ScratchFolder.hpp"
#include "vxhost/CursorBroadcast.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

using namespace vx;
using namespace vx::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void writeText(const fs::path& path, const std::string& text) {
  const fs::path partial = path.string() + ".partial";
  std::ofstream(partial) << text;
  fs::rename(partial, path);
}

// A viewer stand-in with every line it printed kept, so that a wait may find a line that
// came while the test waited for another.
class Viewer {
 public:
  Viewer(const std::string& name, const fs::path& folder, const std::vector<std::string>& common,
         const std::map<std::string, std::optional<std::string>>& env)
      : commands_(folder / (name + ".commands")), cursorPNG_(folder / (name + "-cursor.png")) {
    std::vector<std::string> arguments = common;
    arguments.insert(arguments.end(), {"--client", name, "--commands", commands_.string(), "--cursor-png",
                                       cursorPNG_.string()});
    program_.emplace(standInProgram("viewer"), arguments, env);
  }

  // The index of the first line from `from` on that holds the text; -1 when none came in
  // time.
  long find(const std::string& text, size_t from = 0, std::chrono::milliseconds wait = 20s) {
    return findIf([&](const std::string& line) { return line.find(text) != std::string::npos; }, from, wait);
  }
  long findIf(const std::function<bool(const std::string&)>& match, size_t from = 0,
              std::chrono::milliseconds wait = 20s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (size_t i = from;; ++i) {
      while (i >= lines_.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) return -1;
        auto line = program_->readLine(left);
        if (!line) return -1;
        lines_.push_back(*line);
      }
      if (match(lines_[i])) return long(i);
    }
  }
  // Runs the commands and waits for the last one's "done".
  long run(const std::vector<std::string>& commands) {
    std::string text;
    for (const auto& c : commands) text += c + "\n";
    writeText(commands_, text);
    const size_t from = lines_.size();
    kill(program_->pid(), SIGUSR1);
    return find("done " + commands.back(), from);
  }
  // The state of the first `spaces` message from `from` on that satisfies `match`.
  std::optional<nlohmann::json> spaces(const std::function<bool(const nlohmann::json&)>& match, size_t from = 0) {
    std::optional<nlohmann::json> found;
    findIf(
        [&](const std::string& line) {
          if (line.rfind("got spaces ", 0) != 0) return false;
          auto json = nlohmann::json::parse(line.substr(11), nullptr, false);
          if (json.is_discarded() || !match(json)) return false;
          found = json;
          return true;
        },
        from);
    return found;
  }
  double windowFps() {
    const size_t from = lines_.size();
    run({"fps"});
    for (size_t i = from; i < lines_.size(); ++i)
      if (double fps = 0; std::sscanf(lines_[i].c_str(), "fps window %lf", &fps) == 1) return fps;
    return -1;
  }

  size_t seen() const { return lines_.size(); }
  std::string transcript() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  bool printed(const std::string& text) const { return transcript().find(text) != std::string::npos; }
  const fs::path& cursorPNG() const { return cursorPNG_; }
  SpawnedProgram& program() { return *program_; }

 private:
  fs::path commands_, cursorPNG_;
  std::optional<SpawnedProgram> program_;
  std::vector<std::string> lines_;
};

class DesktopSharingProcessTest : public ::testing::Test {
 protected:
  ProgramEnvironment env() const {
    auto environment = homeEnvironment(scratch.path());
    environment.insert({{"TW_SIM_SNAPSHOT", (scratch.path() / "sim").string()},
                        {"TW_SIM_PERSON", person().string()},
                        {"TW_SIM_MOTION", "1"}});
    return environment;
  }
  fs::path person() const { return scratch.path() / "person.commands"; }
  std::string hostLog() const { return host_.log(); }

  // The host with its menu on a port the system picks, and two viewers of desktops 0 and 1
  // that both stream.
  void SetUp() override {
    fs::create_directories(scratch.path() / "sim");
    ASSERT_NO_FATAL_FAILURE(host_.start(env(), env()));
    // One after the other, so that the first desktop's display is the main one, and shows
    // the active desktop, whatever the order the host would see them in.
    for (int desktop : {0, 1}) {
      const std::vector<std::string> common{"--pairing", host_.pairing(), "--port", host_.port(), "--desktop", std::to_string(desktop),
                                            "--size", "640x400", "--fps", "60"};
      viewers_.push_back(std::make_unique<Viewer>(desktop == 0 ? "Alpha" : "Beta", scratch.path(), common, env()));
      auto& v = *viewers_.back();
      ASSERT_GE(v.find("helloAck "), 0) << v.transcript();
      ASSERT_GE(v.find("first picture"), 0) << v.transcript();
    }
  }

  void TearDown() override {
    for (auto& v : viewers_) v->program().terminate();
    host_.stop();
  }

  Viewer& alpha() { return *viewers_[0]; }
  Viewer& beta() { return *viewers_[1]; }

  void act(const std::string& command) {
    writeText(person(), command + "\n");
    kill(host_.pid(), SIGUSR2);
  }

  std::optional<nlohmann::json> snapshot() {
    const fs::path file = scratch.path() / "sim" / "sim.json";
    std::error_code ignored;
    fs::remove(file, ignored);
    kill(host_.pid(), SIGUSR1);
    if (!waitFor([&] { return fs::exists(file); }, 10s)) return std::nullopt;
    auto json = nlohmann::json::parse(fileText(file), nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return json;
  }

  ScratchFolder scratch;
  HostWithMenu host_{scratch.path()};
  std::vector<std::unique_ptr<Viewer>> viewers_;
};

TEST_F(DesktopSharingProcessTest, BothViewersSeeADesktopAddedThroughMissionControlAndTheSwitchToIt) {
  // The active desktop may move while the displays are arranged; the count does not.
  auto first = alpha().spaces([](const nlohmann::json&) { return true; });
  ASSERT_TRUE(first) << alpha().transcript();
  const int64_t count = (*first)["count"].get<int64_t>();
  ASSERT_TRUE(beta().spaces([&](const nlohmann::json& s) { return s["count"] == count; })) << beta().transcript();
  ASSERT_GE(count, 1);

  const size_t alphaFrom = alpha().seen(), betaFrom = beta().seen();
  ASSERT_GE(alpha().run({"add-space"}), 0) << alpha().transcript();
  const auto added = [&](const nlohmann::json& s) { return s["count"] == count + 1; };
  EXPECT_TRUE(alpha().spaces(added, alphaFrom)) << alpha().transcript() << hostLog();
  EXPECT_TRUE(beta().spaces(added, betaFrom)) << beta().transcript();
  EXPECT_NE(hostLog().find("requested a new desktop (current count " + std::to_string(count) + ")"), std::string::npos);

  // The new desktop is the last one; the switch goes by the system's shortcut.
  const size_t switchFrom = beta().seen();
  ASSERT_GE(alpha().run({"switch-space " + std::to_string(count)}), 0);
  nlohmann::json last;
  EXPECT_TRUE(waitFor([&] {
    auto state = snapshot();
    if (!state) return false;
    last = *state;
    const auto& ids = (*state)["desktops"]["ids"];
    return ids.size() == size_t(count + 1) && (*state)["desktops"]["active"] == ids[size_t(count)];
  })) << last.dump();
  EXPECT_TRUE(beta().spaces([&](const nlohmann::json& s) { return s["active"] == count; }, switchFrom))
      << beta().transcript();
}

TEST_F(DesktopSharingProcessTest, TheFocusedViewerOwnsTheClipboardWhileTheOtherIsThrottledAndBothGetTheCursor) {
  // Both want the clipboard; only Alpha has the focus.
  ASSERT_GE(alpha().run({"clipboard-interest 2", "visibility 2"}), 0);
  ASSERT_GE(beta().run({"clipboard-interest 2", "visibility 1"}), 0);
  ASSERT_GE(alpha().find("got clipboardGrant 1"), 0) << alpha().transcript() << hostLog();

  act("copy copied on the mac");
  EXPECT_GE(alpha().find("got clipboardToViewer text copied on the mac"), 0) << alpha().transcript();

  ASSERT_GE(alpha().run({"clipboard sent by alpha"}), 0);
  nlohmann::json last;
  EXPECT_TRUE(waitFor([&] {
    auto state = snapshot();
    if (state) last = *state;
    return state && (*state)["pasteboard"] == "sent by alpha";
  })) << last.dump();
  // Once the host answered the ping that followed it, Beta's text was handled: and dropped.
  ASSERT_GE(beta().run({"clipboard sent by beta", "sync"}), 0);
  ASSERT_GE(beta().find("synced", 0), 0);
  auto state = snapshot();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["pasteboard"], "sent by alpha");
  EXPECT_FALSE(beta().printed("got clipboardGrant")) << beta().transcript();
  EXPECT_FALSE(beta().printed("got clipboardToViewer")) << beta().transcript();

  // Beta's frames come at most every 33 ms; Alpha's are not held back.
  alpha().windowFps();
  beta().windowFps();
  std::this_thread::sleep_for(3s);
  const double focusedFps = alpha().windowFps(), throttledFps = beta().windowFps();
  EXPECT_GT(throttledFps, 0) << beta().transcript();
  EXPECT_LE(throttledFps, 1000.0 / 33 + 1) << beta().transcript();
  EXPECT_GT(focusedFps, throttledFps) << alpha().transcript();

  // Each cursor the person's applications show reaches both viewers as its PNG.
  struct Shown {
    std::string command, line;
    CursorBitmap bitmap;
  };
  const Shown shown[] = {
      {"cursor ibeam", "got cursor hot 4.0,9.0 size 9.0x18.0", *simCursorPicture(SimCursorKind::iBeam).rendered},
      {"cursor arrow", "got cursor hot 4.0,4.0 size 17.0x23.0",
       *widestCursorBitmap(simCursorPicture(SimCursorKind::arrow).representations)},
  };
  auto coding = linuxServices().imageCoding;
  for (const auto& s : shown) {
    SCOPED_TRACE(s.command);
    const size_t alphaFrom = alpha().seen(), betaFrom = beta().seen();
    act(s.command);
    for (auto* v : {&alpha(), &beta()}) {
      ASSERT_GE(v->find(s.line, v == &alpha() ? alphaFrom : betaFrom), 0) << v->transcript();
      const std::string png = fileText(v->cursorPNG());
      auto image = coding->decodeFirst(ByteSpan(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
      ASSERT_TRUE(image);
      EXPECT_EQ(int64_t(image->width), s.bitmap.pixelsWide);
      EXPECT_EQ(int64_t(image->height), s.bitmap.pixelsHigh);
      EXPECT_TRUE(image->rgba == *s.bitmap.data) << "the PNG holds the cursor's pixels";
    }
  }
}

}  // namespace
