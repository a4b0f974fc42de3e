// The local channel between real processes: the menu and viewer stand-ins, and programs of
// a foreign identifier or another team, over the real socket folder; and the ways a program
// of the same user might borrow a genuine program's identity.
#include "support/SpawnedProgram.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

using namespace vx::test;
namespace fs = std::filesystem;

namespace {

std::string peer(const std::string& name) { return builtProgram("tests/peers/tw_peer_" + name); }
const std::string kForeignCode = builtProgram("tests/peers/libtw_peer_foreign_code.so");
std::string menuSocket(int pid) { return "/tmp/tidewater.ipc." + std::to_string(geteuid()) + "/menu." + std::to_string(pid); }

// Other tests' menus may run meanwhile and receive what is sent to every menu, so each test
// sends reports of its own name and looks only for those.
std::string report(const std::string& name) {
  return R"({"recoveryInfo":{"info":{"account":"alice","major":14},"name":")" + name + R"("}})";
}
const std::string kAccess = report("access");

// The next line that names `name`, within the wait.
std::optional<std::string> nextNaming(SpawnedProgram& p, const std::string& name,
                                      std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  while (auto line = p.readLine(wait))
    if (line->find("\"" + name + "\"") != std::string::npos) return line;
  return std::nullopt;
}

// The one line a short-lived peer prints.
std::string run(const std::string& program, const std::vector<std::string>& args) {
  SpawnedProgram p(peer(program), args);
  p.wait();
  std::string out = p.output();
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(LocalIPCProcess, DeliversToEveryMenuProcess) {
  SpawnedProgram menuA(peer("menu"), {"listen"}), menuB(peer("menu"), {"listen"});
  ASSERT_EQ(menuA.readLine(), "ready");
  ASSERT_EQ(menuB.readLine(), "ready");
  EXPECT_EQ(run("viewer", {"send", report("everyone")}), "delivered");
  EXPECT_EQ(nextNaming(menuA, "everyone"), report("everyone"));
  EXPECT_EQ(nextNaming(menuB, "everyone"), report("everyone"));
  // Only the named one.
  EXPECT_EQ(run("viewer", {"send", report("named"), std::to_string(menuB.pid())}), "delivered");
  EXPECT_EQ(nextNaming(menuB, "named"), report("named"));
  EXPECT_EQ(nextNaming(menuA, "named", std::chrono::milliseconds(300)), std::nullopt);
}

TEST(LocalIPCProcess, RefusalsGetNoAcknowledgement) {
  SpawnedProgram menu(peer("menu"), {"listen"}), otherMenu(peer("menu"), {"listen"});
  ASSERT_EQ(menu.readLine(), "ready");
  ASSERT_EQ(otherMenu.readLine(), "ready");
  const std::string path = menuSocket(menu.pid());
  const std::string padded = kAccess + std::string(8193 - kAccess.size(), ' ');
  struct Case {
    const char* what;
    std::string program;
    std::string mode, json;
    const char* expected;
  } cases[] = {
      {"another nonce", "viewer", "badnonce", kAccess, "no ack"},
      {"no half-close", "viewer", "nohalfclose", kAccess, "no ack"},
      {"a body of 8193 bytes", "viewer", "good", padded, "no ack"},
      {"an undecodable body", "viewer", "good", kAccess.substr(0, 30), "no ack"},
      {"an invalid message", "viewer", "good", R"({"requestViewerKey":{"name":"S","pid":1}})", "no ack"},
      {"a sender of the wrong role", "menu", "good", kAccess, "no ack"},
      {"a foreign identifier", "foreign", "good", kAccess, "no nonce"},
      {"another team", "otherteam", "good", kAccess, "no nonce"},
      {"the same message, well sent", "viewer", "good", kAccess, "ack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.program, {"raw", path, c.mode, c.json}), c.expected);
  }
  // Only the last one reached the handler.
  EXPECT_EQ(nextNaming(menu, "access"), kAccess);
  EXPECT_EQ(nextNaming(menu, "access", std::chrono::milliseconds(300)), std::nullopt);
  // Senders of a foreign identity or team find no receiver they trust.
  EXPECT_EQ(run("otherteam", {"send", kAccess, std::to_string(menu.pid())}), "not delivered");
}

TEST(LocalIPCProcess, RefusesAPeerOfAnotherUser) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  SpawnedProgram menu(peer("menu"), {"listen"});
  ASSERT_EQ(menu.readLine(), "ready");
  // The socket folder admits only its owner, so give the other user a way in to the same
  // socket: a hard link in an open folder.
  const fs::path open = fs::temp_directory_path() / ("tw-ipc-open-" + std::to_string(getpid()));
  fs::create_directories(open);
  fs::permissions(open, fs::perms(0755), fs::perm_options::replace);
  const std::string link = (open / "menu").string();
  ASSERT_EQ(::link(menuSocket(menu.pid()).c_str(), link.c_str()), 0);
  fs::permissions(link, fs::perms::all, fs::perm_options::replace);
  SpawnedProgram nobody("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", peer("viewer"), "raw",
                                             link, "good", report("nobody")});
  nobody.wait();
  EXPECT_EQ(nobody.output(), "no nonce\n");
  EXPECT_EQ(run("viewer", {"raw", link, "good", report("owner")}), "ack");
  EXPECT_EQ(nextNaming(menu, "owner"), report("owner"));
  fs::remove_all(open);
}

TEST(LocalIPCProcess, SocketFileGoesAtNormalExitAndStaysAfterAKill) {
  SpawnedProgram ended(peer("menu"), {"listen"}), killed(peer("menu"), {"listen"});
  ASSERT_EQ(ended.readLine(), "ready");
  ASSERT_EQ(killed.readLine(), "ready");
  const auto endedPath = menuSocket(ended.pid()), killedPath = menuSocket(killed.pid());
  ASSERT_TRUE(fs::is_socket(endedPath) && fs::is_socket(killedPath));
  ended.terminate();
  EXPECT_FALSE(fs::exists(endedPath)) << ended.errors();
  kill(killed.pid(), SIGKILL);
  killed.wait();
  EXPECT_TRUE(fs::exists(killedPath));
  // A process that is gone is no candidate, so nothing is delivered to its file.
  EXPECT_EQ(run("viewer", {"send", kAccess, std::to_string(killed.pid())}), "not delivered");
  fs::remove(killedPath);
}

TEST(LocalIPCProcess, TheSystemsProgramsRefuseToStartWithAnInjectedLibrary) {
#ifdef __SANITIZE_THREAD__
  // The thread sanitizer's runtime cannot be loaded beside a preloaded library at all (no
  // room in its static TLS block), so the loader fails before the guard could.
  GTEST_SKIP() << "the loader refuses a preload into a thread-sanitized program itself";
#endif
  SpawnedProgram menu(peer("menu"), {"listen"});
  ASSERT_EQ(menu.readLine(), "ready");
  const std::string pid = std::to_string(menu.pid());
  struct Program {
    const char* what;
    std::string path;
    std::vector<std::string> args;
  } programs[] = {
      {"a sending viewer", peer("viewer"), {"send", report("injected"), pid}},
      {"a listening menu", peer("menu"), {"listen"}},
      {"the askpass program", builtProgram("Sources/vxaskpass/vxaskpass"), {"alice@studio's password: "}},
  };
  // A sanitized build's runtime would refuse a preload itself, before the guard is reached.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string asan = std::string(sanitizer ? sanitizer : "") + ":verify_asan_link_order=0";
  for (const auto& p : programs) {
    for (const char* variable : {"LD_PRELOAD", "LD_AUDIT"}) {
      SCOPED_TRACE(std::string(p.what) + " under " + variable);
      SpawnedProgram injected(p.path, p.args,
                              {{variable, kForeignCode}, {"TW_RECOVERY_MENU_PID", pid}, {"ASAN_OPTIONS", asan}});
      EXPECT_EQ(injected.wait(), 1);
      EXPECT_EQ(injected.output(), "");
      EXPECT_EQ(injected.errors(), "");
    }
  }
  EXPECT_EQ(nextNaming(menu, "injected", std::chrono::milliseconds(300)), std::nullopt);
}

TEST(LocalIPCProcess, AGenuineProgramThatRunsForeignCodeIsRefused) {
  SpawnedProgram menu(peer("menu"), {"listen"});
  ASSERT_EQ(menu.readLine(), "ready");
  const std::string pid = std::to_string(menu.pid());
  struct Case {
    const char* what;
    std::string load;
    const char* expected;
  } cases[] = {
      {"a library of its user", kForeignCode, "not delivered"},
      {"code in anonymous memory", "@anonymous", "not delivered"},
      {"a system library", "/usr/lib/x86_64-linux-gnu/libz.so.1", "delivered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.load.front() == '/' && !fs::exists(c.load)) continue;
    EXPECT_EQ(run("viewer", {"load", c.load, "send", report(c.what), pid}), c.expected);
  }
  EXPECT_EQ(nextNaming(menu, "a system library"), report("a system library"));
  EXPECT_EQ(nextNaming(menu, "a library of its user", std::chrono::milliseconds(300)), std::nullopt);
  // And the other way round: a menu that runs foreign code hears nothing from a viewer.
  SpawnedProgram borrowed(peer("menu"), {"load", kForeignCode, "listen"});
  ASSERT_EQ(borrowed.readLine(), "ready");
  EXPECT_EQ(run("viewer", {"send", report("borrowed"), std::to_string(borrowed.pid())}), "not delivered");
}

TEST(LocalIPCProcess, AChildOfTheConnectingProcessCannotSpeakForIt) {
  // The menu is held still while a foreign program connects, forks and becomes the genuine
  // viewer, so that the menu's check finds the genuine viewer at the other end; the child,
  // foreign code with the connection in hand, then speaks.
  SpawnedProgram menu(peer("menu"), {"listen"});
  ASSERT_EQ(menu.readLine(), "ready");
  ASSERT_EQ(kill(menu.pid(), SIGSTOP), 0);
  SpawnedProgram attacker(peer("foreign"), {"forkexec", menuSocket(menu.pid()), report("forked"), peer("viewer"), "idle"});
  const auto replaced = attacker.readLine();
  kill(menu.pid(), SIGCONT);
  ASSERT_EQ(replaced, "replaced");
  EXPECT_EQ(attacker.readLine(), "no ack");
  EXPECT_EQ(nextNaming(menu, "forked", std::chrono::milliseconds(300)), std::nullopt);
}

}  // namespace
