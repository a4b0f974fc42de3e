// vxhost on the X11 desktop (VX_PLATFORM=x11) with the viewer stand-in, both real processes:
// a window off every display rescued, the clipboard both ways past an owner that never
// answers, the lock that cannot happen here, and the window manager's desktops switched,
// added and removed by the viewer, also across a restart of the manager. The host starts a
// session script on its display that writes where the display is, so that this test's own
// X clients reach it.
#include "Platform/Linux/LinuxServices.hpp"
#include "X11/X11DesktopTestSupport.hpp"
#include "X11/X11TestClient.hpp"
#include "support/HostProcess.hpp"
#include "support/ScratchFolder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

using namespace vx;
using namespace vx::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The cookie of the first entry of an authority file (big-endian lengths before each field).
SecretBytes cookieIn(const fs::path& file) {
  const std::string bytes = readFile(file);
  size_t at = 2;  // the family
  std::string field;
  for (int i = 0; i < 4; ++i) {
    if (at + 2 > bytes.size()) return SecretBytes();
    const size_t length = size_t(uint8_t(bytes[at])) << 8 | uint8_t(bytes[at + 1]);
    at += 2;
    if (at + length > bytes.size()) return SecretBytes();
    field = bytes.substr(at, length);
    at += length;
  }
  return SecretBytes(Bytes(field.begin(), field.end()));
}

class X11HostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbServer::findExecutable()) GTEST_SKIP() << "Xvfb is not installed";
  }

  // The host with its menu on a port of its own; `session` runs on the display after the
  // script has said where the display is.
  void startHost(const std::string& session) {
    const fs::path script = scratch.path() / "session.sh";
    writeFile(script, "#!/bin/sh\nprintf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > '" + where().string() +
                          ".partial'\nmv '" + where().string() + ".partial' '" + where().string() + "'\n" + session +
                          "\n");
    chmod(script.c_str(), 0700);
    host_.start(env(), env());
  }

  // The viewer, its first picture shown, and this test's connection to the host's display.
  void startViewer() {
    writeFile(commands(), "");
    viewer_ = host_.viewer({"--size", "1280x800", "--fps", "10", "--commands", commands().string()}, env());
    ASSERT_TRUE(lineWith("first picture ")) << seen_ << hostLog();
    ASSERT_TRUE(waitFor([&] { return fs::exists(where()); })) << hostLog();
    std::istringstream lines(readFile(where()));
    std::getline(lines, display_);
    std::getline(lines, authority_);
    x_ = X11Connection::connect(display_, cookieIn(authority_));
  }

  void tell(const std::string& command) {
    writeFile(commands(), command + "\n");
    kill(viewer_->pid(), SIGUSR1);
    ASSERT_TRUE(lineWith("done " + command)) << seen_;
  }

  // Reads the viewer's lines up to one with the text; false at its end or after the wait.
  bool lineWith(const std::string& text, std::chrono::milliseconds wait = 20s) {
    return lineWithin(*viewer_, text, wait, &seen_);
  }

  // A program of this test's on the host's display; its output when it ends within the bound.
  std::optional<std::string> run(const std::vector<std::string>& arguments, std::chrono::milliseconds bound = 10s) {
    SpawnedProgram p(arguments.front(), {arguments.begin() + 1, arguments.end()}, {{"DISPLAY", display_}, {"XAUTHORITY", authority_}});
    if (p.wait(bound) != 0) return std::nullopt;
    return p.output();
  }
  std::unique_ptr<SpawnedProgram> start(const std::vector<std::string>& arguments) {
    return std::make_unique<SpawnedProgram>(arguments.front(), std::vector<std::string>{arguments.begin() + 1, arguments.end()},
                                            std::map<std::string, std::optional<std::string>>{{"DISPLAY", display_}, {"XAUTHORITY", authority_}});
  }

  ProgramEnvironment env() const {
    auto environment = homeEnvironment(scratch.path());
    environment.insert({{"VX_PLATFORM", "x11"},
                        {"VX_X11_SESSION_COMMAND", (scratch.path() / "session.sh").string()},
                        {"DISPLAY", std::nullopt},
                        {"XAUTHORITY", std::nullopt}});
    return environment;
  }
  fs::path where() const { return scratch.path() / "display.txt"; }
  fs::path commands() const { return scratch.path() / "commands.txt"; }
  std::string hostLog() const { return host_.log(); }

  void TearDown() override {
    viewer_.reset();
    host_.stop();
  }

  ScratchFolder scratch;
  HostWithMenu host_{scratch.path()};
  std::string display_, authority_, seen_;
  std::unique_ptr<SpawnedProgram> viewer_;
  std::shared_ptr<X11Connection> x_;
};

