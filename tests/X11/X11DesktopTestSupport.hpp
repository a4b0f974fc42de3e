// What the window, desktop and clipboard tests share: X programs run on a test's display
// (a window manager, a clipboard tool), top-level windows of a test client, and bounded
// waits for what another client does.
#pragma once

#include "Platform/Linux/X11/X11Connection.hpp"
#include "Platform/Linux/X11/XvfbServer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vx::test {

inline bool installed(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string all = path;
  size_t start = 0;
  while (start <= all.size()) {
    const size_t end = all.find(':', start);
    const std::string dir = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

#define VX_REQUIRE_PROGRAM(name)                                                 \
  do {                                                                           \
    if (!::vx::test::installed(name)) GTEST_SKIP() << name << " is not installed"; \
  } while (0)

// Polls until `done` holds or the bound passes; the last answer.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A program on the display, its standard input from a file (or the null device) and its
// output into a file; killed and reaped when dropped.
class Program {
 public:
  Program(const XvfbServer& server, const std::vector<std::string>& arguments,
          const std::optional<std::filesystem::path>& input = std::nullopt,
          const std::optional<std::filesystem::path>& output = std::nullopt) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "XAUTHORITY=", 11) != 0) env.emplace_back(*e);
    for (const auto& e : server.clientEnvironment()) env.push_back(e);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = arguments;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input ? input->c_str() : "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output ? output->c_str() : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    wait();
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit status once it ended within the bound; absent otherwise.
  std::optional<int> wait(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (pid_ > 0) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (done < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void writeFile(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// A private folder for a test's files, removed with it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vx-x11-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
  if (!r) return XCB_ATOM_NONE;
  const xcb_atom_t a = r->atom;
  std::free(r);
  return a;
}

inline std::optional<uint32_t> rootCardinal(X11Connection& x, const std::string& name) {
  xcb_connection_t* c = x.raw();
  auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, x.root(), atom(c, name), XCB_ATOM_ANY, 0, 1), nullptr);
  if (!r) return std::nullopt;
  std::optional<uint32_t> out;
  if (r->format == 32 && xcb_get_property_value_length(r) >= 4)
    out = *static_cast<const uint32_t*>(xcb_get_property_value(r));
  std::free(r);
  return out;
}

// Starts openbox on the display with `desktops` desktops and waits until it manages the
// screen. The connection that asked it must be kept while the test runs: a later client
// would be handed the identifiers of its windows, which the manager still remembers. Null
// when the manager did not come up.
inline std::shared_ptr<X11Connection> startWindowManager(XvfbServer& server, const TempFolder& folder, int desktops) {
  const auto config = folder.path() / "rc.xml";
  writeFile(config, "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
                    "<desktops><number>" + std::to_string(desktops) + "</number></desktops>"
                    "<placement><policy>Smart</policy></placement></openbox_config>\n");
  if (!server.startCommand({"openbox", "--sm-disable", "--config-file", config.string()})) return nullptr;
  // Up once it answers: it sets the frame extents a window asks for (a stopped manager
  // leaves its root properties behind, so those prove nothing).
  auto x = X11Connection::connect(server.displayName(), server.cookie());
  xcb_connection_t* c = x->raw();
  const xcb_window_t probe = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, x->root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    x->screen().root_visual, 0, nullptr);
  const xcb_atom_t extents = atom(c, "_NET_FRAME_EXTENTS");
  const bool up = eventually([&] {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = probe;
    event.type = atom(c, "_NET_REQUEST_FRAME_EXTENTS");
    xcb_send_event(c, 0, x->root(), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, probe, extents, XCB_ATOM_ANY, 0, 4), nullptr);
    const bool answered = r && r->type != XCB_ATOM_NONE;
    std::free(r);
    return answered;
  });
  if (!up || rootCardinal(*x, "_NET_NUMBER_OF_DESKTOPS") != uint32_t(desktops)) return nullptr;
  return x;
}

struct WindowSpec {
  int16_t x = 0, y = 0;
  uint16_t width = 100, height = 100;
  std::optional<uint32_t> pid;
  std::string wmClass = std::string("vxtest\0VXTest\0", 14);  // instance, class
  bool overrideRedirect = false;
  bool map = true;
};

inline WindowSpec windowAt(int16_t x, int16_t y, uint16_t width, uint16_t height, std::optional<uint32_t> pid) {
  WindowSpec s;
  s.x = x;
  s.y = y;
  s.width = width;
  s.height = height;
  s.pid = pid;
  return s;
}
inline WindowSpec overrideRedirect(WindowSpec s) {
  s.overrideRedirect = true;
  return s;
}
inline WindowSpec unmapped(WindowSpec s) {
  s.map = false;
  return s;
}

// A top-level window of `x`, mapped and known to the server (and its manager) on return.
inline xcb_window_t openWindow(X11Connection& x, const WindowSpec& spec) {
  xcb_connection_t* c = x.raw();
  const xcb_window_t w = xcb_generate_id(c);
  const uint32_t values[] = {x.screen().black_pixel, spec.overrideRedirect ? 1u : 0u, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, x.root(), spec.x, spec.y, spec.width, spec.height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, x.screen().root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  if (spec.pid)
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &*spec.pid);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(spec.wmClass.size()), spec.wmClass.data());
  // The position is the program's own choice, not the manager's to pick (USPosition).
  uint32_t hints[18] = {};
  hints[0] = 1 | 2;  // USPosition | USSize
  hints[1] = static_cast<uint32_t>(spec.x);
  hints[2] = static_cast<uint32_t>(spec.y);
  hints[3] = spec.width;
  hints[4] = spec.height;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  if (spec.map) xcb_map_window(c, w);
  x.sync();
  return w;
}

}  // namespace vx::test
