// vxhost as a real process in a test: its programs, the files of its home, bounded waits in
// real time, and the host started with the menu stand-in that hands it its keys.
// Header only: the programs' paths come from the including test's build folder.
#pragma once

#include "support/SpawnedProgram.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vx::test {

using ProgramEnvironment = std::map<std::string, std::optional<std::string>>;

inline std::string vxhostProgram() { return builtProgram("Sources/vxhost/vxhost"); }
inline std::string standInProgram(const std::string& name) { return builtProgram("tests/peers/tw_" + name + "_standin"); }

// The whole file; empty when it cannot be read.
inline std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// How many entries the folder holds; 0 when it is not there.
inline size_t folderEntries(const std::filesystem::path& folder) {
  size_t n = 0;
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator(folder, ignored); it != std::filesystem::directory_iterator();
       it.increment(ignored))
    ++n;
  return n;
}

// Polls the condition until it holds or the wait has passed, and asks once more then, so
// that a condition met while the last poll slept still counts.
template <class F>
bool waitFor(F&& condition, std::chrono::milliseconds wait = std::chrono::seconds(15),
             std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  return condition();
}

// Reads the program's lines up to one with the text, adding each to `transcript` when
// given; false at its end or when no line came within `perLine`.
inline bool nextLineWith(SpawnedProgram& program, const std::string& text, std::chrono::milliseconds perLine,
                         std::string* transcript = nullptr) {
  while (auto line = program.readLine(perLine)) {
    if (transcript) *transcript += *line + "\n";
    if (line->find(text) != std::string::npos) return true;
  }
  return false;
}

// The same within one bound for all the lines read.
inline bool lineWithin(SpawnedProgram& program, const std::string& text, std::chrono::milliseconds wait,
                       std::string* transcript = nullptr) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    auto line = program.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!line) return false;
    if (transcript) *transcript += *line + "\n";
    if (line->find(text) != std::string::npos) return true;
  }
  return false;
}

// A host's home: where its data, its log and the stand-ins' pairing are.
inline ProgramEnvironment homeEnvironment(const std::filesystem::path& home) {
  return {{"HOME", home.string()}, {"XDG_DATA_HOME", (home / "data").string()}};
}
inline std::string pairingFile(const std::filesystem::path& home) { return (home / "pairing.json").string(); }
inline std::string hostLog(const std::filesystem::path& home) {
  return fileText(home / "Library/Logs/Tidewater/host.log");
}

// The port the host listens on, as its log names it once it has the menu's one key; absent
// when the line did not come within the wait.
inline std::optional<std::string> listeningPort(const std::filesystem::path& home, std::chrono::milliseconds wait) {
  static const std::regex ready("TLS listener ready on port ([0-9]+) with 1 keys");
  std::optional<std::string> port;
  waitFor(
      [&] {
        const std::string log = hostLog(home);
        std::smatch m;
        if (!std::regex_search(log, m, ready)) return false;
        port = m[1].str();
        return true;
      },
      wait);
  return port;
}

// vxhost with the menu stand-in that hands it the pairing of its home, listening on a port
// the system picks (a fixed one may be held by another test's host). Both are killed when
// this goes; stop() ends the host as a person would.
class HostWithMenu {
 public:
  explicit HostWithMenu(std::filesystem::path home) : home_(std::move(home)) {}
  HostWithMenu(const HostWithMenu&) = delete;
  HostWithMenu& operator=(const HostWithMenu&) = delete;

  // Starts both and waits for the port: a fatal failure when the host never names it. The
  // host's copy of its log on standard error goes nowhere: nobody reads it while video
  // flows, and a full pipe would hold the host's main queue.
  void start(const ProgramEnvironment& hostEnvironment, const ProgramEnvironment& menuEnvironment,
             std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    host_.emplace("/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" --port 0 2>/dev/null", vxhostProgram()},
                  hostEnvironment);
    menu_.emplace(standInProgram("menu"),
                  std::vector<std::string>{"--pairing", pairing(), "--host-pid", std::to_string(host_->pid())},
                  menuEnvironment);
    auto port = listeningPort(home_, wait);
    ASSERT_TRUE(port) << log();
    port_ = *port;
  }

  // SIGTERM to a started host, which ends cleanly.
  void stop() {
    if (!host_) return;
    kill(host_->pid(), SIGTERM);
    EXPECT_EQ(host_->wait(), 0);
    host_.reset();
  }

  // The viewer stand-in on the host's port with the pairing, and then the arguments.
  std::unique_ptr<SpawnedProgram> viewer(const std::vector<std::string>& arguments,
                                         const ProgramEnvironment& environment) const {
    std::vector<std::string> all{"--pairing", pairing(), "--port", port_};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<SpawnedProgram>(standInProgram("viewer"), all, environment);
  }

  int pid() const { return host_.value().pid(); }
  const std::string& port() const { return port_; }
  std::string pairing() const { return pairingFile(home_); }
  std::string log() const { return hostLog(home_); }

 private:
  std::filesystem::path home_;
  std::optional<SpawnedProgram> host_, menu_;
  std::string port_;
};

}  // namespace vx::test
