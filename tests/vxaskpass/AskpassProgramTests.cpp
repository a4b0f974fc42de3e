// vxaskpass as ssh starts it, against the menu stand-in.
#include "support/SpawnedProgram.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace vx::test;
namespace fs = std::filesystem;

namespace {

const std::string kAskpass = builtProgram("Sources/vxaskpass/vxaskpass");
const std::string kPrompt = "alice@studio's password: ";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AskpassProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("tw-askpass-" + std::to_string(getpid()));
    fs::create_directories(folder);
    for (size_t i = 0; i < 1024; ++i) password += char('!' + i % 90);
    std::ofstream(folder / "password", std::ios::binary) << password;
  }
  void TearDown() override { fs::remove_all(folder); }

  fs::path folder;
  std::string password;
};

TEST_F(AskpassProgram, EveryRefusalExitsWithOneAndPrintsNothing) {
  SpawnedProgram menu(builtProgram("tests/peers/tw_peer_menu"), {"listen"});
  ASSERT_EQ(menu.readLine(), "ready");
  const std::string live = std::to_string(menu.pid());
  using Env = std::map<std::string, std::optional<std::string>>;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env env;
  } cases[] = {
      {"no argument", {}, {{"TW_RECOVERY_MENU_PID", live}}},
      {"two arguments", {kPrompt, "x"}, {{"TW_RECOVERY_MENU_PID", live}}},
      {"a host-key question", {"Are you sure you want to continue connecting (yes/no/[fingerprint])? "}, {{"TW_RECOVERY_MENU_PID", live}}},
      {"no variable", {kPrompt}, {{"TW_RECOVERY_MENU_PID", std::nullopt}}},
      {"an empty variable", {kPrompt}, {{"TW_RECOVERY_MENU_PID", ""}}},
      {"not a number", {kPrompt}, {{"TW_RECOVERY_MENU_PID", "menu"}}},
      {"a leading blank", {kPrompt}, {{"TW_RECOVERY_MENU_PID", " " + live}}},
      {"a trailing blank", {kPrompt}, {{"TW_RECOVERY_MENU_PID", live + " "}}},
      {"beyond 32 bits", {kPrompt}, {{"TW_RECOVERY_MENU_PID", "2147483648"}}},
      {"two signs", {kPrompt}, {{"TW_RECOVERY_MENU_PID", "+-5"}}},
      {"process 1", {kPrompt}, {{"TW_RECOVERY_MENU_PID", "1"}}},
      {"a negative id", {kPrompt}, {{"TW_RECOVERY_MENU_PID", "-" + live}}},
      {"no socket", {kPrompt}, {{"TW_RECOVERY_MENU_PID", "999999999"}}},
      {"a menu with nothing armed", {kPrompt}, {{"TW_RECOVERY_MENU_PID", "+" + live}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SpawnedProgram p(kAskpass, c.args, c.env);
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.output(), "");
    EXPECT_EQ(p.errors(), "");
  }
}

TEST_F(AskpassProgram, TheArmedChildsAskpassGetsThePasswordOnce) {
  // The armed child runs the askpass twice, the first time naming the menu with a plus sign.
  const std::string script =
      R"(TW_RECOVERY_MENU_PID="+$TW_RECOVERY_MENU_PID" "$0" "$1" > "$2/first"; echo $? > "$2/first.status"; )"
      R"("$0" "$1" > "$2/second"; echo $? > "$2/second.status")";
  SpawnedProgram menu(builtProgram("tests/peers/tw_peer_menu"),
                      {"arm", (folder / "password").string(), "/bin/sh", "-c", script, kAskpass, "PASSWORD:", folder.string()});
  ASSERT_EQ(menu.readLine(), "ready");
  // Messages that other tests send to every menu may come in between.
  auto line = menu.readLine();
  while (line && line->front() == '{') line = menu.readLine();
  ASSERT_EQ(line, "child 0");
  EXPECT_EQ(readFile(folder / "first"), password + "\n");
  EXPECT_EQ(readFile(folder / "first.status"), "0\n");
  EXPECT_EQ(readFile(folder / "second"), "");
  EXPECT_EQ(readFile(folder / "second.status"), "1\n");
  menu.terminate();
  EXPECT_EQ(menu.output().find(password.substr(0, 16)), std::string::npos);
  EXPECT_EQ(menu.errors(), "");
}

TEST_F(AskpassProgram, AReaderThatHasGoneEndsItWithOneNotASignal) {
  // The child's output is a pipe whose only reader is closed before the askpass starts, so
  // that its write of the password meets a broken pipe for certain.
  const std::string script =
      R"(mkfifo "$2/out" && exec 3<>"$2/out" && exec 4>"$2/out" && exec 3<&- && )"
      R"({ "$0" "$1" >&4; echo $? > "$2/status"; })";
  SpawnedProgram menu(builtProgram("tests/peers/tw_peer_menu"),
                      {"arm", (folder / "password").string(), "/bin/sh", "-c", script, kAskpass, kPrompt, folder.string()});
  ASSERT_EQ(menu.readLine(), "ready");
  auto line = menu.readLine();
  while (line && line->front() == '{') line = menu.readLine();
  ASSERT_EQ(line, "child 0");
  EXPECT_EQ(readFile(folder / "status"), "1\n");
  menu.terminate();
}

TEST_F(AskpassProgram, AnAskpassOfAnotherParentGetsNothing) {
  SpawnedProgram menu(builtProgram("tests/peers/tw_peer_menu"), {"arm", (folder / "password").string(), "/bin/sleep", "5"});
  ASSERT_EQ(menu.readLine(), "ready");
  SpawnedProgram p(kAskpass, {kPrompt}, {{"TW_RECOVERY_MENU_PID", std::to_string(menu.pid())}});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.output(), "");
}

}  // namespace
