/*
 * Exercises the log through real files in a temporary home folder, along with the clock and
 * percentile helpers declared beside it. Each log test calls setup to open a named file, writes,
 * then reads the file back and often compares it with captured standard error. The log's state is
 * static and outlives a test, so the fixture redirects HOME before setup runs and removes the sink
 * afterwards.
 */
#include "Foundation/VXLog.hpp"

#include "Foundation/Dispatch/ManualTime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <unistd.h>

using namespace vx;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class VXLogTest : public ::testing::Test {
 protected:
  // The process id keeps parallel test processes apart, and the folder is wiped first in case an
  // earlier process with the same id left files. HOME must be set before setup is called, because
  // the log path is expected below it.
  void SetUp() override {
    home = fs::temp_directory_path() / ("vxlog-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    folder = home / "Library/Logs/Tidewater";
  }
  // A sink may capture a test's local variables by reference, so it must not stay installed for
  // the next test.
  void TearDown() override {
    VXLog::setSink(nullptr);
    fs::remove_all(home);
  }
  fs::path home, folder;
};

TEST_F(VXLogTest, FirstStartCreatesTheFolderAndAnEmptyFile) {
  VXLog::setup("host");
  EXPECT_EQ(VXLog::path(), (folder / "host.log").string());
  EXPECT_TRUE(fs::exists(folder / "host.log"));
  EXPECT_EQ(fs::file_size(folder / "host.log"), 0u);
  EXPECT_FALSE(fs::exists(folder / "host.previous.log"));
}

// Each setup moves the current file over the previous one: the second call puts "run one" there,
// the third replaces it with "run two" and leaves host.log empty.
TEST_F(VXLogTest, RestartKeepsOnlyTheLastRunAsPrevious) {
  VXLog::setup("host");
  testing::internal::CaptureStderr();
  VXLog::write("run one");
  VXLog::setup("host");
  VXLog::write("run two");
  VXLog::setup("host");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(readFile(folder / "host.log"), "");
  std::string previous = readFile(folder / "host.previous.log");
  EXPECT_NE(previous.find("run two"), std::string::npos);
  EXPECT_EQ(previous.find("run one"), std::string::npos);
  // Counting the entries shows that no older run is kept under some further name.
  size_t files = std::distance(fs::directory_iterator(folder), fs::directory_iterator());
  EXPECT_EQ(files, 2u);
}

TEST_F(VXLogTest, LineFormatGoesToFileAndStandardErrorAlike) {
  VXLog::setup("fmt");
  testing::internal::CaptureStderr();
  vxLog("first line\nsecond line");
  std::string err = testing::internal::GetCapturedStderr();
  std::string file = readFile(folder / "fmt.log");
  EXPECT_EQ(err, file);
  // The time stamp is put once per message, not per line, so the text after an embedded newline
  // starts bare.
  EXPECT_TRUE(std::regex_match(file, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d first line\nsecond line\n)"))) << file;
}

TEST_F(VXLogTest, SinkTakesBareMessagesButWithoutWaitingStillWritesTheFile) {
  VXLog::setup("sink");
  std::vector<std::string> got;
  // With a sink installed, write reaches neither the file nor standard error, while
  // writeWithoutWaiting bypasses the sink. The lambda refers to the local vector, which is valid
  // as long as nothing logs between the end of this body and TearDown.
  VXLog::setSink([&](const std::string& m) { got.push_back(m); });
  testing::internal::CaptureStderr();
  VXLog::write("to the sink");
  VXLog::writeWithoutWaiting("to the file");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(got, std::vector<std::string>{"to the sink"});
  std::string file = readFile(folder / "sink.log");
  EXPECT_TRUE(std::regex_match(file, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d to the file\n)"))) << file;
}

TEST_F(VXLogTest, WithoutWaitingDropsTheLineWhileTheLockIsHeld) {
  VXLog::setup("busy");
  // The callback runs with the log's lock held, so a blocking write here would wait on its own
  // thread. The line is discarded, not queued: it does not turn up after the lock is released.
  VXLog::holdLockForTest([] { VXLog::writeWithoutWaiting("lost"); });
  VXLog::writeWithoutWaiting("kept");
  std::string file = readFile(folder / "busy.log");
  EXPECT_EQ(file.find("lost"), std::string::npos);
  EXPECT_NE(file.find("kept"), std::string::npos);
}

TEST_F(VXLogTest, ConcurrentWritersKeepLinesWhole) {
  VXLog::setup("threads");
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) VXLog::write("writer " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  std::string err = testing::internal::GetCapturedStderr();
  std::string file = readFile(folder / "threads.log");
  // Equal text means the file and standard error are written in one common order across threads,
  // not just with the same set of lines.
  EXPECT_EQ(err, file) << "same lines in the same order";
  std::istringstream lines(file);
  std::string line;
  int count = 0;
  std::regex shape(R"(\d\d:\d\d:\d\d\.\d\d\d writer \d line \d+)");
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    ++count;
  }
  // 8 writers times 200 lines.
  EXPECT_EQ(count, 1600);
}

TEST_F(VXLogTest, AStandardErrorNobodyReadsNeverHoldsTheWriter) {
  VXLog::setup("unread");
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The real standard error is kept aside so it can be put back. Nothing reads the pipe's other
  // end, so it fills and stays full.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipeFds[1], STDERR_FILENO);
  // Far more than the pipe holds; a writer that waited would never come back.
  const std::string line(1000, 'x');
  for (int i = 0; i < 500; ++i) vxLog(line);
  // Read before standard error is restored, while the count still describes the blocked pipe.
  const uint64_t dropped = VXLog::droppedOnStandardError();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  // Each line is 1014 bytes with its stamp and newline, so a pipe of 64 KiB takes about 64 of the
  // 500 and well over 400 are dropped.
  EXPECT_GT(dropped, 400u);
  EXPECT_LT(dropped, 500u) << "what the pipe took went there";
  const std::string file = readFile(folder / "unread.log");
  size_t lines = 0;
  for (size_t at = 0; (at = file.find(line, at)) != std::string::npos; at += line.size()) ++lines;
  EXPECT_EQ(lines, 500u) << "the file keeps every line";
  size_t notes = 0;
  for (size_t at = 0; (at = file.find("Standard error is not being read", at)) != std::string::npos; ++at) ++notes;
  // The file gets one note for the whole stretch of dropped lines, not one for each.
  EXPECT_EQ(notes, 1u);
}

TEST(VXLogClock, NowFollowsManualTime) {
  ManualTime time;
  uint64_t before = vxNowNs();
  time.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(vxNowNs() - before, 1'500'000'000u);
}

TEST(VXLogPercentile, Cases) {
  EXPECT_TRUE(std::isnan(vxPercentile({}, 0.5)));
  EXPECT_EQ(vxPercentile({3, 1, 2}, 0.5), 2);
  EXPECT_EQ(vxPercentile({3, 1, 2}, 1.0), 3);
  EXPECT_EQ(vxPercentile({3, 1, 2}, 0.0), 1);
  // The result is an element of the input, not a blend of neighbours: interpolating at 0.99 over
  // 1, 2, 3, 4 would give 3.97. The input need not be sorted, and an empty one gives NaN.
  EXPECT_EQ(vxPercentile({3, 1, 2, 4}, 0.99), 4);
  for (double f : {0.0, 0.25, 0.5, 1.0}) EXPECT_EQ(vxPercentile({7.5}, f), 7.5);
}

}  // namespace
