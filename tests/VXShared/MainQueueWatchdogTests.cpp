#include "VXShared/MainQueueWatchdog.hpp"

#include "Foundation/Dispatch/ManualTime.hpp"
#include "Foundation/VXLog.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace vx;
namespace fs = std::filesystem;

namespace {

const std::string stalledLine = R"(Main queue stalled for (\d+) s\. Exiting so the menu restarts this process)";

// Every watchdog runs in a child process, so that this one never has one started. The
// child shares the log file opened here.
class MainQueueWatchdogDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("vxwatchdog-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    VXLog::setup("watchdog");
  }
  void TearDown() override { fs::remove_all(home); }

  std::string logText() const {
    std::ifstream in(home / "Library/Logs/Tidewater/watchdog.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The stall of the one line the watchdog wrote; -1 when there is none.
  int loggedStall() const {
    std::string text = logText();
    std::smatch m;
    if (!std::regex_match(text, m, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d )" + stalledLine + "\n"))) return -1;
    return std::stoi(m[1]);
  }

  fs::path home;
};

struct Busy {
  Nanos at;
  Nanos duration;
};

// On manual time: the main queue is busy as given, from the watchdog's start; a minute goes by.
void runWatched(double limit, std::initializer_list<Busy> busy, std::optional<double> secondLimit = {}) {
  ManualTime time;
  MainQueueWatchdog::start(limit);
  if (secondLimit) MainQueueWatchdog::start(*secondLimit);
  for (const auto& b : busy) DispatchQueue::main()->asyncAfter(b.at, [d = b.duration] { Dispatch::sleepFor(d); });
  time.advance(60s);
}

TEST_F(MainQueueWatchdogDeathTest, EndsAtTheFirstTickMoreThanTheLimitAfterTheLastHeartbeat) {
  struct Case {
    const char* what;
    std::initializer_list<Busy> busy;
    int stall;  // the tick it ends at is 2 s after the heartbeat plus this
  } cases[] = {
      // Heartbeat at 2 s; the tick at 22 s sees 20 s (not more), the one at 24 s ends it.
      {"blocked for 25 s from 3 s", {{3s, 25s}}, 22},
      // The 2 s heartbeat waits for the busy item and runs at 3 s, before the block.
      {"heartbeat late at 3 s, then blocked", {{1s, 2s}, {3s, 25s}}, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(home / "Library/Logs/Tidewater/watchdog.log");
    VXLog::setup("watchdog");
    EXPECT_EXIT(runWatched(20, c.busy), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EQ(loggedStall(), c.stall) << logText();
  }
}

TEST_F(MainQueueWatchdogDeathTest, ShorterStallAndASecondStartChangeNothing) {
  // With a 1 s limit in force even an idle main queue (2 s between heartbeats) would end it.
  EXPECT_EXIT((runWatched(20, {{3s, 19s}}, 1.0), std::exit(0)), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(logText(), "");
}

TEST_F(MainQueueWatchdogDeathTest, EndsWithoutTheLineWhileTheLogLockIsBusy) {
  auto busyLog = [] {
    std::promise<void> held;
    std::thread([&held] {
      VXLog::holdLockForTest([&held] {
        held.set_value();
        std::promise<void>().get_future().wait();  // until the process ends
      });
    }).detach();
    held.get_future().wait();
    runWatched(20, {{3s, 25s}});
  };
  EXPECT_EXIT(busyLog(), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(logText(), "");
}

TEST_F(MainQueueWatchdogDeathTest, RealMainQueueStuckEndsTheProcess) {
  auto stuck = [] {
    MainQueueWatchdog::start(0.5);
    DispatchQueue::main()->async([] {
      Dispatch::sleepFor(30s);
      Dispatch::stopMain();
    });
    Dispatch::runMain();
    std::exit(0);
  };
  EXPECT_EXIT(stuck(), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_GE(loggedStall(), 2) << "no heartbeat since the start, first tick at 2 s: " << logText();
}

}  // namespace
