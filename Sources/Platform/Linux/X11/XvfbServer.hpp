// A virtual X display: an Xvfb server that the host starts as its own child, of exactly the
// asked size, on a display number the server picks itself, reachable only through the
// local socket and only with its own fresh cookie.
//
// No child outlives its owner: dropping the object stops the command and the server
// (SIGTERM, SIGKILL after a bound) and reaps them, then removes the private folder with the
// authority file; if the host itself dies, the kernel ends them (parent-death signal).
// Any thread; the methods serialise on one lock.
#pragma once

#include "Foundation/Dispatch/Dispatch.hpp"
#include "Foundation/SecretBytes.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx {

struct XvfbOptions {
  uint32_t width = 1920;
  uint32_t height = 1080;
  // The server program; looked up on PATH unless it holds a slash.
  std::string executable = "Xvfb";
  // How long the server may take until it accepts connections.
  std::chrono::milliseconds startTimeout{10'000};
  // How long a child may take to end after SIGTERM before it gets SIGKILL.
  std::chrono::milliseconds stopGrace{2'000};
};

class XvfbServer final {
 public:
  // The program's full path, when it is installed.
  static std::optional<std::string> findExecutable(const std::string& name = "Xvfb");

  // Starts a server and waits until it accepts connections. Throws X11Failure::serverMissing,
  // privateFiles or serverStart. Blocks the calling thread for the start (well under a
  // second here).
  static std::shared_ptr<XvfbServer> start(const XvfbOptions& options = {});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  int displayNumber() const { return display_; }
  // ":N", for DISPLAY and for X11Connection::connect.
  std::string displayName() const;
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  const SecretBytes& cookie() const { return cookie_; }
  // The private authority file (mode 0600, in a folder of mode 0700) holding the cookie.
  const std::filesystem::path& authorityFile() const { return authority_; }
  pid_t serverPid() const { return serverPid_; }
  // DISPLAY and XAUTHORITY as "NAME=value", for a program to run on this display.
  std::vector<std::string> clientEnvironment() const;

  // Readable once the server has ended, for whatever cause: a pidfd, owned by this object.
  int exitDescriptor() const { return pidfd_; }
  bool hasExited() const;
  // Calls `handler` once on `queue` when the server ends. Dropping the source cancels it.
  // Null after the server was stopped: the handler is then called at once.
  ReadSourceRef watchExit(QueueRef queue, std::function<void()> handler) const;

  // Starts `arguments` (the program first, looked up on PATH) on this display, in a process
  // group of its own, with the host's environment plus DISPLAY and XAUTHORITY, its standard
  // streams on the null device. A command started before is stopped first. False when the
  // program cannot be started.
  bool startCommand(const std::vector<std::string>& arguments);
  // The running command's process (its group has the same number).
  std::optional<pid_t> commandPid() const;
  // Ends the command's whole process group and reaps the command.
  void stopCommand();

  // Stops the command and the server and removes the private folder now, whoever else still
  // holds the object; the display is unusable afterwards. The destructor does the same.
  void stop();

  // What the server wrote to its standard output and error so far, for diagnostics.
  std::string serverLog() const;

  // Internal: made by `start`.
  XvfbServer(const XvfbOptions& options, std::filesystem::path folder);

 private:
  class Launcher;
  void launch(const std::string& program);
  void stopServer();

  mutable std::mutex mutex_;
  uint32_t width_;
  uint32_t height_;
  std::chrono::milliseconds startTimeout_;
  std::chrono::milliseconds stopGrace_;
  std::filesystem::path folder_;
  std::filesystem::path authority_;
  std::filesystem::path log_;
  SecretBytes cookie_;
  std::unique_ptr<Launcher> launcher_;
  int display_ = -1;
  pid_t serverPid_ = -1;
  int pidfd_ = -1;
  // The socket file the server made, by device and inode.
  std::optional<std::pair<dev_t, ino_t>> socket_;
  std::optional<pid_t> commandPid_;
  int commandPidfd_ = -1;
  bool stopped_ = false;
};

}  // namespace vx