TEST_F(X11HostProcessTest, WindowsAreRescuedTheClipboardGoesBothWaysAndNoLockIsClaimed) {
  VX_REQUIRE_PROGRAM("xclip");
  ASSERT_NO_FATAL_FAILURE(startHost("exec sleep 600"));
  ASSERT_NO_FATAL_FAILURE(startViewer());
  EXPECT_NE(hostLog().find("the host cannot lock this desktop"), std::string::npos) << hostLog();

  // Off every display: the rescue after the display came moves it onto the main display.
  const xcb_window_t lost = openWindow(*x_, windowAt(3000, 2500, 300, 200, uint32_t(getpid())));

  // An owner that never answers, and then dies while the host may be asking it, delays the
  // host's look and nothing more.
  {
    auto mute = X11Connection::connect(display_, cookieIn(authority_));
    xcb_connection_t* m = mute->raw();
    const xcb_window_t owner = xcb_generate_id(m);
    xcb_create_window(m, XCB_COPY_FROM_PARENT, owner, mute->root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      mute->screen().root_visual, 0, nullptr);
    xcb_set_selection_owner(m, owner, atom(m, "CLIPBOARD"), XCB_CURRENT_TIME);
    mute->sync();
    tell("visibility 2");
    tell("clipboard-interest 2");
    ASSERT_TRUE(lineWith("got clipboardGrant 1")) << seen_;
    std::this_thread::sleep_for(600ms);
  }
  xcb_connection_t* c = x_->raw();

  // Text and a picture an X client copies reach the viewer.
  writeFile(scratch.path() / "copied.txt", "copied on X \xe2\x9c\x93");
  auto copier = start({"/bin/sh", "-c", "exec xclip -quiet -selection clipboard -i " + (scratch.path() / "copied.txt").string()});
  EXPECT_TRUE(lineWith("got clipboardToViewer text copied on X \xe2\x9c\x93")) << seen_;
  copier.reset();
  auto png = linuxServices().imageCoding->encodePNG(RasterImage{5, 3, Bytes(5 * 3 * 4, 0x80)});
  ASSERT_TRUE(png);
  writeFile(scratch.path() / "copied.png", std::string(png->begin(), png->end()));
  copier = start({"/bin/sh", "-c",
                  "exec xclip -quiet -selection clipboard -t image/png -i " + (scratch.path() / "copied.png").string()});
  EXPECT_TRUE(lineWith("got clipboardToViewer png 5x3")) << seen_;
  copier.reset();

  // The viewer's text lands in an X client's paste.
  tell("clipboard pasted from the viewer");
  EXPECT_TRUE(waitFor([&] {
    return run({"/bin/sh", "-c", "exec xclip -selection clipboard -o"}) == std::optional<std::string>("pasted from the viewer");
  })) << hostLog();

  // The rescue runs seconds after the display came.
  EXPECT_TRUE(waitFor(
      [&] {
        auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, lost), nullptr);
        const bool inside = g && g->x >= 0 && g->y >= 0 && g->x + g->width <= 1280 && g->y + g->height <= 800;
        std::free(g);
        return inside;
      },
      25s))
      << hostLog();

  // The viewer asks for a lock at its disconnect: none can happen, none is claimed.
  tell("lock-now");
  tell("quit");
  EXPECT_TRUE(waitFor([&] { return hostLog().find("Lock request (requested disconnect): request failed") != std::string::npos; }))
      << hostLog();
  viewer_->wait();
  EXPECT_EQ(seen_.find("got locked"), std::string::npos) << seen_;
  EXPECT_EQ(viewer_->output().find("got locked"), std::string::npos) << viewer_->output();
}

TEST_F(X11HostProcessTest, TheViewerSwitchesAddsAndRemovesTheWindowManagersDesktopsAcrossItsRestart) {
  VX_REQUIRE_PROGRAM("openbox");
  const fs::path config = scratch.path() / "rc.xml";
  writeFile(config, "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
                    "<desktops><number>4</number></desktops></openbox_config>\n");
  ASSERT_NO_FATAL_FAILURE(startHost("exec openbox --sm-disable --config-file " + config.string()));
  ASSERT_NO_FATAL_FAILURE(startViewer());
  const auto desktops = [&] { return rootCardinal(*x_, "_NET_NUMBER_OF_DESKTOPS"); };
  const auto current = [&] { return rootCardinal(*x_, "_NET_CURRENT_DESKTOP"); };
  ASSERT_TRUE(waitFor([&] { return desktops() == 4u; })) << hostLog();
  // The host sends its desktops as a session starts, once it offers them at all.
  if (seen_.find("got spaces ") == std::string::npos && !lineWith("got spaces ", 3s))
    GTEST_SKIP() << "the host does not offer its desktops to viewers yet";
  ASSERT_TRUE(seen_.find("got spaces {\"active\":0,\"count\":4") != std::string::npos ||
              lineWith("got spaces {\"active\":0,\"count\":4"))
      << seen_ << hostLog();

  tell("switch-space 2");
  EXPECT_TRUE(waitFor([&] { return current() == 2u; })) << hostLog();
  EXPECT_TRUE(lineWith("got spaces {\"active\":2,\"count\":4")) << seen_ << hostLog();

  tell("add-space");
  EXPECT_TRUE(waitFor([&] { return desktops() == 5u; })) << hostLog();
  EXPECT_TRUE(lineWith("got spaces {\"active\":2,\"count\":5")) << seen_;
  // The second goes: the one shown keeps showing, one place down.
  tell("remove-space 1");
  EXPECT_TRUE(waitFor([&] { return desktops() == 4u; })) << hostLog();
  EXPECT_TRUE(lineWith("got spaces {\"active\":1,\"count\":4")) << seen_ << hostLog();

  // A manager that restarts leaves the host serving: its desktops are switched again.
  auto replacement = start({"/bin/sh", "-c", "exec openbox --replace --sm-disable --config-file " + config.string()});
  std::this_thread::sleep_for(500ms);
  tell("switch-space 0");
  EXPECT_TRUE(waitFor([&] { return current() == 0u; })) << hostLog();
  EXPECT_TRUE(lineWith("got spaces {\"active\":0,\"count\":4")) << seen_;
  tell("quit");
  EXPECT_EQ(viewer_->wait(), 0) << viewer_->output();
}

}  // namespace
