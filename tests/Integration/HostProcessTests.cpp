// vxhost as a real process beside the menu-app and viewer stand-ins: the real local channel,
// TLS over loopback, signals, and what the host holds after many connections.
#include "support/HostProcess.hpp"
#include "support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

using namespace vx::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class HostProcessTest : public ::testing::Test {
 protected:
  ProgramEnvironment env() const { return homeEnvironment(scratch.path()); }
  std::string pairing() const { return pairingFile(scratch.path()); }
  std::string hostLog() const { return vx::test::hostLog(scratch.path()); }
  // The host listens on a port the system picks (a fixed one may be held by another test's
  // host or by any outgoing connection on this machine) and names it in its log.
  std::string listeningPort() const { return vx::test::listeningPort(scratch.path(), 10s).value_or(""); }
  static bool nextLineWith(SpawnedProgram& p, const std::string& text) { return vx::test::nextLineWith(p, text, 10s); }
  ScratchFolder scratch;
};

TEST_F(HostProcessTest, ServesAViewerWithTheMenusKeysAndEndsCleanlyOnSIGTERM) {
  SpawnedProgram vxhost(vxhostProgram(), {"--port", "0"}, env());
  // The menu app comes up after the host: it is asked again, and the host keeps running.
  std::this_thread::sleep_for(300ms);
  // Keys for this test's host only: other tests' hosts may run meanwhile.
  SpawnedProgram menu(standInProgram("menu"), {"--pairing", pairing(), "--host-pid", std::to_string(vxhost.pid())}, env());
  ASSERT_TRUE(nextLineWith(menu, "keys sent to 1"));
  const std::string port = listeningPort();
  ASSERT_FALSE(port.empty()) << hostLog();
  ASSERT_NE(port, "0");

  SpawnedProgram viewer(standInProgram("viewer"), {"--pairing", pairing(), "--port", port, "--client", "ProcessTest"}, env());
  ASSERT_TRUE(nextLineWith(viewer, "sent hello"));
  EXPECT_TRUE(nextLineWith(menu, R"("client":"ProcessTest","count":1)")) << "the hello took a slot";

  SpawnedProgram wrong(standInProgram("viewer"), {"--pairing", pairing(), "--port", port, "--wrong-key"}, env());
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
  SpawnedProgram menu(standInProgram("menu"), {"--pairing", pairing(), "--no-keys"}, env());
  ASSERT_TRUE(nextLineWith(menu, "ready"));
  const auto start = std::chrono::steady_clock::now();
  SpawnedProgram probe(vxhostProgram(), {"--check-access"}, env());
  EXPECT_EQ(probe.wait(), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(nextLineWith(menu, R"({"hostAccess":{"accessibility":true,"screen":true}})"));
}

TEST_F(HostProcessTest, AThousandConnectionsLeaveNoDescriptorOrThreadBehind) {
  HostWithMenu vxhost(scratch.path());
  ASSERT_NO_FATAL_FAILURE(vxhost.start(env(), env(), 10s));
  const std::string port = vxhost.port();
  // A burst first, so that the worker threads such a burst needs (idle ones leave only
  // after 20 s) and whatever lives from the first session on are already there.
  {
    SpawnedProgram warm(standInProgram("viewer"), {"--pairing", pairing(), "--port", port, "--repeat", "100", "--parallel", "50"}, env());
    ASSERT_EQ(warm.wait(), 0);
  }
  std::this_thread::sleep_for(500ms);
  const std::string proc = "/proc/" + std::to_string(vxhost.pid());
  const size_t fds = folderEntries(proc + "/fd"), threads = folderEntries(proc + "/task");

  for (auto parallel : {"1", "50"}) {
    SpawnedProgram many(standInProgram("viewer"), {"--pairing", pairing(), "--port", port, "--repeat", "500", "--parallel", parallel}, env());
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
  while (std::chrono::steady_clock::now() < until && (folderEntries(proc + "/fd") > fds || folderEntries(proc + "/task") > threads))
    std::this_thread::sleep_for(50ms);
  EXPECT_LE(folderEntries(proc + "/fd"), fds);
  EXPECT_LE(folderEntries(proc + "/task"), threads + 32);
  vxhost.stop();
}

}  // namespace
