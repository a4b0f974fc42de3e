#include "Platform/Linux/LinuxServices.hpp"
#include "Platform/Process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vx;

namespace {

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::optional<ProcessResult> shell(const std::string& script, const std::vector<std::string>& environment = {}) {
  return makeLinuxProcessLauncher()->run("/bin/sh", {"-c", script}, environment);
}

TEST(ProcessLauncher, ChildSeesExactlyTheGivenEnvironmentAndArguments) {
  auto launcher = makeLinuxProcessLauncher();
  auto r = launcher->run("/usr/bin/env", {}, {"LC_ALL=C", "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(text(r->standardOutput), "LC_ALL=C\nPATH=/usr/bin:/bin\n");

  r = shell(R"(printf '%s|' "$0" "$@")" " a 'b c' ''");
  ASSERT_TRUE(r);
  EXPECT_EQ(text(r->standardOutput), "/bin/sh|a|b c||");
}

TEST(ProcessLauncher, CapturesOnlyStandardOutputAndReportsTheStatus) {
  struct Row {
    const char* script;
    int status;
    const char* output;
  };
  const Row rows[] = {
      {"echo out; echo err >&2", 0, "out\n"},
      {"printf partial; exit 3", 3, "partial"},
      {"kill -9 $$", 128 + 9, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.script);
    auto r = shell(row.script);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(text(r->standardOutput), row.output);
  }
}

// More than a pipe holds: the parent must drain the pipe before it waits.
TEST(ProcessLauncher, ReadsOutputLargerThanThePipe) {
  auto r = makeLinuxProcessLauncher()->run("/usr/bin/head", {"-c", "1048576", "/dev/zero"}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->standardOutput.size(), 1048576u);
}

TEST(ProcessLauncher, ProgramsThatCannotStartAreAbsent) {
  auto launcher = makeLinuxProcessLauncher();
  EXPECT_FALSE(launcher->run("/nonexistent/tool", {}, {}));
  EXPECT_FALSE(launcher->run("/etc/passwd", {}, {}));  // not executable
  EXPECT_FALSE(launcher->run("sh", {"-c", "true"}, {"PATH=/bin"}));  // PATH is not searched
}

}  // namespace
