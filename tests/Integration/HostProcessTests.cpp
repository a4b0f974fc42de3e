// vxhost as a real process beside the menu-app and viewer stand-ins: the real local channel,
// TLS over loopback, signals, and what the host holds after many connections.
#include "support/ScratchFolder.hpp"
#include "support/SpawnedProgram.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

using namespace vx::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string host() { return builtProgram("Sources/vxhost/vxhost"); }
std::string standIn(const std::string& name) { return builtProgram("tests/peers/tw_" + name + "_standin"); }

size_t entries(const std::string& folder) {
  size_t n = 0;
  std::error_code ignored;
  for (auto it = fs::directory_iterator(folder, ignored); it != fs::directory_iterator(); it.increment(ignored)) ++n;
  return n;
}

class HostProcessTest : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", scratch.path().string()}, {"XDG_DATA_HOME", (scratch.path() / "data").string()}};
  }
  std::string pairing() const { return (scratch.path() / "pairing.json").string(); }
  std::string hostLog() const {
    std::ifstream in(scratch.path() / "Library/Logs/Tidewater/host.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Polls the host's log file for the line, in real time.
  bool waitForLog(const std::string& line, std::chrono::milliseconds wait = 10s) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (hostLog().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The host listens on a port the system picks (a fixed one may be held by another test's
  // host or by any outgoing connection on this machine) and names it in its log.
  std::string listeningPort() const {
    static const std::regex ready("TLS listener ready on port ([0-9]+) with 1 keys");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      const std::string log = hostLog();
      if (std::smatch m; std::regex_search(log, m, ready)) return m[1];
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }
  static bool nextLineWith(SpawnedProgram& p, const std::string& text) {
    while (auto line = p.readLine(10s))
      if (line->find(text) != std::string::npos) return true;
    return false;
  }
  ScratchFolder scratch;
};

TEST_F(HostProcessTest, ServesAViewerWithTheMenusKeysAndEndsCleanlyOnSIGTERM) {
  SpawnedProgram vxhost(host(), {"--port", "0"}, env());
  // The menu app comes up after the host: it is asked again, and the host keeps running.
  std::this_thread::sleep_for(300ms);
  // Keys for this test's host only: other tests' hosts may run meanwhile.
  SpawnedProgram menu(standIn("menu"), {"--pairing", pairing(), "--host-pid", std::to_string(vxhost.pid())}, env());
  ASSERT_TRUE(nextLineWith(menu, "keys sent to 1"));
  const std::string port = listeningPort();
  ASSERT_FALSE(port.empty()) << hostLog();
  ASSERT_NE(port, "0");

  SpawnedProgram viewer(standIn("viewer"), {"--pairing", pairing(), "--port", port, "--client", "ProcessTest"}, env());
  ASSERT_TRUE(nextLineWith(viewer, "sent hello"));
  EXPECT_TRUE(nextLineWith(menu, R"("client":"ProcessTest","count":1)")) << "the hello took a slot";

  SpawnedProgram wrong(standIn("viewer"), {"--pairing", pairing(), "--port", port, "--wrong-key"}, env());
  EXPECT_EQ(wrong.wait(), 1) << "refused in TLS, before the handshake";
  EXPECT_NE(wrong.output().find("closed: "), std::string::npos);
  EXPECT_EQ(wrong.output().find("sent hello"), std::string::npos);

  kill(vxhost.pid(), SIGTERM);
  EXPECT_EQ(vxhost.wait(), 0);
  EXPECT_NE(hostLog().find("Host received termination signal. Restoring displays before exit"), std::string::npos);
  viewer.wait();
  EXPECT_NE(viewer.output().find("closed: "), std::string::npos);
}

TEST_F(HostProcessTest, CheckAccessReportsBothPermissionsAndExitsInAboutAThirdOfASecond) {
  SpawnedProgram menu(standIn("menu"), {"--pairing", pairing(), "--no-keys"}, env());
  ASSERT_TRUE(nextLineWith(menu, "ready"));
  const auto start = std::chrono::steady_clock::now();
  SpawnedProgram probe(host(), {"--check-access"}, env());
  EXPECT_EQ(probe.wait(), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(nextLineWith(menu, R"({"hostAccess":{"accessibility":true,"screen":true}})"));
}

TEST_F(HostProcessTest, AThousandConnectionsLeaveNoDescriptorOrThreadBehind) {
  // Its log's copy on standard error goes nowhere: nobody reads it here, and a full pipe
  // would hold the host's main queue.
  SpawnedProgram vxhost("/bin/sh", {"-c", "exec \"$0\" --port 0 2>/dev/null", host()}, env());
  SpawnedProgram menu(standIn("menu"), {"--pairing", pairing(), "--host-pid", std::to_string(vxhost.pid())}, env());
  const std::string port = listeningPort();
  ASSERT_FALSE(port.empty()) << hostLog();
  // A burst first, so that the worker threads such a burst needs (idle ones leave only
  // after 20 s) and whatever lives from the first session on are already there.
  {
    SpawnedProgram warm(standIn("viewer"), {"--pairing", pairing(), "--port", port, "--repeat", "100", "--parallel", "50"}, env());
    ASSERT_EQ(warm.wait(), 0);
  }
  std::this_thread::sleep_for(500ms);
  const std::string proc = "/proc/" + std::to_string(vxhost.pid());
  const size_t fds = entries(proc + "/fd"), threads = entries(proc + "/task");

  for (auto parallel : {"1", "50"}) {
    SpawnedProgram many(standIn("viewer"), {"--pairing", pairing(), "--port", port, "--repeat", "500", "--parallel", parallel}, env());
    ASSERT_EQ(many.wait(), 0);
    // Connections beyond the sixteen pending at once are refused by design.
    unsigned ok = 0, failed = 0;
    ASSERT_EQ(std::sscanf(many.output().c_str(), "done %u %u", &ok, &failed), 2) << many.output();
    EXPECT_EQ(ok + failed, 500u);
    EXPECT_GT(ok, 0u);
  }
  // Descriptors come back exactly. Worker threads that a burst needed stay idle for 20 s
  // before they leave, and how many a burst needs depends on the machine's load: a thread
  // kept per connection would show here as hundreds, a busier burst as a few.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until && (entries(proc + "/fd") > fds || entries(proc + "/task") > threads))
    std::this_thread::sleep_for(50ms);
  EXPECT_LE(entries(proc + "/fd"), fds);
  EXPECT_LE(entries(proc + "/task"), threads + 32);
  kill(vxhost.pid(), SIGTERM);
  EXPECT_EQ(vxhost.wait(), 0) << vxhost.errors().substr(vxhost.errors().size() > 2000 ? vxhost.errors().size() - 2000 : 0);
}

}  // namespace
