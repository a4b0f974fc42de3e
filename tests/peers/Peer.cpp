// A stand-in for the menu and viewer apps on the local channel, driven by its arguments:
//   listen                 observe every channel of this program's role; print "ready", then
//                          one line per message received (secret-bearing ones by name only)
//   arm FILE PROGRAM ARGS  also arm the askpass ticket with FILE's bytes, launching PROGRAM
//                          with TW_RECOVERY_MENU_PID set; print "child STATUS" when it ends
//   send JSON [PID]        send one message; print "delivered" or "not delivered"
//   raw PATH MODE JSON     speak to a socket by hand, without checking it: MODE is good,
//                          badnonce or nohalfclose; print "ack", "no ack" or "no nonce"
//   idle                   do nothing until a signal ends the program
//   hold PATH              connect to PATH and keep the connection until the other end closes
//   forkexec PATH JSON PROGRAM ARGS
//                          connect to PATH, then fork: this process becomes PROGRAM while its
//                          child, once PROGRAM runs, prints "replaced" and speaks on the
//                          connection as raw does in mode good
// Any command may follow "load LIBRARY", which loads that library first, or "load @anonymous",
// which makes a page of anonymous memory executable: a genuine program that runs foreign
// code.
#include "Platform/Linux/LinuxServices.hpp"
#include "VXShared/LocalIPC.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace vx;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int connectTo(const std::string& path) {
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  timeval t{3, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int speak(int s, const std::string& mode, const std::string& json) {
  uint8_t nonce[16];
  if (recv(s, nonce, sizeof nonce, MSG_WAITALL) != 16) return say("no nonce"), 1;
  if (mode == "badnonce") nonce[0] ^= 0xff;
  std::string out(reinterpret_cast<char*>(nonce), sizeof nonce);
  out += json;
  (void)!send(s, out.data(), out.size(), MSG_NOSIGNAL);
  if (mode != "nohalfclose") shutdown(s, SHUT_WR);
  uint8_t ack = 0;
  say(recv(s, &ack, 1, 0) == 1 && ack == 1 ? "ack" : "no ack");
  close(s);
  return 0;
}

int hold(const std::string& path) {
  int s = connectTo(path);
  if (s < 0) return say("no connection"), 1;
  timeval t{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  say("connected");
  char c;
  while (recv(s, &c, 1, 0) > 0) {
  }
  return 0;
}

int raw(const std::string& path, const std::string& mode, const std::string& json) {
  int s = connectTo(path);
  if (s < 0) return say("no connection"), 1;
  return speak(s, mode, json);
}

// The process that connected is replaced by a genuine program; the one that speaks is its
// child, which would pass for it by the connecting process's credentials alone.
int forkExec(const std::string& path, const std::string& json, std::vector<std::string> command) {
  int s = connectTo(path);
  if (s < 0) return say("no connection"), 1;
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) return 2;
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    close(gate[1]);
    char c;
    (void)!read(gate[0], &c, 1);  // ends when the parent's exec closes the other end
    say("replaced");
    return speak(s, "good", json);
  }
  close(gate[0]);
  std::vector<char*> args;
  for (auto& a : command) args.push_back(a.data());
  args.push_back(nullptr);
  execv(args[0], args.data());
  return 2;
}

void printMessage(const LocalMessage& m) {
  if (m.needsTarget()) return say(std::string(m.name()));
  say(m.encoded().value_or("?"));
}

int32_t launch(const std::vector<std::string>& command) {
  std::vector<char*> args;
  for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env{"TW_RECOVERY_MENU_PID=" + std::to_string(getpid())};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TW_RECOVERY_MENU_PID=", 21) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) throw std::runtime_error("spawn");
  return child;
}

int listen(const std::shared_ptr<LocalIPC>& ipc, const std::vector<std::string>& args) {
  if (!ipc->role()) return say("no role"), 2;
  // SIGTERM ends the run normally, so that the exit hook removes the socket file.
  auto stop = SignalSource::make(SIGTERM, DispatchQueue::main(), [] { Dispatch::stopMain(); });
  DispatchQueue::main()->async([ipc, args] {
    for (size_t i = 0; i < 17; ++i) {
      auto channel = static_cast<LocalChannel>(i);
      if (receiver(channel) == *ipc->role()) ipc->observe(channel, printMessage);
    }
    say(ipc->hasListenerForTest() ? "ready" : "not listening");
    if (args[0] == "arm" && args.size() >= 3) {
      std::ifstream in(args[1], std::ios::binary);
      SecretBytes secret(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
      std::vector<std::string> command(args.begin() + 2, args.end());
      int32_t child = 0;
      ipc->recoveryTicket().arm(std::move(secret), [&] { return child = launch(command); });
      std::thread([child] {
        int status = 0;
        waitpid(child, &status, 0);
        say("child " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
      }).detach();
    }
  });
  Dispatch::runMain();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "load") {
    if (args[1] == "@anonymous") {
      if (mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)
        return say("not mapped"), 2;
    } else if (!dlopen(args[1].c_str(), RTLD_NOW)) {
      return say("not loaded"), 2;
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return 2;
  if (args[0] == "idle") {
    pause();
    return 0;
  }
  if (args[0] == "hold" && args.size() == 2) return hold(args[1]);
  if (args[0] == "raw" && args.size() == 4) return raw(args[1], args[2], args[3]);
  if (args[0] == "forkexec" && args.size() >= 4) return forkExec(args[1], args[2], {args.begin() + 3, args.end()});
  const PlatformServices services = linuxServices();
  auto ipc = LocalIPC::make(services);
  if (args[0] == "send" && args.size() >= 2) {
    auto message = LocalMessage::fromBytes(bytesOf(args[1]));
    if (!message) return say("undecodable"), 2;
    std::optional<int32_t> to;
    if (args.size() == 3) to = std::stoi(args[2]);
    bool delivered = ipc->send(*message, to);
    say(delivered ? "delivered" : "not delivered");
    return delivered ? 0 : 1;
  }
  if (args[0] == "listen" || args[0] == "arm") return listen(ipc, args);
  return 2;
}
